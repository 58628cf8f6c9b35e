// The push channel client against devservice's /wswithtoken/{groupID} and
// against small loopback servers where the frames must be exact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "mervox/pubsub/pubsub.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/child.hpp"

namespace e2e {
namespace {

using namespace mervox;
using network::testing::Conn;
using network::testing::HttpRequest;
using network::testing::ScriptedServer;

// Runs Start on a task of its own.
class Running {
 public:
  Running(pubsub::Client& c, base::Context ctx, pubsub::MessageFunc fn)
      : done_(std::async(std::launch::async, [&c, ctx, fn] { return c.Start(ctx, fn); })) {}
  bool Ended(base::Duration within) {
    return done_.wait_for(std::chrono::nanoseconds(within)) == std::future_status::ready;
  }
  base::Error Result() { return done_.get(); }

 private:
  std::future<base::Error> done_;
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    auto t = download::AuthToken(base::Context::Background(),
                                 svc_.URL() + "/api/v1/users/verifylong", "pw");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    token_ = *t;
  }
  std::unique_ptr<pubsub::Client> NewClient(const std::string& token) {
    return pubsub::Client::NewClientWithBearerToken(svc_.Host(), token, false, "/wswithtoken", "7");
  }
  // Pushes until the message reached a subscriber: the channel is open.
  bool WaitSubscribed(const std::string& probe) {
    for (int i = 0; i < 2000; ++i) {
      auto r = svc_.ControlReply("push", R"({"group":7,"message":")" + probe + R"("})");
      if (r && r->value("Sent", 0) >= 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Push(const std::string& m) {
    auto r = svc_.ControlReply("push", R"({"group":7,"message":")" + m + R"("})");
    ASSERT_TRUE(r && r->value("Sent", 0) == 1) << m;
  }

  DevService svc_{{"--user", "bob@example.com:pw", "--group", "7:Docs:bob@example.com"}};
  std::string token_;
};

TEST_F(PushTest, MessagesArriveInOrderOneCallbackAtATime) {
  auto c = NewClient(token_);
  EXPECT_EQ(c->URL(), "ws://" + svc_.Host() + "/wswithtoken/7");
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Running run(*c, base::Context::Background(), [&](std::string_view m) -> base::Error {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(mu);
      got.emplace_back(m);
    }
    // A slow callback: the next message must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside.fetch_sub(1);
    if (m == "three") return base::Error::New("seen enough");
    return {};
  });
  ASSERT_TRUE(WaitSubscribed("probe"));
  Push("one");
  Push("two");
  Push("three");
  ASSERT_TRUE(run.Ended(base::seconds(10)));
  base::Error err = run.Result();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "messageFunc: seen enough");
  EXPECT_FALSE(overlapped);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"probe", "one", "two", "three"}));
}

TEST_F(PushTest, TheHandshakeCarriesTheTokenOnlyWhenThereIsOne) {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  ScriptedServer srv([&](Conn& conn) {
    HttpRequest req;
    if (!conn.ReadHead(req)) return;
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    conn.Respond(401, "Unauthorized", "no\n");
  });
  for (const std::string token : {"", "tok"}) {
    auto c = pubsub::Client::NewClientWithBearerToken("127.0.0.1:" + std::to_string(srv.port()),
                                                      token, false, "/wswithtoken", "7");
    base::Error err = c->Start(base::Context::Background(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "DialContext dial: websocket: bad handshake (401 Unauthorized)");
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].target, "/wswithtoken/7");

  // devservice refuses the channel without the bearer.
  base::Error refused = NewClient("")->Start(base::Context::Background(), nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "DialContext dial: websocket: bad handshake (401 Unauthorized)");
}

