// The service's HTTP server against callers that do not behave: trailers, a
// huge trailer field, slow and idle connections, the connection cap and
// running out of descriptors. The server runs in this process (with short
// time limits) or as the real program.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "devservice/devservice.hpp"
#include "devservice/testclient.hpp"
#include "tests/support/child.hpp"
#include "tests/support/raw_socket.hpp"

namespace devservice::testing {
namespace {

using namespace std::chrono_literals;
using Raw = testsupport::RawSocket;

const std::string kVerify = "GET /api/v1/users/verifylong/nobody HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kAnswer = R"({"error":"invalid token","token":""})";

class ServerLimitsTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    auto d = testsupport::TempDir::Make("tw-devservice-limits-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    Options o;
    o.dataDir = dir_->path() + "/data";
    o.testControls = true;
    o.limits = limits;
    auto in = Instance::Start(o);
    ASSERT_TRUE(in.ok()) << in.error().Text();
    instance_ = std::move(*in);
  }
  int Port() const { return instance_->Port(); }

  // True when a fresh connection gets its answer.
  bool Answers() {
    Raw c(Port());
    c.Send(kVerify);
    return c.ReadUntil(kAnswer).find(kAnswer) != std::string::npos;
  }

  std::optional<testsupport::TempDir> dir_;
  std::unique_ptr<Instance> instance_;
};

TEST_F(ServerLimitsTest, TrailersAreRefused) {
  Start();
  {
    Raw c(Port());
    c.Send(
        "POST /_dev/skew HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{}\r\n0\r\nAuthorization: Bearer t\r\n\r\n");
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // Many small fields: never held beyond the head's limit.
    Raw c(Port());
    std::string many;
    while (many.size() < 512 * 1024) many += "X-T: 0123456789abcdef\r\n";
    c.Send("POST /_dev/skew HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
    c.TrySend(many);  // the server may close before all of it is sent
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // One field beyond 64 KiB.
    Raw c(Port());
    c.TrySend("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
              std::string(70000, 'y') + "\r\n\r\n");
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 100);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_TRUE(Answers());
}

TEST_F(ServerLimitsTest, HeadTimeLimit) {
  ServerLimits l;
  l.headTimeout = 300ms;
  Start(l);
  // The other limits (60 s) lie far beyond the receive time-out (5 s): a
  // close seen here is the head limit's.
  Raw slow(Port());
  bool closed = false;
  for (size_t i = 0; i < kVerify.size() && !closed; ++i) {
    closed = !slow.TrySend(kVerify.substr(i, 1));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed || slow.ClosedByPeer());
  EXPECT_EQ(slow.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  Raw silent(Port());
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(Answers());
}

TEST_F(ServerLimitsTest, IdleKeptConnectionIsClosedAfterTheIdleLimit) {
  ServerLimits l;
  l.headTimeout = 200ms;
  l.idleTimeout = 4s;
  Start(l);
  Raw c(Port(), nullptr, 30);
  c.Send(kVerify);
  ASSERT_NE(c.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  c.Take();
  std::this_thread::sleep_for(1s);  // well past the head limit, within the idle one
  c.Send(kVerify);
  EXPECT_NE(c.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  // Closed by the idle limit, not the head limit: the wait began before this
  // side read the reply, so it may look shorter by as much as this side was
  // late, but not down to the head limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ServerLimitsTest, CapClosesWaitingConnectionsButNeverABusyOne) {
  // Time limits far beyond the test's waits: every close seen here is for room.
  ServerLimits l;
  l.maxConnections = 3;
  l.headTimeout = 120s;
  l.idleTimeout = 120s;
  Start(l);
  Raw kept(Port());  // served, then idle on keep-alive
  kept.Send(kVerify);
  ASSERT_NE(kept.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  kept.Take();
  Raw silent(Port());  // sends nothing
  Raw slow(Port());    // part of a head
  slow.Send("GET /api/v1/users/verifylong/nobody HTTP/1.1\r\nHo");
  // At the cap, each new caller is served: a connection waiting without a
  // request makes room. (Which one waited longest depends on when the
  // server's threads saw each of them; the order is conn_slots_test's.)
  Raw next(Port());
  next.Send(kVerify);
  EXPECT_NE(next.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  Raw another(Port());
  another.Send(kVerify);
  EXPECT_NE(another.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  Raw* waiters[] = {&kept, &silent, &slow};
  auto gone = [&] {
    int n = 0;
    for (Raw* w : waiters) n += w->PeerGone() ? 1 : 0;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (gone() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gone(), 2) << "two waiting connections make room for two callers";
  // The one left is served as any other.
  if (!slow.PeerGone()) {
    slow.Send("st: x\r\n\r\n");
    EXPECT_NE(slow.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  } else {
    Raw& left = kept.PeerGone() ? silent : kept;
    left.Send(kVerify);
    EXPECT_NE(left.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  }

  // Stalled replies keep their connections busy: they are never closed for
  // room, and a new caller waits in the listen queue until one ends.
  for (Raw* r : {&next, &another, &kept, &silent, &slow}) r->Close();
  std::this_thread::sleep_for(100ms);
  const std::string control = R"({"route":"/api/v1/users/verifylong","afterBytes":2})";
  std::vector<std::unique_ptr<Raw>> stalls;
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<Raw>(Port());
    // The control is answered on the same connection, then the stalled reply.
    s->Send("POST /_dev/stall HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(control.size()) + "\r\n\r\n" + control);
    ASSERT_NE(s->ReadUntil("}").find("HTTP/1.1 200"), std::string::npos);
    s->Take();
    s->Send(kVerify);
    ASSERT_NE(s->ReadUntil("\r\n\r\n{\"").find("HTTP/1.1 200"), std::string::npos);
    stalls.push_back(std::move(s));
  }
  Raw waiting(Port());
  waiting.Send(kVerify);
  std::this_thread::sleep_for(300ms);
  for (auto& s : stalls) EXPECT_FALSE(s->PeerGone()) << "a stalled reply was closed for room";
  EXPECT_FALSE(waiting.PeerGone());
  EXPECT_EQ(waiting.Take(), "") << "served beyond the cap";
  stalls[0]->Close();
  EXPECT_NE(waiting.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
}

// Run out of descriptors: the accept loop must not spin, and the service
// must go on answering, by closing idle connections to make room.
TEST(DevServiceProgram, OutOfDescriptorsNeitherSpinsNorLocksOut) {
  auto d = testsupport::TempDir::Make("tw-devservice-fds-");
  ASSERT_TRUE(d.ok());
  testsupport::ChildOptions o;
  o.args = {"prlimit",     "--nofile=64", DEVSERVICE_BIN,     "--listen",
            "127.0.0.1:0", "--data",      d->path() + "/data"};
  auto c = testsupport::Child::Start(o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto& child = **c;
  const std::string mark = "listening: 127.0.0.1:";
  ASSERT_TRUE(child.WaitStdout(mark, base::seconds(60)) && child.WaitStdout("\n", base::seconds(60)))
      << child.Stdout();
  const std::string out = child.Stdout();
  const int port = std::atoi(out.c_str() + out.find(mark) + mark.size());

  // A few ordinary requests first. (Under the sanitizers this also matters:
  // their checks of a type they meet for the first time read /proc, which
  // fails with no descriptor left.)
  for (int i = 0; i < 3; ++i) {
    Raw r(port);
    r.Send(kVerify);
    ASSERT_NE(r.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
  }
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 120; ++i) idle.push_back(std::make_unique<Raw>(port));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child.Running()) << child.Stdout() << child.Stderr();

  auto cpu = [&] {
    std::ifstream st("/proc/" + std::to_string(child.Pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (user and system ticks) follow the ")" of the name.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15; ++i) {
      rest >> f;
      if (i >= 14) ticks += std::stol(f);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  const double before = cpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu() - before, 0.3) << "the accept loop spins";

  for (int i = 0; i < 3; ++i) {
    Raw r(port);
    r.Send(kVerify);
    EXPECT_NE(r.ReadUntil(kAnswer).find(kAnswer), std::string::npos) << "request " << i;
  }
  EXPECT_TRUE(child.Running()) << child.Stdout() << child.Stderr();
  idle.clear();
  std::this_thread::sleep_for(200ms);
  Raw r(port);
  r.Send(kVerify);
  EXPECT_NE(r.ReadUntil(kAnswer).find(kAnswer), std::string::npos);
}

}  // namespace
}  // namespace devservice::testing
