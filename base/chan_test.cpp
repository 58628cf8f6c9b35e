#include "base/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/select.hpp"
#include "base/timer.hpp"

namespace base {
namespace {

// Runs fn on a thread of its own. A blocked thread that is never woken would
// hang the test binary: after a generous bound that counts as a failure.
void RunsToTheEnd(const char* what, std::function<void()> fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return done.get();
  std::fprintf(stderr, "%s: a blocked thread was never woken\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load()) << "a send on a rendezvous queue completed with no receiver";
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, TrySendOnRendezvousNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::thread t([&] { EXPECT_EQ(ch.Recv(), 5); });
  while (!ch.TrySend(5)) std::this_thread::yield();
  t.join();
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<std::string> ch(3);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  ch.Close();  // a second close is harmless
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> in(0), out(0);
  std::thread r([&] { EXPECT_EQ(in.Recv(), std::nullopt); });
  std::thread s([&] { EXPECT_FALSE(out.Send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  in.Close();
  out.Close();
  r.join();
  s.join();
}

TEST(Chan, SendReplaceKeepsOnlyTheLatest) {
  Chan<int> ch(1);
  ch.SendReplace(1);
  ch.SendReplace(2);
  ch.SendReplace(3);
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.Recv(), 3);
  ch.Close();
  ch.SendReplace(4);  // no-op on a closed queue, no crash
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, SendReplaceHandsToAWaitingReceiver) {
  Chan<int> ch(1);
  std::thread t([&] { EXPECT_EQ(ch.Recv(), 9); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.SendReplace(9);
  t.join();
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, BlockedSenderMovesIntoFreedBuffer) {
  Chan<int> ch(1);
  ch.Send(1);
  std::thread t([&] { EXPECT_TRUE(ch.Send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; p++)
      ts.emplace_back([&, p] {
        for (int i = 1; i <= kPer; i++) ch.Send(p * kPer + i);
      });
    std::vector<std::thread> cs;
    for (int c = 0; c < 3; c++)
      cs.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          count++;
        }
      });
    for (auto& t : ts) t.join();
    ch.Close();
    for (auto& t : cs) t.join();
    const long n = kProducers * kPer;
    EXPECT_EQ(count.load(), n) << "capacity " << cap;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << "capacity " << cap;
  }
}

// One Close completes every blocked receive, send and select on its queue
// at once; each of them must be woken, not only the first.
TEST(Chan, CloseWakesEveryWaiterItCompletes) {
  RunsToTheEnd("close", [] {
    for (int round = 0; round < 50; round++) {
      Chan<int> in(0), out(0), never(0);
      std::atomic<int> started{0}, ended{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < 3; i++) {
        ts.emplace_back([&] {
          started++;
          EXPECT_EQ(in.Recv(), std::nullopt);
          ended++;
        });
        ts.emplace_back([&] {
          started++;
          std::optional<int> got = 5;
          Select().Recv<int>(in, [&](std::optional<int> v) { got = v; }).Recv(never).Wait();
          EXPECT_EQ(got, std::nullopt);
          ended++;
        });
        ts.emplace_back([&] {
          started++;
          EXPECT_FALSE(out.Send(1));
          ended++;
        });
        ts.emplace_back([&] {
          started++;
          bool sent = true;
          Select().Send<int>(out, 2, [&](bool ok) { sent = ok; }).Recv(never).Wait();
          EXPECT_FALSE(sent);
          ended++;
        });
      }
      while (started.load() < 12) std::this_thread::yield();
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      in.Close();
      out.Close();
      for (auto& t : ts) t.join();
      EXPECT_EQ(ended.load(), 12);
    }
  });
}

// Values relayed through a chain of rendezvous queues, by plain receives on
// one hop and selects on the next (as a forwarding task has it), arrive each
// once and in order; with replace-latest buffers (status texts) a reader may
// skip values but never sees one twice, out of order, or misses the last.
TEST(Chan, RelayChainsKeepEveryValueInOrder) {
  RunsToTheEnd("relay", [] {
    constexpr int kN = 20000;
    {
      Chan<int> a(0), b(0), c(0);
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread src([&] {
        for (int i = 1; i <= kN; i++) ASSERT_TRUE(a.Send(i));
        a.Close();
      });
      std::thread hop1([&] {
        while (auto v = a.Recv()) ASSERT_TRUE(b.Send(*v));
        b.Close();
      });
      std::thread hop2([&, ctx = ctx] {
        for (bool open = true; open;)
          Select()
              .Recv<int>(b,
                         [&](std::optional<int> v) {
                           if (!v) {
                             open = false;
                             return;
                           }
                           ASSERT_TRUE(SendCtx(ctx, c, *v));
                         })
              .Done(ctx)
              .Wait();
        c.Close();
      });
      int want = 1;
      while (auto v = RecvCtx(ctx, c)) {
        ASSERT_EQ(*v, want);
        want++;
      }
      EXPECT_EQ(want, kN + 1);
      src.join();
      hop1.join();
      hop2.join();
      cancel();
    }
    {
      Chan<int> a(1), b(1);
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread src([&] {
        for (int i = 1; i <= kN; i++) a.SendReplace(i);
        a.Close();
      });
      std::thread hop([&, ctx = ctx] {
        while (auto v = RecvCtx(ctx, a)) b.SendReplace(*v);
        b.Close();
      });
      int last = 0;
      std::atomic<int> seen{0};
      while (auto v = b.Recv()) {
        ASSERT_GT(*v, last);
        last = *v;
        seen++;
      }
      EXPECT_EQ(last, kN);
      EXPECT_GE(seen.load(), 1);
      src.join();
      hop.join();
      cancel();
    }
  });
}

// Every kind of send into a relayed queue lands in the target at once, and a
// reader blocked on the target wakes for it.
TEST(Chan, RelaySendsEveryValueIntoTheTargetAndWakesItsReader) {
  RunsToTheEnd("relay wakes", [] {
    Chan<int> from(1), to(0);
    ASSERT_TRUE(from.RelayTo(to));
    std::promise<std::optional<int>> got;
    std::thread reader([&] { got.set_value(to.Recv()); });
    // The reader may not wait yet: a rendezvous target keeps nothing, so
    // send until one value is taken.
    auto f = got.get_future();
    for (int i = 1; f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
      from.SendReplace(i);
    reader.join();
    std::optional<int> v = f.get();
    ASSERT_TRUE(v.has_value());
    EXPECT_GE(*v, 1);
    EXPECT_EQ(from.Len(), 0u);
  });
  Chan<int> from(1), to(3);
  ASSERT_TRUE(from.RelayTo(to));
  EXPECT_TRUE(from.TrySend(1));
  EXPECT_TRUE(from.Send(2));  // would block on a full queue of its own
  from.SendReplace(3);
  EXPECT_TRUE(Select().Send<int>(from, 4).Default().Wait() == 0);
  EXPECT_EQ(from.Len(), 0u);
  // Replace-latest into a target of three: the oldest went.
  EXPECT_EQ(to.Recv(), std::optional<int>(2));
  EXPECT_EQ(to.Recv(), std::optional<int>(3));
  EXPECT_EQ(to.Recv(), std::optional<int>(4));
  EXPECT_EQ(to.Len(), 0u);
}

// Values that waited in the queue before the relay move first, in order; a
// closed queue still hands over what it held, and sets no relay.
TEST(Chan, RelayMovesWaitingValuesFirstEvenFromAClosedQueue) {
  Chan<int> from(2), to(4);
  ASSERT_TRUE(from.TrySend(1));
  ASSERT_TRUE(from.TrySend(2));
  ASSERT_TRUE(from.RelayTo(to));
  ASSERT_TRUE(from.TrySend(3));
  EXPECT_EQ(to.Recv(), std::optional<int>(1));
  EXPECT_EQ(to.Recv(), std::optional<int>(2));
  EXPECT_EQ(to.Recv(), std::optional<int>(3));

  Chan<int> closed(1), to2(1);
  ASSERT_TRUE(closed.TrySend(7));
  closed.Close();
  EXPECT_FALSE(closed.RelayTo(to2));
  EXPECT_EQ(to2.TryRecv(), std::optional<int>(7));
  EXPECT_FALSE(closed.TrySend(8));
  EXPECT_EQ(to2.Len(), 0u);
}

// A sender blocked on a full queue completes when the relay is set, its
// value behind the buffered one.
TEST(Chan, RelayCompletesABlockedSend) {
  RunsToTheEnd("relay blocked send", [] {
    Chan<int> from(1), to(2);
    ASSERT_TRUE(from.TrySend(1));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      EXPECT_TRUE(from.Send(2));
      sent = true;
    });
    // Most often the sender waits by now; had it not come yet, its send goes
    // through the relay behind the moved value, and the order is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(from.RelayTo(to));
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(to.Recv(), std::optional<int>(1));
    EXPECT_EQ(to.Recv(), std::optional<int>(2));
  });
}

// StopRelay and Close of the relayed queue end the relay; closing the target
// drops what is relayed to it and wakes the target's readers.
TEST(Chan, RelayEndsWithStopRelayOrCloseAndAClosedTargetDropsValues) {
  Chan<int> from(1), to(1);
  ASSERT_TRUE(from.RelayTo(to));
  from.SendReplace(1);
  from.StopRelay();
  from.SendReplace(2);
  EXPECT_EQ(to.TryRecv(), std::optional<int>(1));
  EXPECT_EQ(to.TryRecv(), std::nullopt);
  EXPECT_EQ(from.TryRecv(), std::optional<int>(2));

  ASSERT_TRUE(from.RelayTo(to));
  from.Close();
  EXPECT_FALSE(to.Closed());
  EXPECT_TRUE(to.TrySend(3));  // the target is still open and empty
  EXPECT_EQ(to.TryRecv(), std::optional<int>(3));

  RunsToTheEnd("relay closed target", [] {
    Chan<int> a(1), b(0);
    ASSERT_TRUE(a.RelayTo(b));
    std::promise<std::optional<int>> got;
    std::thread reader([&] { got.set_value(b.Recv()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b.Close();
    reader.join();
    EXPECT_EQ(got.get_future().get(), std::nullopt);
    a.SendReplace(4);  // dropped: the target is closed
    EXPECT_TRUE(a.TrySend(5));
    EXPECT_EQ(a.Len(), 0u);
    EXPECT_EQ(b.TryRecv(), std::nullopt);
  });
}

// A relay that would lead back to its own queue is refused.
TEST(Chan, RelayRefusesALoop) {
  Chan<int> a(1), b(1), c(1);
  EXPECT_FALSE(a.RelayTo(a));
  ASSERT_TRUE(a.RelayTo(b));
  ASSERT_TRUE(b.RelayTo(c));
  EXPECT_FALSE(c.RelayTo(a));
  a.SendReplace(1);  // through b into c
  EXPECT_EQ(c.TryRecv(), std::optional<int>(1));
  EXPECT_EQ(b.Len(), 0u);
}

// Status texts: a writer sends values in order with replace-latest, a relay
// is set while it runs, and the target's reader (selecting with a context,
// as a status collector does) sees them rising, each at most once, and
// always ends with the last one.
TEST(Chan, RelaySetWhileTheSenderRunsEndsWithTheLastValue) {
  RunsToTheEnd("relay last", [] {
    constexpr int kN = 20000;
    for (int round = 0; round < 4; ++round) {
      Chan<int> from(1), to(1);
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::atomic<int> last{0};
      std::thread reader([&, ctx = ctx] {
        while (auto v = RecvCtx(ctx, to)) {
          ASSERT_GT(*v, last.load());
          last = *v;
        }
      });
      std::thread writer([&] {
        for (int i = 1; i <= kN; i++) from.SendReplace(i);
      });
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(from.RelayTo(to));
      writer.join();
      while (last.load() != kN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel();
      reader.join();
      EXPECT_EQ(last.load(), kN);
    }
  });
}

TEST(Select, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  b.Send(4);
  int got = 0;
  const int idx = Select()
                      .Recv<int>(a, [&](std::optional<int> v) { got = *v; })
                      .Recv<int>(b, [&](std::optional<int> v) { got = *v * 10; })
                      .Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 40);
}

TEST(Select, ChoosesRandomlyAmongReadyCases) {
  Chan<int> a(100), b(100);
  int fromA = 0, fromB = 0;
  for (int i = 0; i < 200; i++) {
    a.TrySend(1);
    b.TrySend(1);
    Select().Recv<int>(a, [&](auto) { fromA++; }).Recv<int>(b, [&](auto) { fromB++; }).Wait();
    a.Drain();
    b.Drain();
  }
  EXPECT_GT(fromA, 40);
  EXPECT_GT(fromB, 40);
}

TEST(Select, DefaultWhenNothingIsReady) {
  Chan<int> a(0);
  bool dflt = false;
  EXPECT_EQ(Select().Recv(a).Default([&] { dflt = true; }).Wait(), 1);
  EXPECT_TRUE(dflt);
}

TEST(Select, BlocksUntilASendCompletes) {
  Chan<int> out(0);
  std::thread r([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(out.Recv(), 3);
  });
  bool sent = false;
  Select().Send<int>(out, 3, [&](bool ok) { sent = ok; }).Wait();
  EXPECT_TRUE(sent);
  r.join();
}

TEST(Select, ExactlyOneCaseHappensWhenBothSidesRace) {
  // Two rendezvous queues, one select receiving on both and two senders: the
  // select takes exactly one value, the other sender stays blocked.
  for (int round = 0; round < 200; round++) {
    Chan<int> a(0), b(0);
    std::atomic<int> delivered{0};
    std::thread sa([&] {
      if (a.Send(1)) delivered++;
    });
    std::thread sb([&] {
      if (b.Send(2)) delivered++;
    });
    int got = 0;
    Select().Recv<int>(a, [&](auto v) { got = *v; }).Recv<int>(b, [&](auto v) { got = *v; }).Wait();
    EXPECT_TRUE(got == 1 || got == 2);
    a.Close();
    b.Close();
    sa.join();
    sb.join();
    EXPECT_EQ(delivered.load(), 1);
  }
}

TEST(Select, ClosedQueueIsReadyWithNothing) {
  Chan<int> a(0);
  a.Close();
  std::optional<int> got = 5;
  Select().Recv<int>(a, [&](std::optional<int> v) { got = v; }).Wait();
  EXPECT_EQ(got, std::nullopt);
  bool sentOk = true;
  Select().Send<int>(a, 1, [&](bool ok) { sentOk = ok; }).Wait();
  EXPECT_FALSE(sentOk);
}

TEST(Select, ContextEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Chan<int> never(0);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  bool done = false;
  Select().Recv(never).Done(ctx, [&] { done = true; }).Wait();
  EXPECT_TRUE(done);
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  t.join();
  EXPECT_EQ(RecvCtx(ctx, never), std::nullopt);
  EXPECT_FALSE(SendCtx(ctx, never, 1));
}

TEST(Select, ManySelectorsOnSharedQueuesLoseNothing) {
  Chan<int> a(0), b(4);
  Chan<int> quit(0);
  std::atomic<long> sum{0};
  std::vector<std::thread> rs;
  for (int i = 0; i < 4; i++)
    rs.emplace_back([&] {
      for (bool run = true; run;) {
        Select()
            .Recv<int>(a,
                       [&](auto v) {
                         if (v) sum += *v;
                       })
            .Recv<int>(b,
                       [&](auto v) {
                         if (v) sum += *v;
                       })
            .Recv<int>(quit, [&](auto) { run = false; })
            .Wait();
      }
    });
  std::thread p1([&] {
    for (int i = 1; i <= 3000; i++) a.Send(i);
  });
  std::thread p2([&] {
    for (int i = 1; i <= 3000; i++) b.Send(i);
  });
  p1.join();
  p2.join();
  quit.Close();
  for (auto& t : rs) t.join();
  // A send into the buffered queue ends once the value is stored, so when the
  // selectors see quit some values may still wait there: still in the queue
  // is not lost.
  while (auto v = b.TryRecv()) sum += *v;
  EXPECT_EQ(sum.load(), 2L * 3000 * 3001 / 2);
}

}  // namespace
}  // namespace base
