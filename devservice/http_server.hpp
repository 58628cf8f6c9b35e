// devservice/http_server: HTTP/1.1 and WebSocket on one loopback port.
//
// The only part of the service that knows the HTTP library. It reads each
// request's head, streams the body into the Service's Exchange, and writes
// the Reply (a head with the exact length, then the body from memory or a
// file, cut short when a test control asks for a stall or a close). A
// WebSocket handshake on the push path becomes a push connection that
// answers pings, registers with the Service's hub and carries its messages.
// A fixed pool of threads serves all connections. The request parser is fed
// from this file's own code and every step of a connection is guarded, so a
// failure, whatever the caller sent, closes that connection only. Limits (see
// ServerLimits): the head's size (trailer fields are refused), time limits for
// the head, for an idle kept connection and for pauses in a body, and a cap on
// open connections at which the longest waiting one that has not delivered a
// request head is closed to make room. Running out of descriptors closes such
// a connection too and pauses accepting for a moment instead of spinning.
// Thread-safe; Stop() and the destructor end every connection and join the
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "devservice/options.hpp"
#include "devservice/service.hpp"

namespace devservice {

class HttpServer {
 public:
  // Listens on host:port (a loopback address; port 0 picks a free one).
  static base::Result<std::unique_ptr<HttpServer>> Start(Service& service, const std::string& host,
                                                         uint16_t port, int threads = 4,
                                                         ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:PORT" (IPv6 in brackets).
  std::string Address() const;
  uint16_t Port() const;
  void Stop();

  struct Impl;
  struct Endpoint {
    std::string host;
    uint16_t port = 0;
  };

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  Endpoint endpoint_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
