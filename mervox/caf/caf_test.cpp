#include "mervox/caf/caf.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/select.hpp"
#include "base/timer.hpp"

namespace mervox::caf {
namespace {

TEST(RunCommand, EndTexts) {
  auto ctx = base::Context::Background();
  EXPECT_TRUE(RunCommand(ctx, {"true"}).ok());
  EXPECT_EQ(RunCommand(ctx, {"sh", "-c", "exit 3"}).Text(), "exit status 3");
  EXPECT_EQ(RunCommand(ctx, {"no-such-keep-awake-command"}).Text(),
            "exec: \"no-such-keep-awake-command\": executable file not found in $PATH");
  EXPECT_EQ(RunCommand(ctx, {"sh", "-c", "kill -TERM $$"}).Text(), "signal: terminated");
}

TEST(RunCommand, CancelKills) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  // A command that outlasts the test's time-out: only the kill ends it.
  EXPECT_EQ(RunCommand(ctx, {"sleep", "3600"}).Text(), "signal: killed");
  t.join();
}

TEST(DefaultCommand, EndsWithTheAgent) {
  auto argv = DefaultCommand(4242);
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[0], "systemd-inhibit");
  EXPECT_EQ(argv[1], "--what=sleep:idle");
  EXPECT_EQ(argv[3], "--why=Syncing files");
  EXPECT_EQ(argv[4], "--mode=block");
  EXPECT_EQ(argv[5], "tail");
  EXPECT_EQ(argv[6], "--pid=4242");
}

// The stand-in writes its pid to a file and sleeps; tests watch the file.
class CafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/caf-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { (void)!::system(("rm -rf " + dir_).c_str()); }
  std::vector<std::string> StandIn() {
    return {"sh", "-c", "echo $$ >> " + dir_ + "/pids; exec sleep 30"};
  }
  // Pids the stand-in wrote so far, once n are there.
  std::vector<int> WaitPids(size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::vector<int> out;
      FILE* f = ::fopen((dir_ + "/pids").c_str(), "r");
      if (f) {
        int p;
        while (::fscanf(f, "%d", &p) == 1) out.push_back(p);
        ::fclose(f);
      }
      if (out.size() >= n) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  static bool Gone(int pid) {
    for (int i = 0; i < 500; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string dir_;
};

TEST_F(CafTest, StartStopStart) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = Caf::New(ctx, StandIn());
  ASSERT_TRUE(c.ok());
  (*c)->Start();
  (*c)->Start();  // already running: no second command
  auto pids = WaitPids(1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE((*c)->IsRunning());
  (*c)->Stop();
  EXPECT_FALSE((*c)->IsRunning());
  EXPECT_TRUE(Gone(pids[0]));
  // The kill that Stop causes is not reported.
  EXPECT_FALSE(base::RecvCtx(base::WithTimeout(ctx, base::milliseconds(200)).first, (*c)->ErrCh));
  (*c)->Start();
  pids = WaitPids(2);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(::kill(pids[1], 0), 0);
  cancel();  // the agent's end kills it too
  EXPECT_TRUE(Gone(pids[1]));
}

TEST_F(CafTest, FailureIsHandedToTheLoop) {
  auto ctx = base::Context::Background();
  auto c = Caf::New(ctx, {"sh", "-c", "exit 7"});
  ASSERT_TRUE(c.ok());
  (*c)->Start();
  auto err = base::RecvCtx(base::WithTimeout(ctx, base::seconds(10)).first, (*c)->ErrCh);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "exit status 7");
  // Still marked running: later Starts do nothing until a Stop.
  EXPECT_TRUE((*c)->IsRunning());
}

}  // namespace
}  // namespace mervox::caf
