// Local callers that attack the HTTP servers of the agent and of devservice,
// against the real programs: a trailer field beyond 64 KiB, and hundreds of
// idle and slow connections while the app's side keeps asking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/devservice_process.hpp"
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

}  // namespace
}  // namespace e2e
