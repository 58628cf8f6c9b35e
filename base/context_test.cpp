/*
 * Checks contexts as a tree: how a cancel or a deadline travels from a parent to its children,
 * which reason Err then gives, and when callbacks run. Tests that need time attach a ManualClock
 * through WithClock and move it with Advance, so hours pass without a real wait. Where a sleep and
 * its wake-up sit on different threads, WaitForPending comes first, because the wake-up has to
 * find the sleeper's timer already set.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/select.hpp"
#include "base/timer.hpp"

namespace base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Done().TryRecv().has_value());
}

TEST(Context, CancelEndsTheSubtreeOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [a, cancelA] = WithCancel(parent);
  auto [b, cancelB] = WithCancel(parent);
  auto [a1, cancelA1] = WithCancel(a);
  cancelA();
  // The grandchild a1 ends with its parent a and for the same reason, while the sibling b and the
  // parent above stay live.
  EXPECT_EQ(a.Err().Text(), "context canceled");
  EXPECT_TRUE(a.Err().Is(Canceled()));
  EXPECT_EQ(a1.Err().Text(), "context canceled");
  EXPECT_TRUE(b.Err().ok());
  EXPECT_TRUE(parent.Err().ok());
  cancelParent();
  EXPECT_TRUE(b.Err().Is(Canceled()));
  cancelParent();  // idempotent
  // Both contexts have ended by now, b through parent and a1 through a, so these calls come after
  // the end.
  cancelB();
  cancelA1();
}

TEST(Context, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(Canceled()));
  EXPECT_EQ(child.Done().Recv(), std::nullopt);
  cancelChild();
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  auto root = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(5));
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now().Add(seconds(5)));
  // After 4 of the 5 seconds the context is live; the next second lands exactly on the deadline,
  // and that already counts as passed.
  clock.Advance(seconds(4));
  EXPECT_TRUE(ctx.Err().ok());
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().IsKind(ErrorKind::Deadline));
  // A child inherits the parent's reason and a later deadline is capped.
  auto [child, cancelChild] = WithTimeout(ctx, hours(1));
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
  cancel();
  cancelChild();
}

TEST(Context, ParentDeadlineCapsChild) {
  ManualClock clock;
  auto root = WithClock(Context::Background(), clock);
  auto [p, cp] = WithTimeout(root, seconds(2));
  auto [c, cc] = WithTimeout(p, seconds(10));
  // The parent ends after 2 seconds and the child asked for 10, so the child reports the earlier
  // time.
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  clock.Advance(seconds(2));
  EXPECT_TRUE(c.Err().Is(DeadlineExceeded()));
  cp();
  cc();
}

TEST(Context, PastDeadlineEndsAtOnce) {
  ManualClock clock;
  auto root = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithDeadline(root, clock.Now().Add(seconds(-1)));
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  cancel();
}

TEST(Context, CancelBeforeDeadlineStopsTheTimer) {
  ManualClock clock;
  auto root = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(5));
  // The deadline holds one timer on the clock, and cancelling has to remove it before it fires.
  EXPECT_EQ(clock.Pending(), 1u);
  cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_TRUE(ctx.Err().Is(Canceled()));
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  ctx.OnCancel([&] { a++; });
  const uint64_t id = ctx.OnCancel([&] { b++; });
  ctx.Unregister(id);
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  // On an ended context the callback runs inside the OnCancel call, and the id is 0 because
  // nothing is registered.
  EXPECT_EQ(ctx.OnCancel([&] { late++; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(Context, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 50; round++) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    std::vector<std::thread> ts;
    // A worker may create its child before or after the cancel. Both orders must wake Recv, or the
    // joins below hang.
    for (int i = 0; i < 8; i++)
      ts.emplace_back([&, r = root] {
        auto [c, cc] = WithCancel(r);
        c.Done().Recv();
        ended++;
        cc();
      });
    std::thread canceller([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    canceller.join();
    EXPECT_EQ(ended.load(), 8);
  }
}

TEST(Context, WaitsUseTheContextsClock) {
  ManualClock clock;
  auto ctx = WithClock(Context::Background(), clock);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(Sleep(ctx, minutes(30)).ok());
    woke = true;
  });
  // Advancing before the sleeper has set its timer would leave it waiting for 30 minutes that
  // never come.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(woke.load());
  clock.Advance(minutes(30));
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(Context, SleepEndsWithTheContext) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  std::thread t([c = cancel, &clock] {
    clock.WaitForPending(1);
    c();
  });
  // Nobody advances the clock here, so the cancel is what ends this sleep.
  Error err = Sleep(ctx, hours(1));
  EXPECT_EQ(err.Text(), "context canceled");
  t.join();
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Context, DroppedChildrenLeaveNothingOnTheParent) {
  ManualClock clock;
  auto [root, cancel] = WithCancel(WithClock(Context::Background(), clock));
  for (int i = 0; i < 100; i++) {
    // Both children go out of scope at the end of each pass without cancelD being called, while
    // root lives on.
    auto c = WithClock(root, clock);
    auto [d, cancelD] = WithTimeout(root, seconds(5));
    (void)c;
    (void)d;
  }
  // Nothing left registered: no deadline timers on the clock and no
  // callbacks on the parent.
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(root.CallbackCount(), 0u);
  cancel();
}

}  // namespace
}  // namespace base
