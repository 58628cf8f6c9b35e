/*
 * Runs the client against scripted servers on this machine, where each test decides byte by byte
 * what the peer answers and when it closes, resets or stalls. Get and Body shorten the usual round
 * trip, and PieceSource stands in for an upload that may fail or have the wrong length. Tests that
 * need an order between client and server use atomic flags, because the server script runs beside
 * the client. Later parts check the proxy rules, the two text helpers, and TLS against a real
 * openssl process.
 */
#include "mervox/network/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/scripted_server_testing.hpp"

extern char** environ;

namespace mervox::network {
namespace {

using testing::Conn;
using testing::HttpRequest;
using testing::ScriptedServer;

// Overwrites r.url but keeps the method, so it also sends a POST when the request says so. The
// background context never cancels the call.
base::Result<std::shared_ptr<Response>> Get(const std::string& url, Request r = {}) {
  r.url = url;
  return Do(base::Context::Background(), std::move(r));
}

// Reads up to 64 MiB. A failed read is recorded as a test failure and gives "", so the caller's
// comparison still runs.
std::string Body(Response& r) {
  auto all = ReadAll(r, 1 << 26);
  EXPECT_TRUE(all.ok()) << all.error().Text();
  return all.ok() ? *all : "";
}

// A body source handing out a text in pieces of a given size.
class PieceSource : public Reader {
 public:
  PieceSource(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<size_t> Read(std::span<char> p) override {
    // The failure is tested before each piece, so it shows at the first piece boundary at or after
    // failAt_. With pieces of 3, both 7 and 9 let nine bytes through.
    if (fail_.size() && pos_ >= failAt_) return base::Error::New(fail_);
    // Once the data is used up the third value is 0, and the returned 0 tells the client that the
    // source has ended.
    size_t n = std::min({p.size(), piece_, data_.size() - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // An empty text leaves the failure switched off.
  void FailAt(size_t at, std::string text) {
    failAt_ = at;
    fail_ = std::move(text);
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  size_t failAt_ = 0;
  std::string fail_;
};

TEST(HttpClientTest, StatusHeadersAndBody) {
  ScriptedServer srv([](Conn& c) {
    HttpRequest req;
    if (!c.ReadRequest(req)) return;
    // The reason phrase on the wire is not ours to repeat.
    c.Respond(404, "Nothing Here Mate", "gone", {{"X-Thing", "1"}});
  });
  auto r = Get(srv.URL() + "/a/b");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->StatusCode(), 404);
  EXPECT_EQ((*r)->Status(), "404 Not Found");
  EXPECT_EQ((*r)->Header("x-thing").value_or(""), "1");
  // The four bytes of "gone", as declared by the server.
  EXPECT_EQ((*r)->ContentLength(), 4);
  EXPECT_EQ(Body(**r), "gone");
}

TEST(HttpClientTest, RequestCarriesHeadersRangeAndNoExpect) {
  // Filled by the server script before it responds and read here only after the answer has
  // arrived.
  HttpRequest seen;
  ScriptedServer srv([&](Conn& c) {
    if (!c.ReadRequest(seen)) return;
    c.Respond(206, "Partial Content", "56789");
  });
  Request req;
  req.headers = {{"Authorization", "Bearer tok"}};
  // Both ends are inclusive, so 5 to 9 asks for five bytes, the length of the answer "56789".
  req.range = ByteRange{5, 9};
  auto r = Get(srv.URL() + "/f", req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Body(**r), "56789");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/f");
  EXPECT_EQ(seen.Header("Range"), "bytes=5-9");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(seen.HasHeader("Expect"));
}

TEST(HttpClientTest, HeaderWithLineBreakIsRefused) {
  ScriptedServer srv([](Conn&) {});
  Request req;
  req.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto r = Get(srv.URL() + "/", req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::Invalid);
  // The header is refused while the transfer is being set up, before curl could open a connection.
  EXPECT_EQ(srv.Accepted(), 0);
}

TEST(HttpClientTest, StreamedBodyOfExactLength) {
  std::string data(300000, '\0');
  // The values repeat every 256 bytes, and 1000 is not a multiple of that, so a lost or swapped
  // piece would change the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  HttpRequest seen;
  ScriptedServer srv([&](Conn& c) {
    if (!c.ReadRequest(seen)) return;
    c.Respond(200, "OK", "");
  });
  Request req;
  req.method = "POST";
  // Pieces of 1000 bytes make the client come back to the source at least 300 times, so the
  // counting across calls is tested too.
  req.body = std::make_shared<PieceSource>(data, 1000);
  req.contentLength = static_cast<int64_t>(data.size());
  auto r = Get(srv.URL() + "/up", req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->StatusCode(), 200);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Header("Content-Length"), std::to_string(data.size()));
  // The length is known in advance, so the body goes with Content-Length and not in chunks.
  EXPECT_FALSE(seen.HasHeader("Transfer-Encoding"));
  EXPECT_TRUE(seen.body == data);
}

TEST(HttpClientTest, BodySourceOfWrongLengthOrFailing) {
  ScriptedServer srv([](Conn& c) {
    HttpRequest req;
    c.ReadHead(req);
    c.ReadBody(1 << 20, [](std::string_view) {});  // reads until the client gives up
  });
  struct Case {
    std::string data;
    int64_t declared;
    std::string fail;
    std::string want;
  };
  // Set once the client has the answer's head: a reset must come after it
  // to be one in the body.
  std::atomic<bool> headRead{false};
  // With pieces of 3, the first source gives 3 and 2 bytes and then 0. The second gives 3, 3, 3
  // and 1, and the probe finds an eleventh byte. The third gives 3 and 3 and then fails at
  // position 6, with its text passed on unchanged.
  const Case cases[] = {
      {"12345", 10, "", "http: ContentLength=10 with Body length 5"},
      {"12345678901", 10, "", "http: ContentLength=10 with Body length 11"},
      {"1234567890", 10, "read /x: input/output error", "read /x: input/output error"},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<PieceSource>(c.data, 3);
    if (!c.fail.empty()) src->FailAt(6, c.fail);
    Request req;
    req.method = "POST";
    req.body = src;
    req.contentLength = c.declared;
    auto r = Get(srv.URL() + "/up", req);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(HttpClientTest, InvalidHostNeverResolves) {
  // Answered before a Transfer is even made, so the test gives the same result on a machine
  // without a network.
  auto r = Get("http://x.invalid/listgroups/ann@example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "Get \"http://x.invalid/listgroups/ann@example.com\": dial tcp: lookup x.invalid: no "
            "such host");
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::Transport);
  EXPECT_TRUE(IsConnectionError(r.error()));
}

// The port in the zeroed address is 0, which makes the kernel pick an unused one. The socket is
// closed again, so nothing listens there when the client dials.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Goes in as the size of the buffer and comes back as the size of the address.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpClientTest, RefusedConnection) {
  int port = FreePort();
  auto r = Get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"http://127.0.0.1:" + std::to_string(port) +
                                  "/x\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                  ": connect: connection refused");
  // A refusal is not counted as a connection error, although the unresolved name in the test above
  // is.
  EXPECT_FALSE(IsConnectionError(r.error()));
}

// The faults that must come out with their exact words.
TEST(HttpClientTest, WireFaultTexts) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> script;
    bool failsInDo;  // else the body read fails
    std::string want;
  };
  // Set once the client has the answer's head: a reset must come after it
  // to be one in the body.
  std::atomic<bool> headRead{false};
  const Case cases[] = {
      {"reset before the answer",
       [](Conn& c) {
         HttpRequest r;
         c.ReadRequest(r);
         c.Reset();
       },
       true, "read: connection reset by peer"},
      {"reset in the body",
       [&headRead](Conn& c) {
         HttpRequest r;
         c.ReadRequest(r);
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         // A limit on the wait, so the script still ends if the client never gets the headers.
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (!headRead && std::chrono::steady_clock::now() < end)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         c.Reset();
       },
       false, "read: connection reset by peer"},
      {"close in the body",
       [](Conn& c) {
         HttpRequest r;
         c.ReadRequest(r);
         // Declares 100 bytes and sends 10, so the headers succeed and the fault appears in the
         // body read.
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         c.Close();
       },
       false, "unexpected EOF"},
      {"close in a chunked body",
       [](Conn& c) {
         HttpRequest r;
         c.ReadRequest(r);
         // The size "a" is hexadecimal for 10, so this chunk is whole; what is missing is the
         // zero-size chunk that ends the body.
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n");
         c.Close();
       },
       false, "unexpected EOF"},
      {"close in the headers",
       [](Conn& c) {
         HttpRequest r;
         c.ReadRequest(r);
         // The header block never reaches its blank line, so the client has no answer to return
         // and the call itself fails.
         c.Write("HTTP/1.1 200 OK\r\nContent-Le");
         c.Close();
       },
       true, "unexpected EOF"},
      {"close before any answer",
       [](Conn& c) {
         HttpRequest r;
         c.ReadRequest(r);
         c.Close();
       },
       true, ": EOF"},
  };
  for (const auto& c : cases) {
    headRead = false;
    ScriptedServer srv(c.script);
    auto r = Get(srv.URL() + "/x");
    base::Error err;
    if (r.ok()) {
      // Set before the assertion, which may leave the function, so the script waiting for it is
      // let go either way.
      headRead = true;
      ASSERT_FALSE(c.failsInDo) << c.name << ": status " << (*r)->StatusCode();
      auto all = ReadAll(**r, 1 << 20);
      ASSERT_FALSE(all.ok()) << c.name;
      err = all.error();
    } else {
      ASSERT_TRUE(c.failsInDo) << c.name << ": " << r.error().Text();
      err = r.error();
    }
    // Only a part of the text is compared, because the front holds ports that differ from run to
    // run.
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(err.Kind(), base::ErrorKind::Transport) << c.name;
    EXPECT_TRUE(IsConnectionError(err)) << c.name << ": " << err.Text();
  }
}

TEST(HttpClientTest, StatusClassesComeBackAsStatuses) {
  // Error statuses must not turn into errors of the call: Do succeeds for each of these and the
  // caller looks at the code.
  for (int code : {200, 201, 204, 301, 400, 401, 404, 416, 429, 500, 502, 503}) {
    ScriptedServer srv([code](Conn& c) {
      HttpRequest r;
      c.ReadRequest(r);
      c.Respond(code, "whatever", "");
    });
    auto r = Get(srv.URL() + "/");
    ASSERT_TRUE(r.ok()) << code << ": " << r.error().Text();
    EXPECT_EQ((*r)->StatusCode(), code);
  }
}

TEST(HttpClientTest, TimeLimitGivesIOTimeout) {
  // Time moves only when the test moves it, so the limit of 60 seconds runs out without waiting
  // for it.
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  std::atomic<bool> release{false};
  // Set once the request has arrived: the client has connected and sent it,
  // so the time limit finds it reading, not dialling (an accepted connection
  // alone may not have been seen as connected by the client yet).
  std::atomic<bool> requested{false};
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    requested = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::thread advancer([&] {
    // The clock may move only once the request's timer is registered; advanced earlier, the timer
    // would start from the later time and never fire.
    ASSERT_TRUE(clock.WaitForPending(1));
    while (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.Advance(base::seconds(60));
  });
  Request req;
  req.url = srv.URL() + "/slow";
  req.timeout = base::seconds(60);
  auto r = Do(ctx, req);
  advancer.join();
  // Lets the script return; until then it holds the connection open without an answer.
  release = true;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  // Having the addresses in the text shows that the limit struck an open connection and not the
  // dialling.
  EXPECT_NE(r.error().Text().find("read tcp 127.0.0.1:"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(IsConnectionError(r.error()));
}

TEST(HttpClientTest, CancelFromAnotherThread) {
  std::atomic<bool> release{false};
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (srv.Accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Gives the client time to be waiting in its poll. The result does not depend on it, since the
    // cancel stays set until it is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Request req;
  req.url = srv.URL() + "/held";
  // The server holds the reply until `release`: only the cancel ends the call.
  auto r = Do(ctx, req);
  canceller.join();
  release = true;
  ASSERT_FALSE(r.ok());
  // The cause must still be recognisable beneath the method and URL put in front of it.
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_EQ(r.error().Text(), "Get \"" + srv.URL() + "/held\": context canceled");
  EXPECT_FALSE(IsConnectionError(r.error()));
}

TEST(HttpClientTest, AlreadyCancelledContextSendsNothing) {
  ScriptedServer srv([](Conn&) {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Request req;
  req.url = srv.URL() + "/";
  auto r = Do(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  // Leaves a stray connection time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv.Accepted(), 0);
}

TEST(HttpClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  std::atomic<bool> release{false};
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    // Ten of 100 bytes arrive, so the reader gets those and then blocks in its next Read while the
    // script holds the connection.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto r = Get(srv.URL() + "/x");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::shared_ptr<Response> resp = *r;
  std::atomic<bool> readEnded{false};
  base::Error readErr;
  std::thread reader([&] {
    char buf[64];
    while (true) {
      auto n = resp->Read(buf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) break;
    }
    readEnded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Shows that the reader is really still inside the loop, so it is Close that ends it.
  EXPECT_FALSE(readEnded);
  ASSERT_TRUE(resp->Close().ok());
  // After the join readErr can be read without a lock, since the only thread writing it has ended.
  reader.join();
  release = true;
  EXPECT_EQ(readErr.Text(), "http: read on closed response body");
}

TEST(HttpClientTest, ByteCountHookSeesEveryBodyByte) {
  std::string body(200000, 'x');
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    c.Respond(200, "OK", body);
  });
  std::atomic<int64_t> counted{0};
  Request req;
  // Called while the transfer is being driven, possibly before Do returns, so the counter must
  // already exist when the request is sent.
  req.onBytes = [&](int64_t n) { counted += n; };
  auto r = Get(srv.URL() + "/", req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(**r).size(), body.size());
  // The sizes of the pieces must add up to the whole body, whatever pieces curl delivers it in.
  EXPECT_EQ(counted.load(), static_cast<int64_t>(body.size()));
}

TEST(HttpClientTest, RedirectIsNotFollowed) {
  ScriptedServer other([](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    c.Respond(200, "OK", "stolen");
  });
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    c.Respond(302, "Found", "", {{"Location", other.URL() + "/steal"}});
  });
  Request req;
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = Get(srv.URL() + "/x", req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->StatusCode(), 302);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second server must not see a connection at all, for the bearer header would travel with
  // it.
  EXPECT_EQ(other.Accepted(), 0);
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Remembers the old value, or that there was none, so the destructor can restore or unset it.
  // Only the pointer to the name is kept; the callers pass string literals, which live long
  // enough.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, LoopbackIgnoresTheProxyOthersUseIt) {
  HttpRequest atProxy;
  ScriptedServer proxy([&](Conn& c) {
    if (!c.ReadRequest(atProxy)) return;
    c.Respond(200, "OK", "via proxy");
  });
  ScriptedServer srv([](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    c.Respond(200, "OK", "direct");
  });
  // Lower case on purpose: curl ignores an upper-case HTTP_PROXY for plain http addresses.
  ScopedEnv p1("http_proxy", proxy.URL());
  ScopedEnv p2("HTTPS_PROXY", proxy.URL());
  // Cleared so that an exemption list from the user's environment cannot keep requests away from
  // the proxy.
  ScopedEnv p3("no_proxy", "");
  auto r = Get(srv.URL() + "/x");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Body(**r), "direct");
  EXPECT_EQ(proxy.Accepted(), 0);
  // A name that is not loopback keeps the user's proxy.
  auto viaProxy = Get("http://files.service.test/x");
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().Text();
  EXPECT_EQ(Body(**viaProxy), "via proxy");
  // A client talking to a proxy puts the whole address in the request line, which also proves that
  // this request went through it. Names under ".test" are reserved, so a direct attempt would not
  // resolve.
  EXPECT_EQ(atProxy.target, "http://files.service.test/x");
}

TEST(HttpClientTest, ShownURLHidesASecretPath) {
  auto r = [] {
    Request req;
    req.url = "http://x.invalid/api/v1/users/verifylong/hunter2";
    req.shownURL = "http://x.invalid/api/v1/users/verifylong";
    return Do(base::Context::Background(), req);
  }();
  ASSERT_FALSE(r.ok());
  // The host under ".invalid" makes the call fail without a network, and the error must be built
  // from the shown address alone.
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
}

TEST(HttpClientTest, ManyRequestsAtOnce) {
  ScriptedServer srv([](Conn& c) {
    HttpRequest r;
    while (c.ReadRequest(r)) c.Respond(200, "OK", r.target);
  });
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      auto r = Get(srv.URL() + "/n" + std::to_string(i));
      // Each thread asks for a path of its own and the server echoes it, so an answer handed to
      // the wrong request would not be counted.
      if (r.ok() && Body(**r) == "/n" + std::to_string(i)) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 16);
}

TEST(PathSegmentEscapeTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"p w+%", "p%20w%2B%25"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"", ""},
      {"\xc3\xa9", "%C3%A9"},
  };
  // The last row is one letter of two UTF-8 bytes, and each byte is escaped by itself. The rows of
  // dots alone are escaped although a dot inside a name is kept.
  for (auto [in, want] : cases) EXPECT_EQ(PathSegmentEscape(in), want) << in;
}

TEST(IsLoopbackHostTest, Table) {
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  // Begins like a loopback address, but its fifth part "example" is longer than three characters.
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1.example.com"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("files.example"));
}

// A TLS peer: openssl s_server with a certificate of a CA made for the test.
class TlsServer {
 public:
  // Makes a certificate, starts openssl on it and waits until its port is known. When a step fails
  // the constructor just returns or carries on with port_ at 0, which the test checks before using
  // the server.
  explicit TlsServer(const std::string& dir) {
    cert_ = dir + "/cert.pem";
    std::string key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-days 1 -keyout " +
        key + " -out " + cert_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's output goes into the pipe, since the port it was given can be learned only from
    // there.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Port 0 lets the kernel choose, so parallel test runs do not collide.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert_,     "-key",     key,       "-www"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must therefore stay unchanged until the
    // process is spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // The parent then closes its own copy of the write end; otherwise a child that died early
    // would leave the read below without an end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char c;
    // "ACCEPT 127.0.0.1:PORT" once it listens; give up after a few seconds.
    pollfd pf{out[0], POLLIN, 0};
    // Reads byte by byte up to the end of the line. The 5000 ms apply to each wait, not to the
    // whole loop.
    while (text.find('\n') == std::string::npos && ::poll(&pf, 1, 5000) == 1 &&
           ::read(out[0], &c, 1) == 1) {
      text += c;
      // Other lines that openssl prints first are thrown away so that the loop goes on to the next
      // one.
      if (text.ends_with("\n") && !text.starts_with("ACCEPT")) text.clear();
    }
    ::close(out[0]);
    size_t colon = text.rfind(':');
    if (text.starts_with("ACCEPT") && colon != std::string::npos)
      port_ = std::atoi(text.c_str() + colon + 1);
  }
  ~TlsServer() {
    // The test for a positive pid matters, since kill with 0 would signal the test's whole process
    // group. The wait collects the ended child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string cert_;
};

TEST(HttpClientTest, TlsIsVerifiedAndATestCAIsAccepted) {
  char tmpl[] = "/tmp/tw-tls-XXXXXX";
  // Replaces the X characters in the array itself, so `tmpl` holds the real path from here on.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  TlsServer tls(tmpl);
  ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
  const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/";
  {
    // An empty value counts as unset, so the default authorities apply and the certificate made a
    // moment ago is unknown to them.
    ScopedEnv ca("TIDEWELL_SERVICE_CA", "");
    auto r = Get(url);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("tls: failed to verify certificate"), std::string::npos)
        << r.error().Text();
    EXPECT_FALSE(IsConnectionError(r.error()));
  }
  {
    // The certificate is signed by itself, so the same file can serve as the authority that
    // vouches for it.
    ScopedEnv ca("TIDEWELL_SERVICE_CA", tls.cert());
    auto r = Get(url);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->StatusCode(), 200);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace mervox::network
