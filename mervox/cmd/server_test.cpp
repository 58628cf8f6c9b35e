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
#include "tests/support/raw_socket.hpp"

namespace mervox::cmd {
namespace {

using namespace std::chrono_literals;

using Raw = testsupport::RawSocket;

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

  std::optional<std::string> HoldEnded(base::Duration limit = 20s) {
    std::optional<std::string> v;
    base::Select sel;
    sel.Recv<std::string>(holdsEnded_, [&](std::optional<std::string> s) { v = std::move(s); });
    sel.Recv<base::Time>(base::After(limit, base::RealClock()));
    sel.Wait();
    return v;
  }

  // Waits until the handler has been called n times in all.
  bool WaitCalls(int n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (calls_ < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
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
  // The head is in; the body stops short (the head has a limit of its own).
  // Closed within the receive time-out (5 s), long before the other limits.
  c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, HeldRequestEndsWhenTheCallerGoesAway) {
  Start();
  for (bool reset : {false, true}) {
    const int before = calls_;
    Raw held(Port());
    held.Send(Get("/hold"));
    ASSERT_TRUE(WaitCalls(before + 1)) << "the held request never reached the handler";
    EXPECT_FALSE(HoldEnded(100ms).has_value()) << "the hold ended while its caller was there";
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
  ASSERT_TRUE(WaitCalls(1));
  c.Send(Get("/after"));
  EXPECT_FALSE(HoldEnded(200ms).has_value());
  c.Close();
}

TEST_F(ServerTest, ConnectionCapClosesWaitingConnections) {
  // Time limits far beyond the test's waits: every close seen here is for room.
  ServerLimits l;
  l.maxConnections = 3;
  l.headTimeout = 120s;
  l.idleTimeout = 120s;
  Start(l);
  Raw kept(Port());  // served, then idle on keep-alive
  kept.Send(Get("/kept"));
  kept.ReadUntil("GET /kept");
  kept.Take();
  Raw silent(Port());  // sends nothing
  Raw slow(Port());    // part of a head
  slow.Send("GET /slow HTTP/1.1\r\nHo");
  // At the cap, each new caller is served: a connection waiting without a
  // request makes room. (Which one waited longest depends on when the
  // server's threads saw each of them; the order is conn_slots_test's.)
  Raw next(Port());
  next.Send(Get("/next"));
  EXPECT_NE(next.ReadUntil("GET /next").find("GET /next [] 0"), std::string::npos);
  Raw another(Port());
  another.Send(Get("/another"));
  EXPECT_NE(another.ReadUntil("GET /another").find("GET /another [] 0"), std::string::npos);
  Raw* waiting[] = {&kept, &silent, &slow};
  auto gone = [&] {
    int n = 0;
    for (Raw* w : waiting) n += w->PeerGone() ? 1 : 0;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (gone() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gone(), 2) << "two waiting connections make room for two callers";
  // The one left is served as any other.
  if (!slow.PeerGone()) {
    slow.Send("st: x\r\n\r\n");
    EXPECT_NE(slow.ReadUntil("GET /slow").find("GET /slow [] 0"), std::string::npos);
  } else {
    Raw& left = kept.PeerGone() ? silent : kept;
    left.Send(Get("/left"));
    EXPECT_NE(left.ReadUntil("GET /left").find("GET /left [] 0"), std::string::npos);
  }
}

TEST_F(ServerTest, ConnectionCapNeverClosesARequestInHand) {
  ServerLimits l;
  l.maxConnections = 2;
  Start(l);
  Raw a(Port()), b(Port());
  a.Send(Get("/hold"));
  b.Send(Get("/hold"));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (calls_ < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls_.load(), 2) << "both held requests reached the handler";
  Raw third(Port());  // waits in the listen queue
  third.Send(Get("/third"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls_.load(), 2);
  EXPECT_FALSE(HoldEnded(0ms).has_value()) << "a held request was closed for room";
  a.Close();
  EXPECT_EQ(HoldEnded(), "context canceled");
  EXPECT_NE(third.ReadUntil("GET /third").find("GET /third [] 0"), std::string::npos);
}

TEST_F(ServerTest, HeadTimeLimitStopsASlowSender) {
  ServerLimits l;
  l.headTimeout = 300ms;
  Start(l);
  // One byte at a time keeps the connection busy, but not past the limit.
  // The other limits (60 s) lie far beyond the receive time-out (5 s): a
  // close seen here is the head limit's.
  Raw slow(Port());
  const std::string head = Get("/slow");
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (::send(slow.fd(), head.data() + i, 1, MSG_NOSIGNAL) != 1) closed = true;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed || slow.ClosedByPeer());
  EXPECT_EQ(calls_.load(), 0);
  // A connection that sends nothing is closed after the same limit.
  Raw silent(Port());
  EXPECT_TRUE(silent.ClosedByPeer());
}

TEST_F(ServerTest, KeptConnectionWaitsForItsNextRequestWithinTheIdleLimit) {
  ServerLimits l;
  l.headTimeout = 200ms;
  l.idleTimeout = 4s;
  Start(l);
  Raw c(Port(), nullptr, 30);
  c.Send(Get("/first"));
  c.ReadUntil("GET /first");
  // Well past the head limit, within the idle limit.
  std::this_thread::sleep_for(1s);
  c.Send(Get("/second"));
  EXPECT_NE(c.ReadUntil("GET /second").find("GET /second [] 0"), std::string::npos);
  // Closed by the idle limit, not the head limit: the wait began before this
  // side read the reply, so it may look shorter by as much as this side was
  // late, but not down to the head limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ServerTest, HeldRequestOutlastsTheHeadLimit) {
  ServerLimits l;
  l.headTimeout = 100ms;
  l.idleTimeout = 100ms;
  Start(l);
  Raw held(Port());
  held.Send(Get("/hold"));
  EXPECT_FALSE(HoldEnded(600ms).has_value());
  held.Close();
  EXPECT_EQ(HoldEnded(), "context canceled");
}

// A chunked request whose trailer holds one field beyond 64 KiB: the parser's
// field store cannot take it.
TEST_F(ServerTest, HugeTrailerFieldClosesOnlyThatConnection) {
  Start();
  for (int i = 0; i < 2; ++i) {
    Raw c(Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
           std::string(70000, 'y') + "\r\n\r\n");
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  Raw after(Port());
  after.Send(Get("/after"));
  EXPECT_NE(after.ReadUntil("GET /after").find("GET /after [] 0"), std::string::npos);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServerTest, TrailersAreRefused) {
  Start();
  {
    // Small ones: refused, so that a trailer never passes for a header.
    Raw c(Port());
    c.Send(
        "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
        "Authorization: Bearer k\r\n\r\n");
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // Many small fields: the section is never held beyond the head limit.
    Raw c(Port());
    std::string many;
    while (many.size() < 256 * 1024) many += "X-T: 0123456789abcdef\r\n";
    c.Send("POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
    ::send(c.fd(), many.data(), many.size(), MSG_NOSIGNAL);  // the server may close early
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_EQ(calls_.load(), 0);
  // Without trailers, a chunked body is fine.
  Raw ok(Port());
  ok.Send("POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(ok.ReadUntil("POST /t").find("POST /t [] 3"), std::string::npos);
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
  ASSERT_TRUE(WaitCalls(1));
  server_->Shutdown();
  thread_.join();
  EXPECT_EQ(HoldEnded(), "context canceled");
  EXPECT_TRUE(held.ClosedByPeer());
}

}  // namespace
}  // namespace mervox::cmd
