#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/select.hpp"
#include "base/timer.hpp"

namespace base {
namespace {

TEST(ManualClock, RunsDueCallsInTimeOrder) {
  ManualClock clock(Time::FromUnix(1000));
  std::vector<int> order;
  clock.AfterFunc(seconds(3), [&] { order.push_back(3); });
  clock.AfterFunc(seconds(1), [&] { order.push_back(1); });
  auto h = clock.AfterFunc(seconds(2), [&] { order.push_back(2); });
  clock.AfterFunc(seconds(10), [&] { order.push_back(10); });
  EXPECT_TRUE(h->Stop());
  EXPECT_FALSE(h->Stop());
  clock.Advance(seconds(5));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.Now(), Time::FromUnix(1005));
  EXPECT_EQ(clock.Pending(), 1u);
}

TEST(ManualClock, CallSeesItsOwnDueTime) {
  ManualClock clock(Time::FromUnix(0));
  Time seen;
  clock.AfterFunc(seconds(2), [&] { seen = clock.Now(); });
  clock.Advance(seconds(9));
  EXPECT_EQ(seen, Time::FromUnix(2));
}

TEST(Timer, FiresOnceAndResets) {
  ManualClock clock;
  Timer t(seconds(2), clock);
  clock.Advance(seconds(1));
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
  clock.Advance(seconds(10));
  EXPECT_FALSE(t.C().TryRecv().has_value());
  t.Reset(seconds(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
  t.Reset(seconds(5));
  EXPECT_TRUE(t.Stop());
  clock.Advance(seconds(5));
  EXPECT_FALSE(t.C().TryRecv().has_value());
}

TEST(Ticker, TicksEveryPeriodAndDropsMissedTicks) {
  ManualClock clock(Time::FromUnix(0));
  Ticker tk(seconds(20), clock);
  clock.Advance(seconds(20));
  auto first = tk.C().TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Time::FromUnix(20));
  // Three periods pass without a reader: one tick waits, not three.
  clock.Advance(seconds(60));
  EXPECT_TRUE(tk.C().TryRecv().has_value());
  EXPECT_FALSE(tk.C().TryRecv().has_value());
  tk.Reset(seconds(5));
  clock.Advance(seconds(5));
  EXPECT_TRUE(tk.C().TryRecv().has_value());
  tk.Stop();
  clock.Advance(seconds(50));
  EXPECT_FALSE(tk.C().TryRecv().has_value());
}

// Runs fn on a thread of its own and gives it a generous bound: a deadlock
// ends the test program with a message, since a hung thread cannot be joined.
void EndsOrAbort(const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([fn = std::move(fn), done] {
    fn();
    *done = true;
  }).detach();
  for (int i = 0; i < 3000 && !*done; ++i) std::this_thread::sleep_for(milliseconds(10));
  if (!*done) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::abort();
  }
}

// A manual clock on which another thread moves the time forward right after
// the first Now() that follows Arm(): the code under test then computes its
// wait from a now that has already passed.
class RacedClock : public ManualClock {
 public:
  using ManualClock::ManualClock;
  void Arm(Duration step) { step_ = step; }
  Time Now() override {
    const Time t = ManualClock::Now();
    if (auto step = step_.exchange(Duration::zero()); step > Duration::zero())
      std::thread([this, step] { Advance(step); }).join();
    return t;
  }

 private:
  std::atomic<Duration> step_{Duration::zero()};
};

// A call due at once never runs on the asking thread, which may hold a lock
// the call takes; an Advance returns only once it has run.
TEST(ManualClock, CallDueAtOnceRunsOffTheAskingThread) {
  ManualClock clock;
  std::mutex mu;
  bool ran = false;
  std::thread::id ranOn, askedOn;
  EndsOrAbort("a call due at once ran under its caller's lock", [&] {
    std::lock_guard lk(mu);
    askedOn = std::this_thread::get_id();
    clock.AfterFunc(Duration::zero(), [&] {
      std::lock_guard g(mu);
      ran = true;
      ranOn = std::this_thread::get_id();
    });
    clock.AfterFunc(-seconds(1), [&] { std::lock_guard g(mu); });
  });
  clock.Advance(Duration::zero());
  std::lock_guard lk(mu);
  EXPECT_TRUE(ran);
  EXPECT_NE(ranOn, askedOn);
  EXPECT_EQ(clock.Pending(), 0u);
  // A call due at once may be taken by the clock's thread before Stop comes:
  // Stop says whether it prevented the call, and a prevented call never runs.
  std::atomic<bool> stoppedRan = false;
  auto h = clock.AfterFunc(Duration::zero(), [&] { stoppedRan = true; });
  const bool prevented = h->Stop();
  clock.Advance(seconds(1));
  EXPECT_EQ(stoppedRan.load(), !prevented);
}

// The clock moves on between the ticker's reading of the time and the arming
// of its timer, so the wait comes out at or below zero: the ticker still
// starts, ticks, resets and stops.
TEST(Ticker, ClockMovedWhileItArmsItsTimer) {
  RacedClock clock(Time::FromUnix(0));
  std::optional<Ticker> tk;
  clock.Arm(seconds(25));
  EndsOrAbort("the ticker armed its timer under its own lock",
              [&] { tk.emplace(seconds(20), clock); });
  clock.Advance(Duration::zero());
  auto first = tk->C().TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Time::FromUnix(25));
  // The ticker keeps its period: the next tick is due at 40.
  clock.Advance(seconds(14));
  EXPECT_FALSE(tk->C().TryRecv().has_value());
  clock.Advance(seconds(1));
  auto second = tk->C().TryRecv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Time::FromUnix(40));
  clock.Arm(seconds(10));
  EndsOrAbort("the ticker's reset armed its timer under its own lock",
              [&] { tk->Reset(seconds(5)); });
  clock.Advance(Duration::zero());
  EXPECT_TRUE(tk->C().TryRecv().has_value());
  tk->Stop();
  clock.Advance(seconds(60));
  EXPECT_FALSE(tk->C().TryRecv().has_value());
  EXPECT_EQ(clock.Pending(), 0u);
}

