// fuzz/loopback: one exchange of bytes with a server on 127.0.0.1, for the
// targets that drive a real HTTP server.
//
// Exchange connects, sends the bytes, ends its sending half and reads until
// the server closes the connection. It gives whether the server closed within
// `limit`; what the server answered is read and dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

namespace fuzz {

inline bool Exchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's time-out alarm interrupts calls (EINTR): the connection
  // then goes on being made, and is waited for.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      FUZZ_CHECK(false, "the server accepts a connection");
    }
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  size_t sent = 0;
  bool shut = false;
  char buf[16384];
  while (!closed) {
    if (!shut && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) closed = true;  // the end, or a reset
    }
    if (!closed && !shut && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (errno != EINTR)
        shut = true;  // the server stopped reading: wait for its close
    }
  }
  ::close(fd);
  return closed;
}

}  // namespace fuzz
