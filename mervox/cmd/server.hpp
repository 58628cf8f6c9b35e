// mervox/cmd/server: the agent's local HTTP server.
//
// Serves HTTP/1.1 on one loopback address. One I/O thread reads requests and
// writes replies; each request's handler runs on a task of its own, so a held
// request blocks only its own connection. The request parser is fed from this
// server's own code and every step of a connection is guarded: whatever a
// caller sends, a failure closes that connection only and the server goes on.
//
// Limits: the request head (8 KiB); trailer fields are refused (the read
// buffer never holds more than the head limit, so a trailer section cannot
// grow either); request bodies (1 MiB; a larger body reaches the handler
// as a body error). A connection must deliver a whole request head within a
// few seconds of its start, or of the first byte of a later request on a kept
// connection, which may wait for that first byte a while longer; bodies and
// replies have time limits of their own, a running handler has none. A cap on
// open connections: at the cap, the connection that has waited longest
// without delivering a request head is closed to make room (then the one that
// has been reading a body longest); connections whose requests are handled or
// answered are never closed for room, and when all are, further callers wait
// in the listen queue.
//
// Callers that are not trusted: when the request head is in, the screen
// (if one is given) may refuse the request on its head alone. Such a request
// is answered at once with the screen's reply, its body is never read (so
// it costs no memory), the reply has a short write time limit and the
// connection is closed after it. These connections have a small budget of
// slots of their own and are the first to be closed for room: whatever
// untrusted callers send or leave unread, they hold no slot a trusted
// request needs. A request's context ends when its caller goes away (the
// connection is closed or reset) while the handler runs, and when the handler
// has answered.
//
// The listening socket has SO_REUSEADDR and not SO_REUSEPORT, so a second
// server on the same port fails. Thread-safe: Shutdown may be called from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/cmd/request.hpp"

namespace mervox::cmd {

struct ServerLimits {
  size_t headerLimit = 8 * 1024;  // at most 60,000: a field beyond 64 KiB is never parsed
  // The largest real request, a "ping" listing every folder, is a few KiB; 64
  // bodies at this limit stay far below the agent's memory budget.
  size_t bodyLimit = 1024 * 1024;
  // For the whole request head, from the connection's start or from the
  // first byte of a later request.
  base::Duration headTimeout = base::seconds(5);
  // A kept connection's wait for the first byte of its next request.
  base::Duration idleTimeout = base::seconds(60);
  base::Duration readTimeout = base::seconds(60);  // for the body
  base::Duration writeTimeout = base::seconds(60);
  size_t maxConnections = 256;
  // Connections answering requests the screen refused: how many at once,
  // the time limit of their reply, and how much of what such a caller still
  // sends is read and dropped before the close.
  size_t untrustedConnections = 16;
  base::Duration untrustedWriteTimeout = base::seconds(2);
  size_t untrustedDrain = 16 * 1024;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Sees a request's head (no body, no context) on the I/O thread: a reply
// refuses the request; nullopt lets it go on. Must be quick.
using HttpScreen = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

class HttpServer {
 public:
  // Binds host (an IPv4 address) and port (0: any free port) and listens. The
  // error reads like "listen tcp 127.0.0.1:8123: bind: address already in use".
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int64_t port,
                                                          HttpHandler handler,
                                                          ServerLimits limits = {},
                                                          HttpScreen screen = {});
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