// A timer asked for with no wait while the asking thread holds a lock that
// the receiver's side takes.
TEST(Timer, ZeroWaitDeliversWithoutTheAskingThread) {
  ManualClock clock;
  std::optional<Timer> t;
  EndsOrAbort("a zero timer", [&] { t.emplace(Duration::zero(), clock); });
  clock.Advance(Duration::zero());
  EXPECT_TRUE(t->C().TryRecv().has_value());
  auto c = After(-seconds(1), clock);
  EXPECT_TRUE(c.Recv().has_value());
}

TEST(RealClock, TimerAndTickerFire) {
  Timer t(milliseconds(10));
  EXPECT_TRUE(t.C().Recv().has_value());
  Ticker tk(milliseconds(5));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(tk.C().Recv().has_value());
  auto c = After(milliseconds(1));
  EXPECT_TRUE(c.Recv().has_value());
}

// A timer reset on every file event must not pile up queue entries until
// their due times.
TEST(RealClock, StoppedAndResetTimersLeaveTheQueue) {
  const size_t before = RealClockPending();
  {
    Timer t(hours(1));
    for (int i = 0; i < 1000; i++) t.Reset(hours(1));
    EXPECT_LE(RealClockPending(), before + 1);
    EXPECT_TRUE(t.Stop());
    EXPECT_LE(RealClockPending(), before);
    Ticker tk(hours(1));
    for (int i = 0; i < 100; i++) tk.Reset(hours(1));
    EXPECT_LE(RealClockPending(), before + 1);
  }
  EXPECT_LE(RealClockPending(), before);
  // A stopped timer still never fires, and a running one due after it still
  // does. A timer that fired before it could be stopped (a slow machine) is
  // made again.
  std::optional<Timer> stopped;
  bool wasStopped = false;
  for (int i = 0; i < 100 && !wasStopped; i++) {
    stopped.emplace(milliseconds(20));
    wasStopped = stopped->Stop();
  }
  ASSERT_TRUE(wasStopped);
  Timer live(milliseconds(40));
  EXPECT_TRUE(live.C().Recv().has_value());
  EXPECT_FALSE(stopped->C().TryRecv().has_value());
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 5; i++) {
    wg.Add();
    Go("worker", [&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 5);
}

TEST(WaitGroup, WaitWithContextGivesUp) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  EXPECT_FALSE(wg.Wait(ctx));
  t.join();
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context::Background()));
}

// The context's end runs callbacks outside its lock, so a Wait can return and
// its group be destroyed while the group's wake-up is about to run. An earlier
// callback holds the end at that point until the group is gone.
TEST(WaitGroup, GroupMayGoWhileTheContextsEndIsStillRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto* wg = new WaitGroup();
  wg->Add();
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;
  // Registered first, so it runs first when the context ends.
  (void)ctx.OnCancel([&] {
    wg->Done();  // lets the Wait below return
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return gone; });
  });
  std::thread waiter([&, c = ctx] {
    EXPECT_TRUE(wg->Wait(c));
    delete wg;
    std::lock_guard lk(mu);
    gone = true;
    cv.notify_all();
  });
  while (ctx.CallbackCount() < 2) std::this_thread::yield();
  // Runs the callbacks on this thread: the first, then the group's wake-up. A
  // wake-up that touched the freed group may hang in the freed mutex; that
  // counts as the failure it is.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(milliseconds(10));
    if (!ended) {
      std::fprintf(stderr, "the context's end hung in a destroyed group's wake-up\n");
      std::abort();
    }
  });
  cancel();
  ended = true;
  waiter.join();
  watchdog.join();
}

}  // namespace
}  // namespace base
