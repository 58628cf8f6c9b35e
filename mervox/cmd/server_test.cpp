#include "mervox/cmd/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/select.hpp"
#include "base/timer.hpp"
#include "tests/support/client.hpp"

namespace mervox::cmd {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the server, for what a well-behaved HTTP client
// would not send.
class Raw {
 public:
  Raw(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &src.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { Close(); }
  void Send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  // Reads until `part` arrived, the peer closed, or 5 s passed.
  std::string ReadUntil(const std::string& part) {
    char buf[65536];
    while (got_.find(part) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // True when the server closed the connection (within the receive time-out).
  bool ClosedByPeer() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  int fd_ = -1;
  std::string got_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A server with a handler that echoes what it was given, holds "/hold" until
// the caller goes away, and reports each ended hold.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    auto s = HttpServer::Listen(
        "127.0.0.1", 0,
        [this](const HttpRequest& r) {
          ++calls_;
          if (r.target == "/hold") {
            base::RecvCtx(r.ctx, base::Chan<int>(0));  // only the context ends this
            holdsEnded_.Send(r.ctx.Err().Text());
            return BareReply(200);
          }
          HttpResponse resp;
          resp.status = r.bodyError ? 400 : 200;
          resp.headers = {{"X-Remote", r.remoteAddr}};
          resp.body = r.bodyError ? r.bodyError.Text()
                                  : r.method + " " + r.target + " [" + r.authorization + "] " +
                                        std::to_string(r.body.size());
          return resp;
        },
        limits);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_->Port(); }

  std::optional<std::string> HoldEnded(base::Duration limit = 5s) {
    std::optional<std::string> v;
    base::Select sel;
    sel.Recv<std::string>(holdsEnded_, [&](std::optional<std::string> s) { v = std::move(s); });
    sel.Recv<base::Time>(base::After(limit, base::RealClock()));
    sel.Wait();
    return v;
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> calls_{0};
  base::Chan<std::string> holdsEnded_{8};
};

TEST_F(ServerTest, ServesKeepAliveRequestsInTurn) {
  Start();
  Raw c(Port());
  c.Send(
      "POST /request HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: "
      "3\r\n\r\nabc" +
      Get("/second"));
  std::string got = c.ReadUntil("GET /second");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("POST /request [Bearer k] 3"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /second [] 0"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Remote: 127.0.0.1:"), std::string::npos) << got;
}

TEST_F(ServerTest, SeesTheCallersAddress) {
  Start();
  Raw c(Port(), "127.0.0.2");
  c.Send(Get("/x"));
  EXPECT_NE(c.ReadUntil("[]").find("X-Remote: 127.0.0.2:"), std::string::npos);
}

TEST_F(ServerTest, HeaderLimit) {
  Start();
  Raw c(Port());
  c.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
  std::string got = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, BodyLimitReachesTheHandlerAsAnError) {
  ServerLimits l;
  l.bodyLimit = 1000;
  Start(l);
  auto app = testsupport::AgentClient::New();
  ASSERT_TRUE(app.ok());
  auto r = app->Post(Port(), std::string(5000, 'x'));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: request body too large");
  auto small = app->Post(Port(), std::string(1000, 'x'));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->status, 200);
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  Raw c(Port());
  c.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(c.ReadUntil("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.Send("abcd");
  EXPECT_NE(c.ReadUntil("POST /e [] 4").find("POST /e [] 4"), std::string::npos);
}

TEST_F(ServerTest, MalformedRequest) {
  Start();
  Raw c(Port());
  c.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, ReadTimeLimit) {
  ServerLimits l;
  l.readTimeout = 200ms;
  Start(l);
  Raw c(Port());
  c.Send("GET /x HTTP/1.1\r\nHost:");  // and nothing more
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ServerTest, HeldRequestEndsWhenTheCallerGoesAway) {
  Start();
  for (bool reset : {false, true}) {
    Raw held(Port());
    held.Send(Get("/hold"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(HoldEnded(0ms).has_value()) << "the hold ended while its caller was there";
    // Other connections are served meanwhile.
    Raw other(Port());
    other.Send(Get("/quick"));
    EXPECT_NE(other.ReadUntil("GET /quick").find("GET /quick [] 0"), std::string::npos);
    if (reset) {
      held.Reset();
    } else {
      held.Close();
    }
    EXPECT_EQ(HoldEnded(), "context canceled") << (reset ? "reset" : "close");
  }
}

TEST_F(ServerTest, PipelinedRequestKeepsTheHold) {
  // Bytes of a following request are no sign that the caller left.
  Start();
  Raw c(Port());
  c.Send(Get("/hold"));
  std::this_thread::sleep_for(50ms);
  c.Send(Get("/after"));
  EXPECT_FALSE(HoldEnded(200ms).has_value());
  c.Close();
}

TEST_F(ServerTest, ConnectionCap) {
  ServerLimits l;
  l.maxConnections = 2;
  Start(l);
  Raw a(Port()), b(Port());
  a.Send(Get("/a"));
  b.Send(Get("/b"));
  a.ReadUntil("GET /a");
  b.ReadUntil("GET /b");
  Raw third(Port());  // waits in the listen queue
  third.Send(Get("/third"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls_.load(), 2);
  a.Close();
  EXPECT_NE(third.ReadUntil("GET /third").find("GET /third [] 0"), std::string::npos);
}

TEST_F(ServerTest, PortInUse) {
  Start();
  auto second =
      HttpServer::Listen("127.0.0.1", Port(), [](const HttpRequest&) { return BareReply(200); });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(Port()) + ": bind: address already in use");
  auto bad =
      HttpServer::Listen("127.0.0.1", 70000, [](const HttpRequest&) { return BareReply(200); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "listen tcp: address 127.0.0.1:70000: invalid port");
}

TEST_F(ServerTest, ShutdownEndsHeldRequests) {
  Start();
  Raw held(Port());
  held.Send(Get("/hold"));
  std::this_thread::sleep_for(50ms);
  server_->Shutdown();
  thread_.join();
  EXPECT_EQ(HoldEnded(), "context canceled");
  EXPECT_TRUE(held.ClosedByPeer());
}

}  // namespace
}  // namespace mervox::cmd
