/*
 * Checks AgentClient's key learning, sealing, opening and posting without a real agent. MakePair
 * joins a client to an in-process agent key store, so each side can open what the other seals. The
 * HTTP tests post to a TinyServer, whose own thread records each request and then sends a canned
 * reply or holds the connection. A test sets the reply or the hold before it sends, then compares
 * the recorded heads and bodies with what the client should have produced.
 */
#include "tests/support/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "tests/support/child.hpp"

namespace testsupport {
namespace {

namespace kx = mervox::keyexchange;

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that records what
// it got and answers with a canned reply, or holds the request until the
// client hangs up.
class TinyServer {
 public:
  struct Seen {
    std::string peer;
    std::string head;  // request line and headers
    std::string body;
  };

  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // The socket listens before the constructor returns, so a test can connect at once: the backlog
  // keeps the connection until Serve accepts it. The thread starts last because it uses fd_.
  TinyServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve sees stop_ within one 50 ms poll, in the accept loop or while holding a request. The
  // join comes before close, so the thread cannot poll or accept on a descriptor number that is
  // already closed.
  ~TinyServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void Reply(std::string r) {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = std::move(r);
  }
  void Hold(bool h) { hold_ = h; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  bool holdEndedByClient() const { return clientLeft_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The time-out is what lets the loop look at stop_ again when no client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::string data;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      // Reads until the blank line and then the whole body are in. With the head ending at offset
      // 100 and a body of {}, want is 2 and reading stops at 106 bytes. A client that closes early
      // ends the loop too, and what came is still recorded.
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos &&
            (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          // Only the head is searched, so the same words in a body do not count. The 15 skipped
          // characters are the header name with its colon; stoul passes over the blank after it.
          std::string lower = base::ToLower(data.substr(0, headEnd));
          size_t cl = lower.find("content-length:");
          want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      }
      Seen s{ip, data.substr(0, headEnd),
             headEnd == std::string::npos ? "" : data.substr(headEnd + 4)};
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the reply is written, so a test whose post has returned with an answer
        // already finds the request in seen().
        seen_.push_back(s);
      }
      if (hold_) {
        // Held like a long poll: wait for the client to hang up.
        pollfd q{c, POLLIN | POLLRDHUP, 0};
        while (!stop_) {
          // The request has been read in full, so the next event on this connection is taken as
          // the client hanging up. No reply is written on this path.
          if (poll(&q, 1, 50) > 0) {
            clientLeft_ = true;
            break;
          }
        }
      } else {
        std::string r;
        {
          std::lock_guard<std::mutex> l(mu_);
          r = reply_;
        }
        ssize_t ignored = write(c, r.data(), r.size());
        (void)ignored;
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  // Set once and not cleared, so it tells of the first held request only.
  std::atomic<bool> clientLeft_{false};
  // Guards reply_ and seen_, which the test's thread and the serving thread both use.
  std::mutex mu_;
  std::string reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<Seen> seen_;
};

// Matches the name without regard to case and requires a colon right after it. A missing header
// gives a marker text, so it cannot be confused with a header that is present but empty.
std::string Header(const std::string& head, std::string_view name) {
  for (const auto& line : base::Split(head, "\r\n")) {
    if (line.size() > name.size() && base::EqualFold(line.substr(0, name.size()), name) &&
        line[name.size()] == ':') {
      return std::string(base::TrimSpace(line.substr(name.size() + 1)));
    }
  }
  return "\x01missing";
}

struct Pair {
  AgentClient client;
  kx::Store agent;
};

// The keys cross as in real use: the agent's store is made from the client's token, and the client
// finds the agent's key in a PEM block with other output around it.
Pair MakePair() {
  auto client = AgentClient::New();
  EXPECT_TRUE(client.ok());
  auto agent = kx::New_Curve25519_SHA256_HKDF_AESGCM(client->Token());
  EXPECT_TRUE(agent.ok()) << agent.error().Text();
  auto pem = agent->PublicKeyPEM();
  EXPECT_FALSE(client->LearnAgentKey("auth token:\n" + *pem + "\nversion: 1\n"));
  return {std::move(client).value(), std::move(agent).value()};
}

TEST(FindPEMBody, TheAppsSearch) {
  const std::string key = "ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=";
  const std::string begin = "-----BEGIN PUBLIC KEY-----";
  const std::string end = "-----END PUBLIC KEY-----";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // The end marker includes the newline before it. When the end line directly follows the begin
  // line, that newline already belongs to the begin marker, so no end is found and the rest of the
  // text is the body.
  const std::vector<Case> cases = {
      {"block after the token line", "auth token:\n" + begin + "\n" + key + "\n" + end + "\n\n",
       key},
      {"no end marker", begin + "\n" + key + "\nmore", key + "\nmore"},
      {"carriage return", begin + "\r\n" + key + "\n" + end + "\n", std::nullopt},
      {"ends after the begin line", "x\n" + begin + "\n", std::nullopt},
      {"empty body", begin + "\n\n" + end + "\n", std::nullopt},
      {"end line right after the begin line", begin + "\n" + end + "\n", end + "\n"},
      {"two blocks", begin + "\n" + key + "\n" + end + "\n" + begin + "\nOTHER\n" + end + "\n",
       key},
      {"no block", "remote access forbidden: 127.0.0.2\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindPEMBody(c.text), c.want) << c.name;
}

TEST(AgentClient, SealsWhatTheAgentOpensAndOpensWhatItSeals) {
  Pair p = MakePair();
  ASSERT_TRUE(p.client.HasAgentKey());
  // A 32-byte key takes 44 base64 characters, padding included.
  EXPECT_EQ(p.client.Token().size(), 44u);
  const WSRequest ping{"ping", "", "[]"};
  EXPECT_EQ(ping.ToJSON(), R"({"Type":"ping","ID":"","Data":"[]"})");

  // A fixed stamp lets the test compare exact digits; the store is expected to decrypt it whatever
  // the clock says.
  auto body = p.client.Seal(ping, 1700000000123);
  ASSERT_TRUE(body.ok());
  auto env = kx::UnmarshalAEADStore(*body);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->AdditionalData, "1700000000123");
  auto plain = p.agent.DecryptAEADStore(*env);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, ping.ToJSON());

  // Stamped with the current millisecond when none is given.
  const int64_t before = kx::CurrentTimestamp(base::RealClock());
  auto now = p.client.Seal(ping);
  ASSERT_TRUE(now.ok());
  const int64_t stamp = std::stoll(kx::UnmarshalAEADStore(*now)->AdditionalData);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, kx::CurrentTimestamp(base::RealClock()));

  // Stamp 99 is long past, yet both opens below must succeed: Open hands the stamp back as a
  // number.
  auto reply = p.agent.EncryptToJSON(R"({"Type":"auth request","ID":"","Data":""})", "99");
  ASSERT_TRUE(reply.ok());
  auto opened = p.client.OpenRequest(*reply);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, (WSRequest{"auth request", "", ""}));
  auto raw = p.client.Open(*reply);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->stamp, 99);