TEST_F(PushTest, AnUnreachableHostFailsAtOnce) {
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  auto c = pubsub::Client::NewClientWithBearerToken("127.0.0.1:" + std::to_string(*port), "t",
                                                    false, "/wswithtoken", "7");
  base::Error err = c->Start(base::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "DialContext dial: dial tcp 127.0.0.1:" + std::to_string(*port) +
                            ": connect: connection refused");
  auto named = pubsub::Client::NewClientWithBearerToken("push.invalid", "t", true, "/p", "");
  base::Error lookup = named->Start(base::Context::Background(), nullptr);
  EXPECT_EQ(lookup.Text(), "DialContext dial: dial tcp: lookup push.invalid: no such host");
}

TEST_F(PushTest, CancellationClosesTheChannelAtOnce) {
  auto c = NewClient(token_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The service counts a subscriber before the client's handshake has ended,
  // so wait for a message to arrive: then the channel is in its read loop and
  // the cancellation tested is the one of an open channel, not of a dial.
  std::atomic<bool> reading{false};
  Running run(*c, ctx, [&reading](std::string_view) {
    reading = true;
    return base::Error();
  });
  ASSERT_TRUE(WaitSubscribed("probe"));
  for (int i = 0; i < 2000 && !reading; ++i) {
    Push("probe");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reading);
  // The read's deadline is a minute away (PongWait): an end well within it
  // came from the cancellation.
  cancel();
  ASSERT_TRUE(run.Ended(base::seconds(20))) << "the read does not wait for its deadline";
  base::Error err = run.Result();
  EXPECT_FALSE(err) << "a cancelled channel ends without error: " << err.Text();
}

TEST_F(PushTest, AServiceThatClosesTheChannelEndsIt) {
  auto c = NewClient(token_);
  Running run(*c, base::Context::Background(), [](std::string_view) { return base::Error(); });
  ASSERT_TRUE(WaitSubscribed("probe"));
  ASSERT_TRUE(svc_.Control("kick", R"({"group":7})"));
  ASSERT_TRUE(run.Ended(base::seconds(10)));
  base::Error err = run.Result();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("c.ReadMessage: ", 0), 0u) << err.Text();
}

TEST_F(PushTest, PongsKeepTheChannelOpenPastThePongWait) {
  base::ManualClock clock;
  auto c = NewClient(token_);
  Running run(*c, base::WithClock(base::Context::Background(), clock),
              [](std::string_view) { return base::Error(); });
  ASSERT_TRUE(WaitSubscribed("probe"));
  // Three ping periods: each ping is answered, each pong renews the deadline.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForPending(2));
    clock.Advance(base::seconds(54));
    // The pong comes back and renews the deadline, and the ping's own write
    // deadline is stopped (only the ticker and the read deadline are left),
    // before the clock moves on.
    auto settled = [&] { return c->PongsReceived() >= uint64_t(i + 1) && clock.Pending() == 2; };
    for (int w = 0; w < 3000 && !settled() && !run.Ended(base::milliseconds(0)); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(c->PongsReceived(), uint64_t(i + 1)) << "no pong within 30 s";
    if (run.Ended(base::milliseconds(1))) {
      ADD_FAILURE() << "ended after " << (i + 1) * 54 << " s: " << run.Result().Text();
      return;
    }
  }
  ASSERT_TRUE(svc_.Control("kick", R"({"group":7})"));
  ASSERT_TRUE(run.Ended(base::seconds(10)));
  (void)run.Result();
}

// ---- a WebSocket server whose frames the test writes itself ------------------------

std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string TextFrame(const std::string& payload) {
  std::string f;
  f += char(0x81);
  const uint64_t n = payload.size();
  if (n < 126) {
    f += char(n);
  } else if (n < 65536) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xff);
  }
  return f + payload;
}

