// The agent's local HTTP server, fed bytes over a real loopback connection
// as a caller would send them: its request parser, limits and connection
// handling as they run, with a handler that answers every request.
//
// Invariants: the handler never sees a body beyond the limit without a body
// error; after the caller has sent its bytes and ended its half, the server
// closes the connection (within the head time-out and a margin).
#include <memory>
#include <thread>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/loopback.hpp"
#include "mervox/cmd/server.hpp"

namespace {

namespace cmd = mervox::cmd;

constexpr size_t kBodyLimit = 4096;

struct World {
  std::unique_ptr<cmd::HttpServer> server;
  std::thread serving;
  World() {
    cmd::ServerLimits limits;
    limits.bodyLimit = kBodyLimit;
    limits.headTimeout = base::milliseconds(500);
    limits.idleTimeout = base::milliseconds(500);
    limits.readTimeout = base::milliseconds(500);
    limits.writeTimeout = base::milliseconds(500);
    limits.maxConnections = 16;
    auto s = cmd::HttpServer::Listen(
        "127.0.0.1", 0,
        [](const cmd::HttpRequest& r) {
          FUZZ_CHECK(r.body.size() <= kBodyLimit || r.bodyError, "the body limit holds");
          cmd::HttpResponse resp;
          resp.body = r.method + " " + r.target + " " + std::to_string(r.body.size());
          return resp;
        },
        limits);
    FUZZ_CHECK(s.ok(), "listen");
    server = std::move(*s);
    serving = std::thread([this] { (void)server->Serve(); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  const int before = fuzz::Threads();
  const bool closed =
      fuzz::Exchange(static_cast<uint16_t>(w->server->Port()), fuzz::View(data, size),
                     std::chrono::seconds(20));
  FUZZ_CHECK(closed, "the server closes a connection whose caller has finished");
  (void)fuzz::SettleThreads(before, std::chrono::seconds(5));
  return 0;
}
