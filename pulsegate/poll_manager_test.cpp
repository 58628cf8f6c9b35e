// The poll manager's own rules, against real processes and a real loopback
// HTTP server written here: construction, the reply-stamp check, the ping
// timer on an injected clock, the headers and answers of a post, the one
// re-send of a request whose stamp was refused, and the key taken only from
// the first block of each run. The runs against the real agent are in
// tests/e2e/agent_link_test.cpp.
#include "pulsegate/poll_manager.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/base64.hpp"
#include "sealwright/errors.hpp"

#ifndef KORVEL_TEST_CHILD
#error "KORVEL_TEST_CHILD must name the helper program"
#endif

namespace pulsegate {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that records each request and answers from a
// script (status, body), one connection per request.
class ScriptedServer {
 public:
  struct Request {
    // Holds the request line and headers without the closing blank line, so the last header has no
    // line end after it.
    std::string head;
    std::string body;
  };
  // The port in the zeroed address stays 0, so the kernel picks a free one and getsockname reads
  // it back. The socket listens before the constructor returns, so a client may connect at once,
  // even before Serve reaches accept4.
  explicit ScriptedServer(std::vector<std::pair<int, std::string>> answers)
      : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body and not in the initialiser list: thread_ is declared before mu_ and
    // requests_, which Serve uses and which must exist by then.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a Serve blocked in accept4, which then fails and ends the loop. Without it
  // the join could wait for ever, as closing a descriptor does not reliably wake another thread
  // blocked on it.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Gives a copy, so the caller can read it without the lock. Serve stores a request before it
  // writes the answer, so a request whose answer has reached the client is in the list.
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    // i counts connections and picks the scripted answer, which works as one request per
    // connection because each connection is closed after its answer.
    for (size_t i = 0;; ++i) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // headEnd stays npos until the blank line has arrived; want is the body length the head
      // announces, 0 when it announces none.
      size_t headEnd = std::string::npos, want = 0;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // Searches the whole text gathered so far, so a blank line cut in two by a read is still
        // found. Once headEnd is set the first test fails and the head is not parsed again.
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
          std::string lower;
          // Header names are case-insensitive in HTTP, so the search runs on a lower-case copy.
          // The 15 added below is the length of "content-length:", and stoul skips the space after
          // it.
          for (char ch : in.substr(0, headEnd)) lower += static_cast<char>(std::tolower(ch));
          size_t at = lower.find("content-length:");
          want = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        }
        // The 4 is the blank line's "\r\n\r\n". With a head of 120 bytes and a body of 35, reading
        // stops at 159 bytes; waiting for the end of the stream instead would hang, since the
        // client keeps its side open for the answer.
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back({in.substr(0, headEnd), in.substr(headEnd + 4)});
      }
      // Requests beyond the end of the script get a 500 with an empty body, so an unexpected extra
      // post fails visibly and does not block.
      auto [status, body] = i < answers_.size() ? answers_[i] : std::pair{500, std::string()};
      std::string out = "HTTP/1.1 " + std::to_string(status) +
                        " X\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  // Not changed after construction, so Serve reads it without the lock.
  std::vector<std::pair<int, std::string>> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the server thread fills while the test thread may read it.
  std::mutex mu_;
  std::vector<Request> requests_;
};

