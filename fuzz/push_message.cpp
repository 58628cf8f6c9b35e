// The agent's client of the push channel, reading what a service sends after
// the WebSocket handshake: a real loopback connection whose server side is
// this target, which answers the handshake and then sends the input as it
// is (frames of any kind, cut off anywhere) and closes.
//
// Invariants: no message handed on is larger than the message limit; the
// channel ends once the service has closed (a channel that does not end
// holds the target past libFuzzer's time-out, which reports the input).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/base64.hpp"
#include "base/context.hpp"
#include "fuzz/fuzz_support.hpp"
#include "mervox/pubsub/pubsub.hpp"

namespace {

constexpr int64_t kMaxMessage = 4096;

int Listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  FUZZ_CHECK(::listen(fd, 4) == 0, "listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads until the end of the request head; gives its text.
std::string ReadHead(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

std::string AcceptKey(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  size_t at = head.find(name);
  if (at == std::string::npos) return {};
  size_t end = head.find("\r\n", at);
  std::string key = head.substr(at + name.size(), end - at - name.size());
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads and drops what the client sends until it closes (or 20 s pass).
void DrainUntilClosed(int fd) {
  char buf[4096];
  for (int waited = 0; waited < 20000;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      waited += 100;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static int listener = Listener(port);

  auto client = mervox::pubsub::Client::NewClientWithBearerToken(
      "127.0.0.1:" + std::to_string(port), "fuzz-token", false, "/wswithtoken", "7");
  client->MaxMessageSize = kMaxMessage;
  client->CloseGracePeriod = base::milliseconds(1);
  std::thread run([&] {
    (void)client->Start(base::Context::Background(), [](std::string_view m) {
      FUZZ_CHECK(static_cast<int64_t>(m.size()) <= kMaxMessage, "the message limit holds");
      return base::Error();
    });
  });

  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  FUZZ_CHECK(fd >= 0, "accept");
  const std::string head = ReadHead(fd);
  SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + AcceptKey(head) + "\r\n\r\n");
  SendAll(fd, fuzz::View(data, size));
  ::shutdown(fd, SHUT_WR);
  DrainUntilClosed(fd);
  ::close(fd);
  run.join();
  return 0;
}
