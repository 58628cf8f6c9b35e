// The child-process manager against real child programs (korvel_test_child):
// arguments, one run, chunks in order, split characters, dropped reads, no
// leaked descriptors, missing and unlaunchable executables, cancel before and
// during a run, and the restart pauses on an injected clock.
#include "korvel/process_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/strings.hpp"
#include "tests/support/child.hpp"

#ifndef KORVEL_TEST_CHILD
#error "KORVEL_TEST_CHILD must name the helper program"
#endif

namespace korvel {
namespace {

using namespace std::chrono_literals;

// What one loop reported, in order; thread-safe.
class Recorder {
 public:
  ProcessManager::StandardOutput Out() {
    return [this](const std::string& chunk) {
      std::lock_guard l(mu_);
      events_.push_back("o:" + chunk);
      chunks_.push_back(chunk);
      cv_.notify_all();
    };
  }
  ProcessManager::TaskExitNotification Exit() {
    return [this](const base::Error& err) {
      std::lock_guard l(mu_);
      events_.push_back("exit:" + (err ? err.Text() : std::string()));
      ++exits_;
      cv_.notify_all();
    };
  }
  bool WaitExits(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return exits_ >= n; });
  }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return JoinedLocked().find(text) != std::string::npos; });
  }
  int exits() {
    std::lock_guard l(mu_);
    return exits_;
  }
  std::vector<std::string> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> chunks() {
    std::lock_guard l(mu_);
    return chunks_;
  }
  std::string joined() {
    std::lock_guard l(mu_);
    return JoinedLocked();
  }

 private:
  std::string JoinedLocked() const {
    std::string s;
    for (const auto& c : chunks_) s += c;
    return s;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> chunks_;
  int exits_ = 0;
};

std::unique_ptr<ProcessManager> Manager(const std::vector<std::string>& steps,
                                        ProcessManagerOptions o = {}) {
  auto pm = std::make_unique<ProcessManager>(std::move(o));
  for (const auto& s : steps) pm->addArgument(s);
  return pm;
}

TEST(ProcessManager, Arguments) {
  ProcessManager pm;
  pm.addArgument("port", 8123);
  pm.addArgument("token", std::string("ab+/="));
  pm.addArgument(7);
  pm.addArgument("plain");
  pm.addPIDAsArgument("pid");
  EXPECT_EQ(pm.arguments(), (std::vector<std::string>{"-port=8123", "-token=ab+/=", "7", "plain",
                                                      "-pid=" + std::to_string(::getpid())}));
  // A replaced argument keeps its place; a new name is appended.
  pm.setArgument("port", 8456);
  pm.setArgument("extra", "x");
  EXPECT_EQ(pm.arguments(),
            (std::vector<std::string>{"-port=8456", "-token=ab+/=", "7", "plain",
                                      "-pid=" + std::to_string(::getpid()), "-extra=x"}));
}

TEST(ProcessManager, OneRunHandsOnTheOutputBeforeTheExit) {
  auto pm = Manager({"args"});
  pm->addArgument("port", 8123);
  Recorder r;
  pm->RunProces(KORVEL_TEST_CHILD, false, r.Out(), r.Exit());
  // RunProces returned after exactly one run; its end came after all output.
  EXPECT_EQ(r.exits(), 1);
  auto ev = r.events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.back(), "exit:");
  EXPECT_EQ(r.joined(), "args: -port=8123\n");
  EXPECT_EQ(r.chunks().back(), "") << "the end of the output is passed as an empty text";
  EXPECT_EQ(pm->currentPid(), 0);
}

// Exit statuses and deaths by a signal are reported alike.
TEST(ProcessManager, EveryEndIsReportedWithoutError) {
  for (const std::vector<std::string>& steps : {std::vector<std::string>{"exit", "3"},
                                                {"signal", "9"},
                                                {"signal", "11"},
                                                {"print", "bye", "exit", "0"}}) {
    auto pm = Manager(steps);
    Recorder r;
    pm->RunProces(KORVEL_TEST_CHILD, false, r.Out(), r.Exit());
    EXPECT_EQ(r.events().back(), "exit:") << steps[0] << steps[1];
  }
}

TEST(ProcessManager, ChunksComeInOrderAndWholeWrites) {
  auto pm = Manager({"print", "one\\ntwo\\n", "drained", "print", "three", "drained", "print",
                     "four\\n"});
  Recorder r;
  pm->RunProces(KORVEL_TEST_CHILD, false, r.Out(), r.Exit());
  EXPECT_EQ(r.joined(),
            "one\ntwo\nthree"
            "four\n");
  auto chunks = r.chunks();
  ASSERT_FALSE(chunks.empty());
  // The first write held two lines and is passed as one text.
  EXPECT_EQ(chunks.front(), "one\ntwo\n");
}

