/*
 * Checks the process queries against real processes, and drives the parent watch and the lock
 * hand-over on a manual clock. Two fixtures supply the options: their exit functions send the
 * status to a channel instead of ending the test program. Tests wait until a sleeper is registered
 * on the clock before they advance it, since time moved earlier would not count for that sleep.
 */
#include "mervox/appexit/appexit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/chan.hpp"
#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/osext/osext.hpp"
#include "tests/support/captured_stdout.hpp"

namespace mervox::appexit {
namespace {

using namespace std::chrono_literals;

using testsupport::CapturedStdout;

// Makes a fresh folder under /tmp and deletes it with its contents when the test's scope ends,
// also after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/appexit_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Receives a value or fails after a real-time limit.
template <typename T>
std::optional<T> RecvWithin(const base::Chan<T>& ch, base::Duration limit = 5s) {
  // Stays empty when the limit wins, and an empty optional equals no expected value, so the
  // caller's EXPECT_EQ fails. The limit runs on the real clock, so a manual clock that stands
  // still cannot hang the test.
  std::optional<T> out;
  base::Select sel;
  sel.Recv<T>(ch, [&](std::optional<T> v) { out = std::move(v); });
  sel.Recv<base::Time>(base::After(limit, base::RealClock()));
  sel.Wait();
  return out;
}

TEST(ProcessExists, Table) {
  EXPECT_TRUE(ProcessExists(::getpid()));
  EXPECT_TRUE(ProcessExists(1));  // exists even where it may not be signalled
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  // Above INT_MAX, so it is turned down before kill is called.
  EXPECT_FALSE(ProcessExists(int64_t{1} << 40));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stream buffers the child copied from the test program.
  if (child == 0) _exit(0);
  // Ended but not reaped: a zombie is gone for us.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Until the waitpid below, the child's id stays taken and kill still succeeds, so only the state
  // read from /proc can make this false.
  while (ProcessExists(child) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ProcessExists(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Reaped now: this time kill itself reports that the id is gone.
  EXPECT_FALSE(ProcessExists(child));
}

// A pretend process for the parent watch: the test clears alive to end it, and checks counts how
// often the watcher asked. The fields are atomic because the watcher's task and the test both use
// them.
struct Watch {
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  std::atomic<bool> alive{true};
  std::atomic<int> checks{0};
  std::atomic<bool> cancelled{false};
  base::Chan<int> exits{1};

  PIDOptions Options() {
    PIDOptions o;
    o.exists = [this](int64_t) {
      ++checks;
      return alive.load();
    };
    o.exit = [this](int status) { exits.Send(status); };
    return o;
  }
  base::CancelFunc Cancel() {
    return [this] { cancelled = true; };
  }
};

TEST(PID, ExitsZeroOnceTheProcessIsGone) {
  Watch w;
  CapturedStdout out;
  int64_t pid = 4242;
  PID(w.ctx, w.Cancel(), &pid, w.Options());
  EXPECT_EQ(out.Text(), "Exit when the following process id (pid) exits: 4242\n");

  ASSERT_TRUE(w.clock.WaitForPending(1));
  // 1999 ms and then 1 ms make up the default interval of 2 s, which pins the first check to its
  // exact end.
  w.clock.Advance(1999ms);
  EXPECT_EQ(w.checks.load(), 0);  // the first check comes after the full interval
  w.clock.Advance(1ms);
  // The next sleep is registered only after the check has returned, so the count can be read now.
  ASSERT_TRUE(w.clock.WaitForPending(1));
  EXPECT_EQ(w.checks.load(), 1);
  EXPECT_FALSE(w.exits.TryRecv().has_value());

  w.alive = false;
  w.clock.Advance(2s);
  EXPECT_EQ(RecvWithin(w.exits), 0);
  EXPECT_EQ(w.checks.load(), 2);
  EXPECT_TRUE(w.cancelled.load());
}

TEST(PID, NegativeIdIsGoneAtTheFirstCheck) {
  Watch w;
  CapturedStdout out;
  int64_t pid = -5;
  PIDOptions o = w.Options();
  // Uses the real query: PID skips only null and 0, so -5 is watched and then found not to exist.
  o.exists = ProcessExists;
  PID(w.ctx, w.Cancel(), &pid, o);
  EXPECT_EQ(out.Text(), "Exit when the following process id (pid) exits: -5\n");
  ASSERT_TRUE(w.clock.WaitForPending(1));
  w.clock.Advance(2s);
  EXPECT_EQ(RecvWithin(w.exits), 0);
}

TEST(PID, EndedContextExitsZero) {
  Watch w;
  CapturedStdout out;
  auto [ctx, cancel] = base::WithCancel(w.ctx);
  int64_t pid = 7;
  PID(ctx, w.Cancel(), &pid, w.Options());
  ASSERT_TRUE(w.clock.WaitForPending(1));
  // Ending the context wakes the sleeper without any advance of the clock, hence no check was
  // made.
  cancel();
  EXPECT_EQ(RecvWithin(w.exits), 0);
  EXPECT_TRUE(w.cancelled.load());
  EXPECT_EQ(w.checks.load(), 0);
}

TEST(PID, NoIdWatchesNothing) {
  Watch w;
  CapturedStdout out;
  int64_t zero = 0;
  PID(w.ctx, w.Cancel(), &zero, w.Options());
  PID(w.ctx, w.Cancel(), nullptr, w.Options());
  EXPECT_EQ(out.Text(), "");
  // No sleeper on the clock means that no watcher is waiting.
  EXPECT_EQ(w.clock.Pending(), 0u);
}

TEST(CountsTwoProcessesNamed, SeesACopyOfThisProgram) {
  auto name = osext::ExecutableName();
  ASSERT_TRUE(name.ok());
  // Finds just the test program itself, provided no other run of it is going on at the same time.
  auto alone = CountsTwoProcessesNamed(*name);
  ASSERT_TRUE(alone.ok()) << alone.error().Text();
  EXPECT_FALSE(*alone);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A forked child runs the same executable file, so its /proc entry gives the same base name.
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  // The result is kept and judged only after the child is killed and reaped; an ASSERT before that
  // could return and leave it running.
  auto two = CountsTwoProcessesNamed(*name);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_TRUE(*two);
  EXPECT_FALSE(*CountsTwoProcessesNamed("no-such-program-name"));
}

// Options for the hand-over with a clone answer the test sets; hold and poll keep their defaults
// of 2 s and 1 s.
struct Lock {
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  bool clone = false;
  base::Chan<int> exits{1};
  LockOptions Options() {
    LockOptions o;
    o.checkIfClone = [this](const base::Context&) -> base::Result<bool> { return clone; };
    o.exit = [this](int status) { exits.Send(status); };
    return o;
  }
};

TEST(CloneWithLockFile, NewCopyHoldsThenWatches) {
  TempDir d;
  std::string lock = d.path() + "/mervox.lock";
  // With no clone reported, this file has to be unlinked first. Left in place, it would lead to
  // the "start lock exit" path and no hold would begin.
  std::ofstream(lock) << "stale";
  Lock l;
  CapturedStdout out;
  // Begins as an error, so the ok check below proves that the call assigned its result.
  base::Error result = base::Error::New("not returned");
  // The call blocks for the whole hold, so it needs a thread of its own while the test moves the
  // clock.
  std::thread t([&] { result = CloneWithLockFile(l.ctx, lock, l.Options()); });
  ASSERT_TRUE(l.clock.WaitForPending(1));
  // The stale lock was removed and a fresh, empty one is held.
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  l.clock.Advance(2s);
  t.join();
  EXPECT_TRUE(result.ok()) << result.Text();
  EXPECT_FALSE(FileExists(lock));

  // The watcher looks at once and then every second.
  ASSERT_TRUE(l.clock.WaitForPending(1));
  // One poll with no file there: the watcher goes back to sleep instead of exiting.
  l.clock.Advance(1s);
  ASSERT_TRUE(l.clock.WaitForPending(1));
  EXPECT_FALSE(l.exits.TryRecv().has_value());
  std::ofstream(lock).close();  // a newer copy takes over
  l.clock.Advance(1s);
  EXPECT_EQ(RecvWithin(l.exits), 1);
  EXPECT_EQ(out.Text(), "lock exit\n");
}

TEST(CloneWithLockFile, CopyStartedDuringAHoldExitsZero) {
  TempDir d;
  std::string lock = d.path() + "/mervox.lock";
  std::ofstream(lock).close();
  Lock l;
  l.clone = true;  // another copy runs: its lock is not stale
  CapturedStdout out;
  EXPECT_TRUE(CloneWithLockFile(l.ctx, lock, l.Options()).ok());
  EXPECT_EQ(RecvWithin(l.exits), 0);
  EXPECT_EQ(out.Text(), "start lock exit\n");
  // The file belongs to the copy that is holding it, so the one that gives way must leave it.
  EXPECT_TRUE(FileExists(lock));
}

TEST(CloneWithLockFile, EndedContextDuringTheHold) {
  TempDir d;
  std::string lock = d.path() + "/mervox.lock";
  Lock l;
  l.clone = true;
  auto [ctx, cancel] = base::WithCancel(l.ctx);
  // The capture gives the thread its own copy of the cancellable context.
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(CloneWithLockFile(ctx, lock, l.Options()).ok()); });
  ASSERT_TRUE(l.clock.WaitForPending(1));
  EXPECT_TRUE(FileExists(lock));
  cancel();
  t.join();
  EXPECT_FALSE(FileExists(lock));
  EXPECT_EQ(l.clock.Pending(), 0u);  // no watcher
}

TEST(CloneWithLockFile, Errors) {
  Lock l;
  // The clone answer is false here, so the unlink fails unnoticed first and the error comes from
  // the open.
  EXPECT_EQ(CloneWithLockFile(l.ctx, "/nonexistent-dir/mervox.lock", l.Options()).Text(),
            "open /nonexistent-dir/mervox.lock: no such file or directory");
  LockOptions o = l.Options();
  o.checkIfClone = [](const base::Context&) -> base::Result<bool> {
    return base::Error::New("process list: boom");
  };
  // The clone test fails before the path is touched, so no file is made in /tmp.
  EXPECT_EQ(CloneWithLockFile(l.ctx, "/tmp/x.lock", o).Text(), "process list: boom");
}

}  // namespace
}  // namespace mervox::appexit
