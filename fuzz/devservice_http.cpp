// devservice's HTTP server, fed bytes over a real loopback connection as a
// caller would send them: its request parser, limits, push-channel handshake
// and connection handling, in front of the real service (without test
// controls) on a fresh data folder.
//
// "@TOKEN@" in the input stands for a valid bearer token.
//
// Invariant: after the caller has sent its bytes and ended its half, the
// server closes the connection (within its time-outs and a margin).
#include <memory>

#include "devservice/http_server.hpp"
#include "devservice/service.hpp"
#include "fuzz/devservice_token.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/loopback.hpp"

namespace {

struct World {
  fuzz::TempDir dir{"fuzz-devservice-http-"};
  fuzz::ServiceState state{dir.path()};
  std::unique_ptr<devservice::Service> service;
  std::unique_ptr<devservice::HttpServer> server;
  World() {
    auto sv = devservice::Service::Create(*state.store, {dir.path(), false});
    FUZZ_CHECK(sv.ok(), "service");
    service = std::move(*sv);
    devservice::ServerLimits limits;
    limits.headTimeout = base::milliseconds(500);
    limits.idleTimeout = base::milliseconds(500);
    limits.bodyTimeout = base::milliseconds(500);
    limits.maxConnections = 16;
    auto srv = devservice::HttpServer::Start(*service, "127.0.0.1", 0, 2, limits);
    FUZZ_CHECK(srv.ok(), "server");
    server = std::move(*srv);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  const int before = fuzz::Threads();
  const bool closed =
      fuzz::Exchange(w->server->Port(), fuzz::WithToken(fuzz::View(data, size), w->state.token),
                     std::chrono::seconds(20));
  FUZZ_CHECK(closed, "the server closes a connection whose caller has finished");
  (void)fuzz::SettleThreads(before, std::chrono::seconds(5));
  return 0;
}