TEST(ProcessManager, ACharacterSplitAcrossWritesArrivesWhole) {
  // "ä" (c3 a4) and "€" (e2 82 ac) cut after their first byte.
  auto pm = Manager(
      {"print", "a\\xc3", "drained", "print", "\\xa4b\\xe2", "drained", "print", "\\x82\\xac!"});
  Recorder r;
  pm->RunProces(KORVEL_TEST_CHILD, false, r.Out(), r.Exit());
  EXPECT_EQ(r.joined(),
            "a\xc3\xa4"
            "b\xe2\x82\xac!");
  for (const auto& c : r.chunks()) EXPECT_TRUE(base::ValidUTF8(c)) << c;
}

TEST(ProcessManager, AReadThatIsNotUTF8IsDropped) {
  auto pm = Manager({"print", "bad \\xff\\xfe", "drained", "print", "good\\n"});
  Recorder r;
  pm->RunProces(KORVEL_TEST_CHILD, false, r.Out(), r.Exit());
  EXPECT_EQ(r.joined(), "good\n");
}

TEST(ProcessManager, NoDescriptorOfTheParentLeaks) {
  // Descriptors opened without close-on-exec, as a careless library would.
  int file = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto pm = Manager({"fds"});
  Recorder r;
  pm->RunProces(KORVEL_TEST_CHILD, false, r.Out(), r.Exit());
  EXPECT_EQ(r.joined(), "fds: 0 1 2\n");
  ::close(file);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ProcessManager, MissingAndUnlaunchableExecutables) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string plain = dir->path() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::optional<std::string> bin;
    std::string want;
  };
  for (const Case& c : {Case{std::nullopt, "exit:executableNotFound"},
                        Case{dir->path() + "/missing", "exit:fork/exec " + dir->path() +
                                                           "/missing: no such file or directory"},
                        Case{plain, "exit:fork/exec " + plain + ": permission denied"}}) {
    ProcessManager pm;
    Recorder r;
    pm.RunProces(c.bin, false, r.Out(), r.Exit());
    EXPECT_EQ(r.events(), std::vector<std::string>{c.want});
  }
  // By name: a resource that is not there.
  ProcessManagerOptions o;
  o.resourcesDir = dir->path();
  ProcessManager byName(o);
  Recorder r;
  byName.RunProcesByName("mervox-linux-amd64", false, r.Out(), r.Exit());
  EXPECT_EQ(r.events(), std::vector<std::string>{"exit:executableNotFound"});
  byName.RunProcesByName("../not-executable", false, r.Out(), r.Exit());
  EXPECT_EQ(r.events().back(), "exit:executableNotFound");
}

TEST(ProcessManager, RunByNameFromTheResourcesFolder) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string link = dir->path() + "/helper";
  ASSERT_EQ(::symlink(KORVEL_TEST_CHILD, link.c_str()), 0);
  ProcessManagerOptions o;
  o.resourcesDir = dir->path();
  ProcessManager pm(o);
  pm.addArgument("print");
  pm.addArgument("from resources");
  Recorder r;
  pm.RunProcesByName("helper", false, r.Out(), r.Exit());
  EXPECT_EQ(r.joined(), "from resources");
}

