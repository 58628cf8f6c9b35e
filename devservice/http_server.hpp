// devservice/http_server: HTTP/1.1 and WebSocket on one loopback port.
//
// The only part of the service that knows the HTTP library. It reads each
// request's head, streams the body into the Service's Exchange, and writes
// the Reply (a head with the exact length, then the body from memory or a
// file, cut short when a test control asks for a stall or a close). A
// WebSocket handshake on the push path becomes a push connection that
// answers pings, registers with the Service's hub and carries its messages.
// A fixed pool of threads serves all connections. Thread-safe; Stop() and
// the destructor end every connection and join the threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "devservice/service.hpp"

namespace devservice {

class HttpServer {
 public:
  // Listens on host:port (a loopback address; port 0 picks a free one).
  static base::Result<std::unique_ptr<HttpServer>> Start(Service& service, const std::string& host,
                                                         uint16_t port, int threads = 4);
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
