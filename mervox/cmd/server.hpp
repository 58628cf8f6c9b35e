// mervox/cmd/server: the agent's local HTTP server.
//
// Serves HTTP/1.1 on one loopback address. One I/O thread reads requests and
// writes replies; each request's handler runs on a task of its own, so a held
// request blocks only its own connection. Limits: request headers (8 KiB),
// request bodies (a few MiB; a larger body reaches the handler as a body
// error), a time limit on reading a request (and on the idle wait for the
// next one) and on writing a reply, none on a running handler; a cap on
// concurrent connections (further callers wait in the listen queue). A
// request's context ends when its caller goes away (the connection is closed
// or reset) while the handler runs, and when the handler has answered.
//
// The listening socket has SO_REUSEADDR and not SO_REUSEPORT, so a second
// server on the same port fails. Thread-safe: Shutdown may be called from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/cmd/request.hpp"

namespace mervox::cmd {

struct ServerLimits {
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 4 * 1024 * 1024;
  base::Duration readTimeout = base::seconds(60);
  base::Duration writeTimeout = base::seconds(60);
  size_t maxConnections = 64;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Binds host (an IPv4 address) and port (0: any free port) and listens. The
  // error reads like "listen tcp 127.0.0.1:8123: bind: address already in use".
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int64_t port,
                                                          HttpHandler handler,
                                                          ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // Serves on the calling thread until Shutdown; an error when accepting
  // fails for good.
  base::Error Serve();
  // Stops accepting, ends every request's context, closes every connection
  // and makes Serve return. Waits up to a few seconds for running handlers.
  void Shutdown();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mervox::cmd
