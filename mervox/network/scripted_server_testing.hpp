// mervox/network/scripted_server_testing: a tiny loopback HTTP server for
// tests whose faults must be exact (a reset after N bytes, a close in the
// middle of a body, a stall, a given status).
//
// Each accepted connection runs the handler on a thread of its own; the
// handler reads the request and writes whatever bytes it likes. The server
// stops (shutting every connection down) when it is destroyed.
// Thread-safe; test-only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mervox::network::testing {

struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of the name (case-insensitive), "" when missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Reads one request with its Content-Length body; false at end of stream.
  bool ReadRequest(HttpRequest& out);
  // Reads the head only; the body is then read with ReadBody.
  bool ReadHead(HttpRequest& out);
  // Reads exactly n body bytes (after ReadHead), calling each(piece) as they come.
  bool ReadBody(size_t n, const std::function<void(std::string_view)>& each);
  bool Write(std::string_view bytes);
  // A whole answer with Content-Length.
  bool Respond(int status, std::string_view reason, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends a TCP reset (SO_LINGER 0) and closes.
  void Reset();
  // Closes cleanly (FIN).
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;  // bytes read past the last request
};

class ScriptedServer {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit ScriptedServer(Handler h);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"
  int Accepted() const { return accepted_; }

 private:
  void Loop();
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread loop_;
};

}  // namespace mervox::network::testing