std::string Header(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(PollManager, Construction) {
  std::shared_ptr<sealwright::KeyExchangeStore> made;
  // The maker keeps a second pointer to the store it returns, so the test can check that the
  // manager uses that very store and takes its bearer token from it.
  PollManager pm([&] {
    made = KeyExchange_Curve25519_SHA256_HKDF_AESGCM();
    return made;
  });
  EXPECT_EQ(pm.kes(), made);
  EXPECT_EQ(pm.bearerToken(), made->LocalPublicKey());
  // An X25519 public key has 32 bytes, which base64 writes as 11 groups of 4 characters, padding
  // included: 44.
  EXPECT_EQ(pm.bearerToken().size(), 44u);
  EXPECT_FALSE(pm.hasTimer());
  EXPECT_EQ(pm.pingCount(), 0);
  EXPECT_TRUE(pm.kes()->ExternalPublicKey().error().Is(sealwright::ErrPublicKeyNotSet()));
  // Each maker call makes a new pair; the other digests too.
  EXPECT_NE(KeyExchange_Curve25519_SHA256_HKDF_AESGCM()->LocalPublicKey(), made->LocalPublicKey());
  EXPECT_EQ(KeyExchange_Curve25519_SHA384_HKDF_AESGCM()->hashFunction(),
            sealwright::HashFunction::sha384);
  EXPECT_EQ(KeyExchange_Curve25519_SHA512_HKDF_AESGCM()->hashFunction(),
            sealwright::HashFunction::sha512);
  EXPECT_EQ(pm.objectAsString(TypeIDAndData{"ping", "", "[]"}.ToJSON()).value_or(""),
            R"({"Type":"ping","ID":"","Data":"[]"})");
  EXPECT_FALSE(pm.systemArchitecture().empty());
}

// Walks through both edges of the reply window on a clock that moves only when the test advances
// it, so ages are exact to the millisecond. The order matters: each accepted stamp raises the bar
// for those after it.
TEST(PollManager, ReplyStampsMustBeNewAndFresh) {
  base::ManualClock clock(base::Time::FromUnixMilli(5000));
  PollManagerOptions o;
  o.clock = &clock;
  PollManager pm(KeyExchange_Curve25519_SHA256_HKDF_AESGCM, o);
  // The creation time is the starting value of the newest accepted stamp, which is why the first
  // reply must be newer than the manager.
  EXPECT_EQ(pm.timestamp(), 5000);
  clock.Advance(base::milliseconds(20));  // 5020
  auto ad = [](const std::string& s) { return base::Base64Encode(s); };
  EXPECT_FALSE(pm.authTimestamp(ad("5009"))) << "11 ms old";
  EXPECT_FALSE(pm.authTimestamp(ad("5021"))) << "from the future";
  EXPECT_FALSE(pm.authTimestamp(ad("5000"))) << "not newer than the creation";
  EXPECT_FALSE(pm.authTimestamp("not base64")) << "not a stamp";
  EXPECT_FALSE(pm.authTimestamp(ad("50x0")));
  EXPECT_TRUE(pm.authTimestamp(ad("5010"))) << "10 ms old";
  EXPECT_EQ(pm.timestamp(), 5010);
  // At 5020 this stamp is still 10 ms old and so within the window; it is refused because it
  // equals the newest accepted one.
  EXPECT_FALSE(pm.authTimestamp(ad("5010"))) << "repeated";
  EXPECT_TRUE(pm.authTimestamp(ad("5020"))) << "0 ms old";
  EXPECT_EQ(pm.timestamp(), 5020);
  // Request stamps: strictly increasing on the clock, waiting out the millisecond.
  EXPECT_EQ(pm.keyExchangeCurrentTimestampData(), "5020");
  std::string next;
  // The stamp 5020 is already given and the clock stands still, so the next call blocks until the
  // time changes. It needs its own thread, or the test could not reach the Advance that frees it.
  std::thread t([&] { next = pm.keyExchangeCurrentTimestampData(); });
  // Makes sure the call is already waiting on the clock. If the clock moved first, the call would
  // get 5021 at once and the wait would go untested.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::milliseconds(1));
  t.join();
  EXPECT_EQ(next, "5021");
}

// With a limit of 10 s the timer ticks every 2 s, each silent tick adds one to the count, and the
// fifth calls the timeout and sets the count back to 0.
TEST(PollManager, PingTimerOnItsOwnThread) {
  base::ManualClock clock;
  PollManagerOptions o;
  o.clock = &clock;
  o.process.clock = &clock;
  PollManager pm(KeyExchange_Curve25519_SHA256_HKDF_AESGCM, o);
  // Atomic because the callback runs on the timer's thread while the test reads it here.
  std::atomic<int> timeouts{0};
  // No executable and no retry: the loop ends at once, the timer stays.
  pm.subscribeWithBinary(
      std::nullopt, false, true, 10.0, [&] { ++timeouts; }, nullptr, nullptr);
  ASSERT_TRUE(pm.hasTimer());
  // Waits until the timer sleeps on the clock before moving it by one period; an Advance made
  // earlier could be missed by a timer that has not begun its wait.
  auto tick = [&] {
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(base::seconds(2));
  };
  for (int i = 1; i <= 4; ++i) tick();
  // The timer waiting again means it has finished the fourth tick, so the count can be read
  // without a race. The same wait stands before the later checks.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(pm.pingCount(), 4);
  EXPECT_EQ(timeouts, 0);
  tick();  // the fifth silent tick: 10 s
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(pm.pingCount(), 0);
  tick();
  tick();
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(pm.pingCount(), 2);
  pm.pong();
  EXPECT_EQ(pm.pingCount(), 0);
  // Without the pong these four ticks would bring the count from 2 past 5 and cause a second
  // timeout.
  for (int i = 0; i < 4; ++i) tick();
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(timeouts, 1) << "pong started the count again";
}

// The four scripted answers meet the four posts in order, so reqs[0] to reqs[3] below belong to a,
// b, the 403 and the 500.
TEST(PollManager, PostsHeadersAndAnswers) {
  ScriptedServer server({{200, "answer"}, {200, ""}, {403, "id error\n"}, {500, ""}});
  PollManager pm;
  const OrderedJson value = TypeIDAndData{"ping", "", "[]"}.ToJSON();
  auto a = pm.publishLocal(value, server.port(), "/request", "tok");
  EXPECT_EQ(a.value_or("?"), "answer");
  // The fallback "?" tells a failed post from a successful one with an empty body.
  auto b = pm.publishLocal(value, server.port(), "/request", "");
  EXPECT_EQ(b.value_or("?"), "") << "a 200 with an empty body gives empty bytes";
  EXPECT_TRUE(
      pm.publishLocal(value, server.port(), "/request", "tok").error().Is(ErrPublishFailure()));
  EXPECT_TRUE(
      pm.publishWithURL(value, "http://127.0.0.1:" + std::to_string(server.port()) + "/x", "t")
          .error()
          .Is(ErrPublishFailure()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /request HTTP/1.1\r\n")) << reqs[0].head;
  EXPECT_EQ(Header(reqs[0].head, "Authorization"), "Bearer tok");
  EXPECT_EQ(Header(reqs[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(Header(reqs[0].head, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].body, R"({"Type":"ping","ID":"","Data":"[]"})");
  EXPECT_EQ(Header(reqs[1].head, "Authorization"), "<none>") << "an empty token sends no header";
  EXPECT_TRUE(reqs[3].head.starts_with("POST /x "));
}

TEST(PollManager, OnlyLoopbackURLs) {
  PollManager pm;
  const OrderedJson v = OrderedJson::object();
  for (const char* url : {"http://localhost:8123/request", "https://127.0.0.1:8123/request",
                          "http://10.0.0.1:8123/request", "http://user@127.0.0.1:8123/request",
                          "file:///etc/passwd", "http://127.0.0.1.example:80/", "not a url"}) {
    EXPECT_TRUE(pm.publishWithURL(v, url, "t").error().Is(ErrURLError())) << url;
  }
  // Ports must lie in 1 to 65535, and a path must begin with a slash and hold no blank.
  for (auto [port, path] : {std::pair{0, "/request"}, std::pair{70000, "/request"},
                            std::pair{8123, "request"}, std::pair{8123, "/a b"}}) {
    EXPECT_TRUE(pm.publishLocal(v, port, path, "t").error().Is(ErrURLError())) << port << path;
  }
  // Nobody listens: the transport's error.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel picked this port as free, and the socket never listened on it and is closed next,
  // so a connection to it is refused.
  const int closed = ntohs(a.sin_port);
  ::close(fd);
  auto err = pm.publishLocal(v, closed, "/request", "t").error();
  EXPECT_TRUE(err.IsKind(base::ErrorKind::Transport)) << err.Text();
  EXPECT_EQ(err.Text(),
            "Post \"http://127.0.0.1:" + std::to_string(closed) + "/request\": connection refused");
}

// A post that gets no answer ends at its time limit with "timeout", and the
// connection is closed, so the agent learns that nobody waits any more.
TEST(PollManager, APostEndsAtItsTimeLimitAndClosesItsConnection) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Asserted, because without a listening socket the post would fail with a different error than
  // the timeout tested here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::atomic<bool> sawRequest{false};
  std::atomic<bool> sawClose{false};
  std::thread holder([&] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Reads the request and never answers; a read of 0 bytes is the close.
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        // A read of 0 is an orderly close by the client; a negative result, such as a reset,
        // leaves sawClose false and fails the test.
        sawClose = n == 0;
        break;
      }
      sawRequest = true;
    }
    ::close(c);
  });
  PollManager pm;
  // The holder reads but does not answer, so the 300 ms limit is what ends this call.
  auto r = pm.Post("http://127.0.0.1:" + std::to_string(port) + "/request", "{}", "t",
                   std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::Transport)) << r.error().Text();
  EXPECT_EQ(r.error().Text(),
            "Post \"http://127.0.0.1:" + std::to_string(port) + "/request\": timeout");
  holder.join();  // ends once the client has gone
  EXPECT_TRUE(sawRequest.load());
  EXPECT_TRUE(sawClose.load());
  ::close(fd);
}

// A refused stamp is sealed again with a newer stamp and sent once more;
// a second refusal, or any other failure, is not repeated.
TEST(PollManager, OneResendOfARefusedStamp) {
  // One agent store serves all cases. Each case makes a new manager with a new key pair, so the
  // keys are exchanged afresh in the loop.
  auto agent = sealwright::KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store("");
  ASSERT_TRUE(agent.ok());
  const std::string stale = "additional data authentication error\n";
  struct Case {
    // In the "decrypt error" case the 200 that follows is bait: a wrong resend would turn the
    // failure into a success and raise the request count to 2.
    std::vector<std::pair<int, std::string>> answers;
    size_t wantRequests;
    bool wantOk;
    std::string wantReply = {};  // the failure's answer text
  };
  for (const Case& c :
       {Case{{{400, stale}, {200, "ok"}}, 2, true},
        Case{{{400, stale}, {400, stale}}, 2, false, "additional data authentication error"},
        Case{{{400, "decrypt error\n"}, {200, "ok"}}, 1, false, "decrypt error"},
        Case{{{403, "id error\n"}}, 1, false, "id error"}, Case{{{400, ""}}, 1, false, ""}}) {
    ScriptedServer server(c.answers);
    PollManager pm;
    // The setter returns an error that converts to true when set, so ASSERT_FALSE means success.
    // Both directions are needed: the manager seals for the agent's key, and the agent opens with
    // the manager's.
    ASSERT_FALSE(pm.kes()->setExternalPublicKey((*agent)->LocalPublicKey()));
    ASSERT_FALSE((*agent)->setExternalPublicKey(pm.bearerToken()));
    auto r = pm.publishSealed(TypeIDAndData{"getGroups", "", ""}.ToJSON(), server.port());
    EXPECT_EQ(r.ok(), c.wantOk);
    if (!c.wantOk) {
      EXPECT_TRUE(r.error().Is(ErrPublishFailure()));
      // The text stays the fixed one; the agent's answer comes with it.
      EXPECT_EQ(r.error().Text(), "publishFailure");
      EXPECT_EQ(PublishFailureReply(r.error()), c.wantReply);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.wantRequests);
    std::vector<int64_t> stamps;
    for (const auto& q : reqs) {
      EXPECT_EQ(Header(q.head, "Authorization"), "Bearer " + pm.bearerToken());
      auto env = sealwright::KeyExchangeAEADStore::FromJSON(q.body);
      ASSERT_TRUE(env.ok());
      // Opening each recorded body with the agent's store shows that a resend carries the same
      // record, properly sealed under its new stamp.
      EXPECT_EQ((*agent)->decryptAEADStore(*env).value_or(""),
                R"({"Type":"getGroups","ID":"","Data":""})");
      stamps.push_back(sealwright::KeyExchangeTimestamp(env->additionalData).value_or(0));
    }
    if (stamps.size() == 2) {
      EXPECT_GT(stamps[1], stamps[0]) << "the resend has a newer stamp";
    }
  }
  // Without the agent's key nothing is sent.
  ScriptedServer server({{200, ""}});
  // Sealing needs the peer's key, so publishSealed fails before it connects and the server records
  // nothing.
  PollManager lone;
  EXPECT_TRUE(lone.publishSealed(TypeIDAndData{"ping", "", "[]"}.ToJSON(), server.port())
                  .error()
                  .Is(sealwright::ErrPublicKeyNotSet()));
  EXPECT_TRUE(server.requests().empty());
}

// Each "\\n" is a backslash and an n, two characters and not a line end, as the text goes to the
// helper program as an argument.
std::string Block(const std::string& key) {
  return "-----BEGIN PUBLIC KEY-----\\n" + key + "\\n-----END PUBLIC KEY-----\\n\\n";
}

// A stand-in agent that prints two blocks: only the first one counts.
TEST(PollManager, TheKeyComesFromTheFirstBlockOfARun) {
  auto first = KeyExchange_Curve25519_SHA256_HKDF_AESGCM()->LocalPublicKey();
  auto second = KeyExchange_Curve25519_SHA256_HKDF_AESGCM()->LocalPublicKey();
  PollManager pm;
  pm.processManager().addArgument("print");
  pm.processManager().addArgument("auth token:\\n" + Block(first));
  pm.processManager().addArgument("sleep");
  pm.processManager().addArgument("30");
  pm.processManager().addArgument("print");
  pm.processManager().addArgument("server groups: " + Block(second));
  // The output callback runs on the process manager's threads, hence the lock. After
  // subscribeWithBinary has returned, the run is over and the chunks are read without it.
  std::mutex mu;
  std::vector<std::string> chunks;
  int exits = 0;
  pm.subscribeWithBinary(
      KORVEL_TEST_CHILD, false, true, 0, nullptr,
      [&](const std::string& c) {
        std::lock_guard l(mu);
        chunks.push_back(c);
      },
      [&](const base::Error& e) {
        EXPECT_FALSE(e);
        ++exits;
      });
  EXPECT_EQ(exits, 1);
  // Joined before the search, since a chunk may end anywhere, even inside the key.
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_NE(all.find(second), std::string::npos) << "every chunk is handed on";
  EXPECT_EQ(pm.kes()->ExternalPublicKey().value_or(""), first);
}

// Prints a well-formed block with the watcher off. At least one chunk must arrive, which shows
// that the key is missing because nobody looked for it and not because there was no output.
TEST(PollManager, WithoutTheWatcherNoKeyIsSet) {
  auto key = KeyExchange_Curve25519_SHA256_HKDF_AESGCM()->LocalPublicKey();
  PollManager pm;
  pm.processManager().addArgument("print");
  pm.processManager().addArgument(Block(key));
  int chunks = 0;
  pm.subscribeWithBinary(
      KORVEL_TEST_CHILD, false, false, 0, nullptr, [&](const std::string&) { ++chunks; }, nullptr);
  EXPECT_GE(chunks, 1);
  EXPECT_TRUE(pm.kes()->ExternalPublicKey().error().Is(sealwright::ErrPublicKeyNotSet()));
}

// A block whose key the store refuses ends the run (the stand-in would wait
// for a signal for ever) and leaves no key.
TEST(PollManager, ARefusedKeyEndsTheRun) {
  PollManager pm;
  pm.processManager().addArgument("print");
  // The key text has 8 characters where an X25519 key takes 44, so the block is found but the
  // store refuses the key.
  pm.processManager().addArgument(Block("c2hvcnQ="));
  pm.processManager().addArgument("pause");
  int exits = 0;
  // With retry off the call returns after this one run; with it on, a new run would print the same
  // refused block again.
  pm.subscribeWithBinary(KORVEL_TEST_CHILD, false, true, 0, nullptr, nullptr,
                         [&](const base::Error&) { ++exits; });
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(pm.kes()->ExternalPublicKey().error().Is(sealwright::ErrPublicKeyNotSet()));
}

}  // namespace
}  // namespace pulsegate