// Accepts the handshake, sends the given messages and then reads (and
// ignores) whatever comes, never answering a ping.
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> messages)
      : srv_([this, messages](Conn& c) {
          HttpRequest req;
          if (!c.ReadHead(req)) return;
          c.Write(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: " +
              AcceptKey(req.Header("Sec-WebSocket-Key")) + "\r\n\r\n");
          upgraded_ = true;
          for (const auto& m : messages)
            if (!c.Write(TextFrame(m))) return;
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            received_ += n;
          }
        }) {}
  std::string Host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }
  bool Upgraded() const { return upgraded_; }
  int64_t Received() const { return received_; }

 private:
  std::atomic<bool> upgraded_{false};
  std::atomic<int64_t> received_{0};
  ScriptedServer srv_;
};

TEST(PushLimits, AMessageOfTwoMebibytesIsReadAndOneByteMoreEndsTheChannel) {
  RawServer srv({std::string(2097152, 'a'), std::string(2097153, 'b')});
  auto c = pubsub::Client::NewClientWithBearerToken(srv.Host(), "t", false, "/wswithtoken", "7");
  std::vector<size_t> sizes;
  base::Error err = c->Start(base::Context::Background(), [&](std::string_view m) {
    sizes.push_back(m.size());
    return base::Error();
  });
  EXPECT_EQ(sizes, std::vector<size_t>{2097152});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "c.ReadMessage: websocket: read limit exceeded");
}

