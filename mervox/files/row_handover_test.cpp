#include "mervox/files/row_handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>


namespace mervox::files {
namespace {

using Event = RowHandOver::Event;

// Waits (bounded) until cond holds.
template <typename Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The crawl never waits for the loop: with nobody taking, every row is put
// and the result handed over. The loop then gets every row at once, before
// the signals and the result.
TEST(RowHandOver, RowsThenTheResult) {
  base::Context ctx = base::Context::Background();
  RowHandOver h(ctx);
  std::atomic<bool> finished{false};
  h.NetworkDown();
  std::thread crawl([&] {
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(h.Put());
    h.Finish(base::Error::New("done here"));
    finished = true;
  });
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
  crawl.join();
  Event e = h.Next();
  EXPECT_EQ(e.kind, Event::kRow);
  EXPECT_EQ(e.rows, 5000);
  EXPECT_EQ(h.Next().kind, Event::kNetworkDown);
  e = h.Next();
  EXPECT_EQ(e.kind, Event::kResult);
  EXPECT_EQ(e.result.Text(), "done here");
}

// A loop that took rows gets the next ones once the pace has passed, all
// those put meanwhile together: a crawl that puts a row every 50 us for
// 200 ms hands them over in a few dozen takes at most, each row once.
TEST(RowHandOver, RowsComeAtMostOnceAPace) {
  base::Context ctx = base::Context::Background();
  RowHandOver h(ctx);
  int64_t put = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread crawl([&] {
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
      EXPECT_TRUE(h.Put());
      ++put;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    h.Finish({});
  });
  int64_t got = 0, takes = 0;
  for (;;) {
    Event e = h.Next();
    if (e.kind == Event::kResult) break;
    ASSERT_EQ(e.kind, Event::kRow);
    EXPECT_GE(e.rows, 1);
    got += e.rows;
    ++takes;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  crawl.join();
  EXPECT_EQ(got, put);
  EXPECT_GT(put, takes * 2) << "rows are taken together";
  EXPECT_LE(takes, took / RowHandOver::kRowPace + 2);
}

// A loop asleep in Next wakes for a network-down signal, for the result and
// for a row; a signal or the result cuts short the pause after a take, and
// the rows waiting then come first.
TEST(RowHandOver, SignalsWakeAWaitingLoopAndNoneIsLost) {
  base::Context ctx = base::Context::Background();
  RowHandOver h(ctx);
  std::atomic<int> step{0};
  std::thread loop([&] {
    EXPECT_EQ(h.Next().kind, Event::kNetworkDown);
    step = 1;
    Event e = h.Next();
    EXPECT_EQ(e.kind, Event::kRow);
    EXPECT_EQ(e.rows, 1);
    step = 2;
    e = h.Next();
    EXPECT_EQ(e.kind, Event::kResult);
    EXPECT_EQ(e.result.Text(), "over");
    step = 3;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is asleep
  EXPECT_EQ(step, 0);
  h.NetworkDown();
  EXPECT_TRUE(Eventually([&] { return step.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(h.Put());
  EXPECT_TRUE(Eventually([&] { return step.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.Finish(base::Error::New("over"));
  EXPECT_TRUE(Eventually([&] { return step.load() == 3; }));
  loop.join();

  // Rows, then three signals, all within the pace after a take.
  RowHandOver h2(ctx);
  EXPECT_TRUE(h2.Put());
  Event e = h2.Next();
  EXPECT_EQ(e.kind, Event::kRow);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(h2.Put());
  for (int i = 0; i < 3; ++i) h2.NetworkDown();
  const auto before = std::chrono::steady_clock::now();
  e = h2.Next();
  EXPECT_EQ(e.kind, Event::kRow);
  EXPECT_EQ(e.rows, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h2.Next().kind, Event::kNetworkDown) << i;
  EXPECT_TRUE(h2.Put());
  h2.Finish({});
  e = h2.Next();
  EXPECT_EQ(e.kind, Event::kRow);
  EXPECT_EQ(e.rows, 1);
  e = h2.Next();
  EXPECT_EQ(e.kind, Event::kResult);
  EXPECT_FALSE(e.result);
  EXPECT_LT(std::chrono::steady_clock::now() - before, RowHandOver::kRowPace)
      << "the signals and the result did not wait for the pace";
}

// The context's end releases a loop that waits for a row, and comes before
// rows not yet taken; a row put after it is refused.
TEST(RowHandOver, TheEndReleasesBothSides) {
  auto run = base::WithCancel(base::Context::Background());
  const base::Context ctx = run.first;
  RowHandOver h(ctx);
  EXPECT_TRUE(h.Put());
  run.second();
  EXPECT_FALSE(h.Put());
  EXPECT_EQ(h.Next().kind, Event::kEnded);

  auto run2 = base::WithCancel(base::Context::Background());
  RowHandOver h2(run2.first);
  std::thread end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run2.second();
  });
  EXPECT_EQ(h2.Next().kind, Event::kEnded);
  end.join();
  EXPECT_FALSE(h2.Put());

  // Made on a context that has ended already.
  RowHandOver h3(ctx);
  EXPECT_FALSE(h3.Put());
  EXPECT_EQ(h3.Next().kind, Event::kEnded);
}

// A crawl that sees the context's end before the hand-over does (it is woken
// by the context's own wake-up, the hand-over by a later callback of the
// same end) hands over its result first: the loop still reports the end.
TEST(RowHandOver, TheEndComesBeforeAResultThatCameOfIt) {
  auto run = base::WithCancel(base::Context::Background());
  const base::Context ctx = run.first;
  RowHandOver* handOver = nullptr;
  std::atomic<bool> loopReturned{false};
  // Registered before the hand-over's own callback, so it runs first.
  ctx.OnCancel([&] {
    handOver->Finish(base::Canceled());
    // Let the loop take what it finds before the hand-over hears of the end.
    Eventually([&] { return loopReturned.load(); });
  });
  RowHandOver h(ctx);
  handOver = &h;
  Event e;
  std::thread loop([&] {
    e = h.Next();
    loopReturned = true;
  });
  run.second();
  loop.join();
  EXPECT_EQ(e.kind, Event::kEnded);
}

// The end while rows flow: both sides return, and no row is counted twice
// nor one the crawl was refused.
TEST(RowHandOver, EndsWhileRowsFlow) {
  for (int round = 0; round < 20; ++round) {
    auto run = base::WithCancel(base::Context::Background());
    RowHandOver h(run.first);
    std::atomic<int> put{0};
    std::thread crawl([&] {
      while (h.Put()) ++put;
    });
    int64_t got = 0;
    std::thread end([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      run.second();
    });
    for (;;) {
      Event e = h.Next();
      if (e.kind == Event::kEnded) break;
      ASSERT_EQ(e.kind, Event::kRow);
      got += e.rows;
    }
    end.join();
    crawl.join();
    EXPECT_LE(got, put.load());
  }
}

// Rows and signals that come while the other side is still polling, just
// after it went to sleep, and long after: each one arrives once, and no side
// stays asleep with something waiting for it.
TEST(RowHandOver, NothingIsMissedWhicheverMomentItComes) {
  base::Context ctx = base::Context::Background();
  RowHandOver h(ctx);
  constexpr int kRows = 3000;
  // Busy pauses from none to a few hundred microseconds, so that each
  // hand-over meets the other side at a different point of its wait.
  auto pause = [](int i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 37) % 400);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  std::atomic<int> downsSent{0};
  std::thread crawl([&] {
    for (int i = 0; i < kRows; ++i) {
      pause(i);
      if (i % 7 == 0) {
        h.NetworkDown();
        ++downsSent;
      }
      EXPECT_TRUE(h.Put());
    }
    pause(kRows);
    h.Finish(base::Error::New("end"));
  });
  int64_t rows = 0;
  int downs = 0;
  for (int n = 0;; ++n) {
    if (n % 5 == 0) pause(n * 3);
    Event e = h.Next();
    if (e.kind == Event::kNetworkDown) {
      ++downs;
      continue;
    }
    if (e.kind == Event::kResult) {
      EXPECT_EQ(e.result.Text(), "end");
      break;
    }
    ASSERT_EQ(e.kind, Event::kRow);
    rows += e.rows;
  }
  crawl.join();
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(downs, downsSent.load());
}

}  // namespace
}  // namespace mervox::files
