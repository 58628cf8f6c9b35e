// Local callers that attack the HTTP servers of the agent and of devservice,
// against the real programs: a trailer field beyond 64 KiB, and hundreds of
// idle and slow connections while the app's side keeps asking. And another
// local account (nobody, through setpriv) against the agent's files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/e2e/sync_device.hpp"
#include "tests/support/raw_socket.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Raw = testsupport::RawSocket;

constexpr char kNotice[] = R"({"Type":"auth request","ID":"","Data":""})";

// A sealed "ping" without a stored login: answered at once with the notice.
void ExpectPingAnswered(AgentProcess& agent) {
  // Under the siege every try is a new connection to a crowded server: the
  // 10 ms window is missed far more often than elsewhere.
  testsupport::PostOptions o;
  o.staleStampTime = 2 * testsupport::kStampRetryTime;
  auto r = agent.client().Ask(agent.port(), {"ping", "", "[]"}, o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->status, 200) << r->text;
  EXPECT_EQ(r->text, kNotice);
}

TEST(HostileCallers, HugeTrailerFieldLeavesBothProgramsServing) {
  AgentProcess agent;
  ASSERT_TRUE(agent.ok()) << agent.error();
  DevService svc({});
  ASSERT_TRUE(svc.ok());
  const int svcPort = std::atoi(svc.Host().c_str() + svc.Host().find(':') + 1);
  const std::string attack =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
      std::string(70000, 'y') + "\r\n\r\n";
  for (int port : {agent.port(), svcPort}) {
    for (int i = 0; i < 3; ++i) {
      Raw c(port);
      c.TrySend(attack);  // the server may close before it has all of it
      std::string got = c.ReadUntil("\r\n\r\n");
      EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 4"))
          << port << ": " << got.substr(0, 100);
      EXPECT_TRUE(c.ClosedByPeer()) << port;
    }
  }
  EXPECT_TRUE(agent.child().Running());
  ExpectPingAnswered(agent);
  Raw c(svcPort);
  c.Send("GET /api/v1/users/verifylong/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("\"token\":\"\"}").find("HTTP/1.1 200 OK"), std::string::npos);
}

