/*
 * Plays the server side of HTTP over raw loopback sockets. A background thread accepts connections
 * and starts a handler thread for each, with a Conn around the socket. Conn keeps bytes received
 * beyond the current read in pending_, so a head is read before its body and through the same
 * Conn. The accept loop records sockets in fds_, and the destructor uses that list to wake blocked
 * handlers before it joins their threads.
 */
#include "mervox/network/scripted_server_testing.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/strings.hpp"

namespace mervox::network::testing {

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return true;
  return false;
}

bool Conn::ReadHead(HttpRequest& out) {
  out = HttpRequest{};
  char buf[8192];
  // One recv may bring part of a head, or a head plus body bytes. Data gathers in pending_ until
  // the blank line shows up, and what follows it stays there for ReadBody or the next ReadHead.
  while (pending_.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t end = pending_.find("\r\n\r\n");
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  auto lines = base::Split(head, "\r\n");
  if (lines.empty()) return false;
  auto first = base::Split(lines[0], " ");
  if (first.size() != 3) return false;
  out.method = first[0];
  out.target = first[1];
  out.version = first[2];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    out.headers.emplace_back(std::string(base::TrimSpace(lines[i].substr(0, c))),
                             std::string(base::TrimSpace(lines[i].substr(c + 1))));
  }
  return true;
}

bool Conn::ReadBody(size_t n, const std::function<void(std::string_view)>& each) {
  size_t got = 0;
  // With n = 5 and two body bytes already pulled in with the head, those two go out first and recv
  // is then asked for at most three, so bytes of a following request stay in the socket.
  if (!pending_.empty()) {
    size_t take = std::min(n, pending_.size());
    each(std::string_view(pending_).substr(0, take));
    pending_.erase(0, take);
    got = take;
  }
  char buf[65536];
  while (got < n) {
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got), 0);
    if (r <= 0) return false;
    each(std::string_view(buf, static_cast<size_t>(r)));
    got += static_cast<size_t>(r);
  }
  return true;
}

bool Conn::ReadRequest(HttpRequest& out) {
  if (!ReadHead(out)) return false;
  std::string cl = out.Header("Content-Length");
  // A missing header, like a value without a number such as "abc", gives 0, and no body is
  // awaited.
  size_t n = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
  return ReadBody(n, [&](std::string_view p) { out.body.append(p); });
}

bool Conn::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // connection the peer has closed into an error return instead of a SIGPIPE, which would end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Conn::Respond(int status, std::string_view reason, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, reason, body.size());
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  return Write(head) && Write(body);
}

void Conn::Reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Closing the last reference with linger 0 sends the reset. dup2 closes the
  // socket and leaves a harmless placeholder under the same number, which the
  // server closes when it stops.
  int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::dup2(placeholder, fd_);
  ::close(placeholder);
}

// Ends the sending side alone: the peer sees the end of the stream, while the descriptor stays
// open until the server is destroyed.
void Conn::Close() { ::shutdown(fd_, SHUT_WR); }

ScriptedServer::ScriptedServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one and getsockname below tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  loop_ = std::thread([this] { Loop(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  loop_.join();
  {
    std::lock_guard lk(mu_);
    // Shutdown makes a handler's blocked recv return; without it the join below could wait
    // forever. The descriptors are closed after the joins, so that no handler uses a number the
    // system has already given out again.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::string ScriptedServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ScriptedServer::Loop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Conn c(fd);
      handler_(c);
    });
  }
}

}  // namespace mervox::network::testing
