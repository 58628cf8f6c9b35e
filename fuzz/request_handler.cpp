// The agent's request handling behind its HTTP server: the router, the caller
// and token checks, the envelope with its stamp check, the request record and
// the dispatch to the handlers.
//
// The first byte chooses how the request comes: bit 0 seals the rest of the
// input as the plaintext with the app's fixed key and the next millisecond
// (so sealed inputs reach the handlers), else the rest is the body as it is;
// bit 1 gives the agent a stored login; bit 2 sends a wrong bearer token;
// bit 3 a caller that is not on loopback. The first line after it is the
// request target. The handlers table answers from memory: no service, no
// child process (PATH names an empty folder, so nothing is opened).
//
// Invariant: every sealed reply opens at the app.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "fuzz/fuzz_support.hpp"
#include "mervox/cmd/request.hpp"
#include "mervox/cmd/store.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "mervox/routes/routes.hpp"

namespace {

namespace cmd = mervox::cmd;
namespace kx = mervox::keyexchange;

constexpr char kToken[] = "fuzz-local-token";

bool gLogin = false;

kx::Store FixedStore(char fill, std::string_view peer) {
  auto s = kx::Store::NewWithPrivateKey(kx::Curve::X25519, kx::Hash::SHA256,
                                        std::make_shared<kx::HKDF>(),
                                        std::make_shared<kx::AESGCM>(),
                                        base::Base64Encode(std::string(32, fill)), peer);
  FUZZ_CHECK(s.ok(), "key store");
  return std::move(*s);
}

cmd::Handlers MemoryHandlers() {
  cmd::Handlers h;
  h.localConfHasCredentials = [](cmd::Store&) -> base::Result<bool> { return gLogin; };
  h.getConf = [](cmd::Store&, const base::Context&, const std::string&,
                 const std::string&) -> base::Result<cmd::ConfResult> {
    cmd::ConfResult r;
    r.loggedIn = gLogin;
    r.conf.Email = "ann@example.com";
    r.conf.Groups.push_back(cmd::Group{7, "Docs", std::vector<std::string>{"/home/ann/Docs"}});
    return r;
  };
  h.getConfAndMonitorAuthRequest = [](cmd::Store&, const base::Context&)
      -> base::Result<std::optional<cmd::Conf>> {
    if (!gLogin) return std::optional<cmd::Conf>();
    cmd::Conf c;
    c.Groups.push_back(cmd::Group{7, "Docs", std::nullopt});
    return std::optional<cmd::Conf>(c);
  };
  return h;
}

struct World {
  fuzz::TempDir dir{"fuzz-request-"};
  base::ManualClock clock;
  kx::Store app = FixedStore('\x22', "");
  std::unique_ptr<cmd::Store> store;

  World() {
    const std::string empty = dir.path() + "/bin";
    std::filesystem::create_directory(empty);
    ::setenv("PATH", empty.c_str(), 1);
    cmd::Store::Settings s;
    s.confDir = dir.path();
    s.localHost = "127.0.0.1:1";
    s.localAuthToken = kToken;
    s.routes = mervox::routes::NewV1("files.example", true, "/wswithtoken");
    s.handlers = MemoryHandlers();
    s.clock = &clock;
    store = std::make_unique<cmd::Store>(std::move(s), FixedStore('\x11', app.PublicKeyBase64()));
    FUZZ_CHECK(!app.SetExternalPublicKey(store->keyexchangeStore.PublicKeyBase64()), "app peer");
    auto wd = std::make_shared<cmd::WatchDir>();
    wd->path = "/home/ann/Docs";
    wd->name = "Docs";
    wd->groupID = 7;
    wd->status = "Up to date";
    store->m[wd->path] = wd;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  fuzz::Input in(fuzz::View(data, size));
  const uint8_t mode = in.Byte();
  gLogin = mode & 2;

  cmd::HttpRequest r;
  r.remoteAddr = mode & 8 ? "192.0.2.1:40000" : "127.0.0.1:40000";
  r.method = "POST";
  r.target = std::string(in.Line());
  r.authorization = std::string("Bearer ") + (mode & 4 ? "wrong" : kToken);
  const std::string_view rest = in.Rest();
  w->clock.Advance(base::milliseconds(1));
  if (mode & 1) {
    auto body = w->app.EncryptToJSON(rest, std::to_string(w->clock.Now().UnixMilli()));
    FUZZ_CHECK(body.ok(), "the app seals any bytes");
    r.body = std::move(*body);
  } else {
    r.body = std::string(rest);
  }
  // A "ping" that has nothing new to tell waits for a change: the caller
  // goes away after a moment.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::milliseconds(2));
  r.ctx = ctx;
  cmd::HttpResponse resp = cmd::Finished(cmd::Route(*w->store, r));
  cancel();

  bool sealed = false;
  for (const auto& [k, v] : resp.headers) sealed |= k == "Content-Type" && v == "application/json";
  if (resp.status == 200 && sealed) {
    base::Error err = w->app.UnmarshalJSONAndDecryptFromJSONWithADCheck(
        resp.body, kx::PlaintextReader([](std::string_view) { return base::Error(); }), {});
    FUZZ_CHECK(!err, "a sealed reply opens at the app");
  }
  return 0;
}