// Connections that someone holds open against a port: idle ones that send
// nothing and slow ones that send a head one byte a second. Each one the
// server closes is opened again at once, as an attacker would.
class Siege {
 public:
  Siege(int port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle; ++i) idle_.push_back(std::make_unique<Raw>(port_));
    for (int i = 0; i < slow; ++i) slow_.push_back({std::make_unique<Raw>(port_), 0});
    thread_ = std::thread([this] { Run(); });
  }
  ~Siege() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  void Run() {
    const std::string head =
        "POST /request HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4000, 'p') +
        "\r\n\r\n";
    auto lastByte = std::chrono::steady_clock::now();
    while (!stop_) {
      for (auto& c : idle_)
        if (c->PeerGone()) {
          c = std::make_unique<Raw>(port_);
          ++reopened_;
        }
      const bool tick = std::chrono::steady_clock::now() - lastByte >= 1s;
      if (tick) lastByte = std::chrono::steady_clock::now();
      for (auto& [c, sent] : slow_) {
        if (c->PeerGone() || (tick && !c->TrySend(head.substr(sent % head.size(), 1)))) {
          c = std::make_unique<Raw>(port_);
          sent = 0;
          ++reopened_;
          continue;
        }
        if (tick) ++sent;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const int port_;
  std::vector<std::unique_ptr<Raw>> idle_;
  std::vector<std::pair<std::unique_ptr<Raw>, size_t>> slow_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// TIDEWELL_SIEGE_SECONDS sets how long (CI: a few seconds; by hand: 120).
TEST(HostileCallers, SealedPingIsAnsweredWhileIdleAndSlowCallersHoldConnections) {
  AgentProcess agent;
  ASSERT_TRUE(agent.ok()) << agent.error();
  int seconds = 4;
  if (const char* s = std::getenv("TIDEWELL_SIEGE_SECONDS")) seconds = std::max(1, std::atoi(s));
  Siege siege(agent.port(), 200, 64);
  std::this_thread::sleep_for(500ms);

  // Every ping is answered (within the client's time limit) however busy
  // the machine is; how long each took is only printed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int pings = 0;
  std::chrono::steady_clock::duration worst{};
  while (std::chrono::steady_clock::now() < end || pings < 3) {
    const auto start = std::chrono::steady_clock::now();
    ExpectPingAnswered(agent);
    if (::testing::Test::HasFatalFailure()) break;
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    ++pings;
    std::this_thread::sleep_for(100ms);
  }
  std::printf(
      "siege: %d pings in %d s, slowest %lld ms, %d connections reopened\n", pings, seconds,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
      siege.reopened());
  EXPECT_TRUE(agent.child().Running());
}

// A connection that sends what it is given and never reads: its receive
// buffer is made small before it connects, so that the server's replies
// stay stuck in the server's send buffer.
class UnreadCaller {
 public:
  UnreadCaller(int port, const std::string& send) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    size_t off = 0;
    while (off < send.size()) {
      ssize_t n = ::send(fd_, send.data() + off, send.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    sent_ = off;
  }
  ~UnreadCaller() {
    if (fd_ >= 0) ::close(fd_);
  }
  size_t sent() const { return sent_; }
  // Without reading: true when the server has closed or reset the connection.
  bool Gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
  }

 private:
  int fd_ = -1;
  size_t sent_ = 0;
};

// Requests the agent refuses on their head get a short reply that carries
// nothing of the request: the redirect of "/request/" with a 7 KB query
// names "/request" alone, and the connection is closed after it.
TEST(HostileCallers, RefusedRequestsGetShortRepliesThatEchoNothing) {
  AgentProcess agent;
  ASSERT_TRUE(agent.ok()) << agent.error();
  const std::string query(7000, 'q');
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"redirect", "GET /request/?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n", "301"},
      {"not found", "GET /other?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"no token",
       "POST /request?" + query + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(agent.port());
    r.Send(c.request + c.request);  // a second one in the same connection
    r.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(r.ClosedByPeer());
    const std::string got = r.Take();  // everything the agent sent
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << got.substr(0, 200);
    EXPECT_LT(got.size(), 400u) << got.substr(0, 400);
    EXPECT_EQ(got.find("qqq"), std::string::npos) << got.substr(0, 400);
    if (std::string(c.status) == "301") {
      EXPECT_NE(got.find("Location: /request\r\n"), std::string::npos) << got;
    }
  }
  ExpectPingAnswered(agent);
}

// 256 callers pipeline "GET /request/?<7 KB>" and never read the replies,
// and open a new connection for each one the agent closes (a sweep a
// second): the app's sealed pings are answered all the same, each within the
// client's 20 s.
TEST(HostileCallers, UnreadRepliesToRefusedRequestsHoldNoSlotTheAppNeeds) {
  AgentProcess agent;
  ASSERT_TRUE(agent.ok()) << agent.error();
  const std::string one =
      "GET /request/?" + std::string(7000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipeline;
  for (int i = 0; i < 6; ++i) pipeline += one;
  std::vector<std::unique_ptr<UnreadCaller>> callers;
  for (int i = 0; i < 256; ++i)
    callers.push_back(std::make_unique<UnreadCaller>(agent.port(), pipeline));
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread again([&] {
    while (!stop) {
      for (auto& c : callers) {
        if (!c->Gone()) continue;
        c = std::make_unique<UnreadCaller>(agent.port(), pipeline);
        ++reopened;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    ExpectPingAnswered(agent);
    if (::testing::Test::HasFatalFailure()) break;
  }
  stop = true;
  again.join();
  std::printf("unread replies: 256 callers, %d connections opened again\n", reopened.load());
  EXPECT_TRUE(agent.child().Running());
}

long RSSKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// 256 callers without a token each send most of a 1 MiB body and hold the
// rest back: the agent reads none of it (its memory stays within a bound far
// below the bodies' 230 MB), and the "authorization failed" lines of these
// and 300 more refused requests come at a bounded rate.
TEST(HostileCallers, BodiesWithoutATokenCostNoMemoryAndRefusalsFewLines) {
  AgentProcess agent;
  ASSERT_TRUE(agent.ok()) << agent.error();
  ExpectPingAnswered(agent);
  const auto start = std::chrono::steady_clock::now();
  const long before = RSSKiB(agent.child().Pid());
  ASSERT_GT(before, 0);
  const std::string head =
      "POST /request HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
      "Content-Length: 1048576\r\n\r\n";
  const std::string body(900 * 1024, 'b');
  {
    std::vector<std::unique_ptr<Raw>> callers;
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < 256; i += 8) {
          auto c = std::make_unique<Raw>(agent.port());
          if (c->TrySend(head)) (void)c->TrySend(body);
          std::this_thread::sleep_for(1ms);
          static std::mutex mu;
          std::lock_guard lk(mu);
          callers.push_back(std::move(c));
        }
      });
    }
    for (auto& s : senders) s.join();
    // The bodies wait in the kernel's buffers until the agent reads them:
    // its memory is watched until it has closed every connection (or has
    // read far more than it may).
    long peak = before;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      peak = std::max(peak, RSSKiB(agent.child().Pid()));
      if (peak - before >= 64 * 1024) break;
      const bool allClosed =
          std::all_of(callers.begin(), callers.end(), [](auto& c) { return c->PeerGone(); });
      if (allClosed || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(100ms);
    }
    std::printf("agent memory: %ld KiB before, at most %ld KiB with 256 bodies sent\n", before,
                peak);
    EXPECT_LT(peak - before, 64 * 1024) << "KiB";
  }
  ExpectPingAnswered(agent);

  for (int i = 0; i < 300; ++i) {
    Raw c(agent.port());
    c.Send("POST /request HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(c.ReadUntil("id error").find("403"), std::string::npos);
  }
  ExpectPingAnswered(agent);  // its output comes after the refusals' lines
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string out = agent.child().Stdout();
  const size_t lines = Count(out, "authorization failed:");
  std::printf("556 refused requests in %lld s: %zu lines\n", static_cast<long long>(seconds),
              lines);
  // One line per 10 s interval, and one for an interval just begun.
  EXPECT_LE(lines, static_cast<size_t>(seconds / 10 + 2));
  EXPECT_GE(lines, 1u);
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// What another local account (nobody) reads of a file: its whole content, or
// nullopt when it cannot.
std::optional<std::string> ReadAsNobody(const std::string& path) {
  testsupport::ChildOptions o;
  o.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", path};
  auto child = testsupport::Child::Start(o);
  if (!child.ok()) return std::nullopt;
  auto st = (*child)->Wait(base::seconds(60));
  if (!st || !st->Exited(0)) return std::nullopt;
  return (*child)->Stdout();
}

// A configuration folder left readable by all (an older version, the user's
// umask) and a "tidewell.log" the user made: after a start and a sync the
// folder is 0700, every file in it (the folder's database with its -wal and
// -shm, the log, conf.yaml) is the owner's only, and nobody reads any of them.
TEST(OtherUser, ReadsNothingOfTheConfigurationFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DevService svc({"--user", "ann@example.com:pw", "--group", "7:Docs:ann@example.com"});
  ASSERT_TRUE(svc.ok());
  Device d(svc, "private", {"TIDEWELL_ENGINE_TIME_SCALE=20"});
  const std::string conf = d.confDir();
  std::filesystem::create_directories(conf);
  for (const std::string& p : {d.home(), d.home() + "/.config", conf})
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  { std::ofstream(conf + "/tidewell.log") << "made by the user\n"; }
  ASSERT_EQ(::chmod((conf + "/tidewell.log").c_str(), 0644), 0);
  ASSERT_TRUE(ReadAsNobody(conf + "/tidewell.log").has_value()) << "the check itself";

  ASSERT_EQ(d.Start(), "");
  ASSERT_EQ(d.Join("ann@example.com", "pw", "Docs"), "");
  { std::ofstream(d.folder() + "/a.txt") << "alpha"; }
  ASSERT_TRUE(WaitUntil([&] { return ServicePaths(svc, 7).count("a.txt") > 0; }));
  const std::string db = d.DBPath();
  ASSERT_FALSE(db.empty());
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(db + "-wal") && std::filesystem::exists(db + "-shm");
  }));

  EXPECT_EQ(ModeOf(conf), 0700u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(conf)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string p = e.path().string();
    EXPECT_EQ(ModeOf(p) & 077, 0u) << p << " " << std::oct << ModeOf(p);
  }
  EXPECT_GE(files, 5u);  // database, -wal, -shm, log, conf.yaml
  for (const std::string& p :
       {db, db + "-wal", db + "-shm", conf + "/tidewell.log", conf + "/conf.yaml"}) {
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_FALSE(ReadAsNobody(p).has_value()) << p;
  }
}

}  // namespace
}  // namespace e2e