TEST(PushLimits, NoPongEndsTheChannelAfterThePongWait) {
  RawServer srv({});
  base::ManualClock clock;
  auto c = pubsub::Client::NewClientWithBearerToken(srv.Host(), "t", false, "/wswithtoken", "7");
  Running run(*c, base::WithClock(base::Context::Background(), clock),
              [](std::string_view) { return base::Error(); });
  for (int i = 0; i < 500 && !srv.Upgraded(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(clock.WaitForPending(2));  // the ping ticker and the read deadline
  clock.Advance(base::seconds(54));
  for (int i = 0; i < 500 && srv.Received() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(srv.Received(), 0) << "a ping went out";
  EXPECT_FALSE(run.Ended(base::milliseconds(100)));
  clock.Advance(base::seconds(6));
  ASSERT_TRUE(run.Ended(base::seconds(5))) << "the read deadline passed without a pong";
  base::Error err = run.Result();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "c.ReadMessage: i/o timeout");
}

// ---- the proxy ---------------------------------------------------------------------

class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PushProxy, FromTheEnvironmentButNeverForLoopback) {
  Env a("https_proxy", "http://user:secret@proxy.example:3128"), b("HTTPS_PROXY", nullptr),
      c("no_proxy", "skip.example,.internal"), d("NO_PROXY", nullptr), e("http_proxy", nullptr),
      f("HTTP_PROXY", nullptr);
  auto p = pubsub::ProxyFor("files.example", true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hostPort, "proxy.example:3128");
  EXPECT_EQ(p->authorization, "Basic " + base::Base64Encode("user:secret"));
  EXPECT_FALSE(pubsub::ProxyFor("127.0.0.1:8080", true));
  EXPECT_FALSE(pubsub::ProxyFor("localhost", true));
  EXPECT_FALSE(pubsub::ProxyFor("[::1]:443", true));
  EXPECT_FALSE(pubsub::ProxyFor("skip.example", true));
  EXPECT_FALSE(pubsub::ProxyFor("a.b.internal:443", true));
  EXPECT_FALSE(pubsub::ProxyFor("files.example", false)) << "ws takes http_proxy";
}

TEST_F(PushTest, ATunnelThroughAConnectProxy) {
  // The proxy answers CONNECT for any name and joins it to devservice.
  std::atomic<int> tunnels{0};
  std::string authority;
  std::mutex mu;
  const int svcPort = std::stoi(svc_.Host().substr(svc_.Host().rfind(':') + 1));
  ScriptedServer proxy([&](Conn& c) {
    HttpRequest req;
    if (!c.ReadHead(req) || req.method != "CONNECT") return;
    {
      std::lock_guard lk(mu);
      authority = req.target;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(svcPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ++tunnels;
    c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 2, 10000) <= 0) break;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) ended = true;
      }
      if (ended) break;
    }
    ::close(up);
  });
  Env a("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str()),
      b("no_proxy", nullptr), c2("NO_PROXY", nullptr);
  // A name that does not resolve here: only the proxy is dialled.
  auto c = pubsub::Client::NewClientWithBearerToken("push.invalid:" + std::to_string(svcPort),
                                                    token_, false, "/wswithtoken", "7");
  Running run(*c, base::Context::Background(), [](std::string_view m) {
    return m == "probe" ? base::Error::New("through") : base::Error();
  });
  ASSERT_TRUE(WaitSubscribed("probe"));
  ASSERT_TRUE(run.Ended(base::seconds(10)));
  EXPECT_EQ(run.Result().Text(), "messageFunc: through");
  EXPECT_EQ(tunnels, 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(authority, "push.invalid:" + std::to_string(svcPort));
}

// ---- TLS -------------------------------------------------------------------------

// A TLS endpoint (openssl s_server) with a certificate of our own for
// 127.0.0.1; it speaks HTTP, not WebSocket, so a verified TLS handshake shows
// as a refused WebSocket handshake.
class TLSServer {
 public:
  explicit TLSServer(const std::string& dir, const std::string& name) {
    cert_ = dir + "/" + name + ".pem";
    const std::string key = dir + "/" + name + ".key";
    testsupport::ChildOptions gen;
    gen.args = {"openssl",  "req",         "-x509",   "-newkey",
                "rsa:2048", "-nodes",      "-keyout", key,
                "-out",     cert_,         "-days",   "1",
                "-subj",    "/CN=" + name, "-addext", "subjectAltName=DNS:" + name};
    auto g = testsupport::Child::Start(gen);
    if (!g.ok()) return;
    auto st = (*g)->Wait(base::seconds(60));
    if (!st || !st->Exited(0)) return;
    auto port = testsupport::FreeLoopbackPort();
    if (!port.ok()) return;
    port_ = *port;
    testsupport::ChildOptions o;
    o.args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
              "-cert",   cert_,      "-key",    key,
              "-www",    "-quiet"};
    auto c = testsupport::Child::Start(o);
    if (!c.ok()) return;
    child_ = std::move(*c);
    // Ready once it accepts a connection.
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(uint16_t(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<testsupport::Child> child_;
};

TEST(PushTLS, CertificatesAreVerifiedAndTheServiceCAIsHonoured) {
  auto dir = testsupport::TempDir::Make("push-tls-");
  ASSERT_TRUE(dir.ok());
  TLSServer right(dir->path(), "localhost");
  TLSServer wrongName(dir->path(), "elsewhere.example");
  ASSERT_TRUE(right.ready() && wrongName.ready());
  auto start = [](int port) {
    auto c = pubsub::Client::NewClientWithBearerToken("localhost:" + std::to_string(port), "t",
                                                      true, "/wswithtoken", "7");
    EXPECT_EQ(c->URL().rfind("wss://localhost:", 0), 0u);
    return c->Start(base::Context::Background(), nullptr).Text();
  };
  {
    Env ca("TIDEWELL_SERVICE_CA", nullptr);
    const std::string untrusted = start(right.port());
    EXPECT_EQ(untrusted.rfind("DialContext dial: tls: ", 0), 0u) << untrusted;
    EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  }
  {
    Env ca("TIDEWELL_SERVICE_CA", right.cert().c_str());
    // Trusted: TLS is made, and the HTTP server refuses the upgrade.
    EXPECT_EQ(start(right.port()), "DialContext dial: websocket: bad handshake (200 OK)");
  }
  {
    Env ca("TIDEWELL_SERVICE_CA", wrongName.cert().c_str());
    const std::string mismatch = start(wrongName.port());
    EXPECT_EQ(mismatch.rfind("DialContext dial: tls: ", 0), 0u) << "a certificate for another name";
  }
}

}  // namespace
}  // namespace e2e