TEST(ProcessManager, CancelBeforeTheLoopStartsNothing) {
  // On a clock that never moves, a loop that paused would never return.
  base::ManualClock clock;
  ProcessManagerOptions o;
  o.clock = &clock;
  auto pm = Manager({"print", "x"}, o);
  pm->cancel();
  EXPECT_TRUE(pm->isCancelled());
  Recorder r;
  pm->RunProces(KORVEL_TEST_CHILD, true, r.Out(), r.Exit());
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(ProcessManager, CancelDuringARunEndsTheChildAndTheLoop) {
  auto pm = Manager({"print", "ready\\n", "pause"});
  Recorder r;
  std::thread loop([&] { pm->RunProces(KORVEL_TEST_CHILD, true, r.Out(), r.Exit()); });
  ASSERT_TRUE(r.WaitOutput("ready\n"));
  const pid_t child = pm->currentPid();
  EXPECT_GT(child, 0);
  pm->cancel();
  loop.join();
  EXPECT_EQ(r.exits(), 1);
  EXPECT_EQ(r.events().back(), "exit:");
  EXPECT_EQ(pm->currentPid(), 0);
  // The child is gone and reaped.
  EXPECT_NE(::kill(child, 0), 0);
  // A terminate without a child does nothing.
  pm->terminateCurrentTask();
}

TEST(ProcessManager, TerminateEndsTheRunAndRetryStartsTheNext) {
  base::ManualClock clock;
  ProcessManagerOptions o;
  o.clock = &clock;
  auto pm = Manager({"print", "ready\\n", "pause"}, o);
  Recorder r;
  std::thread loop([&] { pm->RunProces(KORVEL_TEST_CHILD, true, r.Out(), r.Exit()); });
  ASSERT_TRUE(r.WaitOutput("ready\n"));
  clock.Advance(base::seconds(5));  // a long run: the next starts at once
  pm->terminateCurrentTask();
  ASSERT_TRUE(r.WaitExits(1));
  // The second run came without the clock moving: there was no pause.
  EXPECT_TRUE(r.WaitOutput("ready\nready\n"));
  EXPECT_EQ(clock.Pending(), 0u);
  pm->cancel();
  loop.join();
  EXPECT_EQ(r.exits(), 2);
}

// Runs that end at once are restarted after 1, 2, 4, 8, 16, 30, 30 seconds;
// a run that lasts longer than 2 seconds resets the pause.
TEST(ProcessManager, QuickExitsAreRestartedWithGrowingPauses) {
  base::ManualClock clock;
  ProcessManagerOptions o;
  o.clock = &clock;
  auto pm = Manager({"print", "run\\n", "sleep", "20", "exit", "1"}, o);
  Recorder r;
  std::thread loop([&] { pm->RunProces(KORVEL_TEST_CHILD, true, r.Out(), r.Exit()); });
  int runs = 1;
  for (int pause : {1, 2, 4, 8, 16, 30, 30}) {
    ASSERT_TRUE(r.WaitExits(runs)) << runs;
    ASSERT_TRUE(clock.WaitForPending(1)) << "no pause after run " << runs;
    clock.Advance(base::seconds(pause) - base::milliseconds(1));
    EXPECT_EQ(clock.Pending(), 1u) << "the pause after run " << runs << " ended early";
    EXPECT_EQ(r.exits(), runs);
    clock.Advance(base::milliseconds(1));
    ++runs;
    ASSERT_TRUE(r.WaitExits(runs)) << "run " << runs << " did not come";
  }
  // A cancel ends a pause at once.
  ASSERT_TRUE(clock.WaitForPending(1));
  pm->cancel();
  loop.join();
  EXPECT_EQ(r.exits(), runs);

  // A run that lasts 3 s on the clock is followed by no pause, and the pause
  // after the quick run after it is 1 s again.

  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string go = dir->path() + "/go";
  auto pm2 = Manager({"print", "long\\n", "waitfile", go}, o);
  Recorder r2;
  std::thread loop2([&] { pm2->RunProces(KORVEL_TEST_CHILD, true, r2.Out(), r2.Exit()); });
  ASSERT_TRUE(r2.WaitOutput("long\n"));
  clock.Advance(base::seconds(3));
  std::ofstream(go) << "";
  ASSERT_TRUE(r2.WaitExits(1));
  // The file stays, so every later run ends at once: the first pause is 1 s.
  ASSERT_TRUE(r2.WaitExits(2)) << "the run after a long one did not start at once";
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::milliseconds(999));
  EXPECT_EQ(clock.Pending(), 1u);
  EXPECT_EQ(r2.exits(), 2);
  clock.Advance(base::milliseconds(1));
  ASSERT_TRUE(r2.WaitExits(3));
  ASSERT_TRUE(clock.WaitForPending(1));
  pm2->cancel();
  loop2.join();
  EXPECT_EQ(r2.exits(), 3);
}

// Without an executable, retry pauses too instead of spinning.
TEST(ProcessManager, MissingExecutableIsRetriedWithPauses) {
  base::ManualClock clock;
  ProcessManagerOptions o;
  o.clock = &clock;
  ProcessManager pm(o);
  Recorder r;
  std::thread loop([&] { pm.RunProces(std::nullopt, true, r.Out(), r.Exit()); });
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(r.exits(), 1);
  clock.Advance(base::seconds(1));
  ASSERT_TRUE(r.WaitExits(2));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(r.exits(), 2);
  pm.cancel();
  loop.join();
  EXPECT_EQ(r.events(),
            (std::vector<std::string>{"exit:executableNotFound", "exit:executableNotFound"}));
}

}  // namespace
}  // namespace korvel