  // Not sealed for this client: refused.
  auto other = AgentClient::New();
  ASSERT_TRUE(other.ok());
  // With the agent's key set, the failure below comes from a different shared secret and not from
  // a missing key.
  ASSERT_FALSE(other->SetAgentPublicKey(p.agent.PublicKeyBase64()));
  EXPECT_TRUE(other->Open(*reply).error().Is(kx::ErrDecrypt()));
  EXPECT_FALSE(p.client.Open("not an envelope").ok());
}

TEST(AgentClient, NoKeyBlockNoPeer) {
  auto c = AgentClient::New();
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->LearnAgentKey("Exit when the following process id (pid) exits: 1\n").ok());
  EXPECT_FALSE(c->HasAgentKey());
  EXPECT_FALSE(c->Seal({"ping", "", "[]"}).ok());
  auto fixed = AgentClient::WithPrivateKey("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
  // A fixed private key must always give the same token, which pins how the public key is derived.
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->Token(), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
}

TEST(AgentClient, PostsWithTheAppsHeaders) {
  TinyServer server;
  server.Reply(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 13\r\nConnection: close\r\n\r\ndecrypt error");
  Pair p = MakePair();
  auto r = p.client.Send(server.port(), {"ping", "", "[]"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "decrypt error");
  EXPECT_EQ(r->contentType, "text/plain; charset=utf-8");

  auto seen = server.seen();
  // A 400 with another text is not a refused stamp, so Send must not have posted again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer, "127.0.0.1");
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "POST /request HTTP/1.1");
  EXPECT_EQ(Header(seen[0].head, "Authorization"), "Bearer " + p.client.Token());
  EXPECT_EQ(Header(seen[0].head, "Content-Type"), "application/json");
  // libcurl can add this header by itself and wait for an interim answer, which this server does
  // not send.
  EXPECT_EQ(Header(seen[0].head, "Expect"), "\x01missing");
  auto env = kx::UnmarshalAEADStore(seen[0].body);
  ASSERT_TRUE(env.ok()) << seen[0].body;
  EXPECT_EQ(p.agent.DecryptAEADStore(*env).value_or(""), R"({"Type":"ping","ID":"","Data":"[]"})");

  // Overridden bearer, no bearer, another source address.
  server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(p.client.Post(server.port(), "{}", {.authorization = "Bearer wrong"}).ok());
  ASSERT_TRUE(p.client.Post(server.port(), "{}", {.authorization = ""}).ok());
  auto from2 = p.client.Post(server.port(), "{}", {.sourceAddress = "127.0.0.2"});
  ASSERT_TRUE(from2.ok()) << from2.error().Text();
  EXPECT_EQ(from2->status, 200);
  EXPECT_EQ(from2->body, "");
  seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(Header(seen[1].head, "Authorization"), "Bearer wrong");
  EXPECT_EQ(Header(seen[2].head, "Authorization"), "\x01missing");
  EXPECT_EQ(seen[3].peer, "127.0.0.2");
  EXPECT_EQ(seen[3].body, "{}");
}

TEST(AgentClient, StaleStampIsSealedAgain) {
  TinyServer server;
  const std::string stale = kx::ErrAdditionalData().Text() + "\n";
  server.Reply("HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(stale.size()) +
               "\r\nConnection: close\r\n\r\n" + stale);
  Pair p = MakePair();
  // The server refuses every try, so the retry count ends the loop: one post plus two more makes
  // three. The time limit plays no part below kStampRetryFloor tries.
  auto r = p.client.Send(server.port(), {"ping", "", "[]"}, {.staleStampRetries = 2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);  // the first try and two more, each freshly sealed
  EXPECT_NE(seen[0].body, seen[1].body);
  EXPECT_NE(seen[1].body, seen[2].body);
}

TEST(AgentClient, TimeoutHangsUpOnAHeldRequest) {
  TinyServer server;
  server.Hold(true);
  Pair p = MakePair();
  // The server never answers, so only the client's own 200 ms limit can end this call.
  auto r = p.client.Send(server.port(), {"ping", "", "[]"}, {.timeout = base::milliseconds(200)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::Deadline)) << r.error().Text();
  // The server's thread notices the hang-up on its own time, possibly after Send has returned, so
  // the test polls for it with a generous bound.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.holdEndedByClient() && std::chrono::steady_clock::now() < end) usleep(10000);
  EXPECT_TRUE(server.holdEndedByClient());
}

TEST(AgentClient, RefusedConnectionIsATransportError) {
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  Pair p = MakePair();
  // Relies on nothing listening on the port at this moment. The error kind must differ from the
  // Deadline of a transfer that ran out of time.
  auto r = p.client.Post(*port, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::Transport)) << r.error().Text();
}

}  // namespace
}  // namespace testsupport
