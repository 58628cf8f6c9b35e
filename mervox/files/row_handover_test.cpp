#include "mervox/files/row_handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/sleeping.hpp"

namespace mervox::files {
namespace {

using Event = RowHandOver::Event;

fileinfo::File Row(const std::string& path) {
  fileinfo::File f;
  f.Path = path;
  return f;
}

// Waits (bounded) until cond holds.
template <typename Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Rows come in order, each one before the crawl goes on to the next, then
// the result; network-down signals come between them.
TEST(RowHandOver, RowsThenTheResult) {
  base::Context ctx = base::Context::Background();
  RowHandOver h(ctx);
  std::atomic<int> put{0};
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) want.push_back("r" + std::to_string(i));
  std::thread crawl([&] {
    for (const std::string& p : want) {
      EXPECT_TRUE(h.Put(Row(p)));
      ++put;
    }
    h.Finish(base::Error::New("done here"));
  });
  // No buffer: with nobody taking, the first row waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(put, 0);
  std::vector<std::string> got;
  h.NetworkDown();
  int downs = 0;
  for (;;) {
    Event e = h.Next();
    if (e.kind == Event::kNetworkDown) {
      ++downs;
      continue;
    }
    if (e.kind != Event::kRow) {
      EXPECT_EQ(e.kind, Event::kResult);
      EXPECT_EQ(e.result.Text(), "done here");
      break;
    }
    ASSERT_TRUE(e.row);
    got.push_back(e.row->Path);
    // The crawl is at most one row ahead of what was taken.
    EXPECT_LE(put.load(), static_cast<int>(got.size()) + 1);
  }
  crawl.join();
  EXPECT_EQ(got, want);
  EXPECT_EQ(downs, 1);
}

// A loop asleep in Next wakes for a network-down signal and for the result,
// not only for a row; signals that come while a row waits are each kept and
// come after it.
TEST(RowHandOver, SignalsWakeAWaitingLoopAndNoneIsLost) {
  base::Context ctx = base::Context::Background();
  RowHandOver h(ctx);
  std::atomic<int> step{0};
  std::thread loop([&] {
    EXPECT_EQ(h.Next().kind, Event::kNetworkDown);
    step = 1;
    Event e = h.Next();
    EXPECT_EQ(e.kind, Event::kResult);
    EXPECT_EQ(e.result.Text(), "over");
    step = 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is asleep
  EXPECT_EQ(step, 0);
  h.NetworkDown();
  EXPECT_TRUE(Eventually([&] { return step.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.Finish(base::Error::New("over"));
  EXPECT_TRUE(Eventually([&] { return step.load() == 2; }));
  loop.join();

  // Nobody takes: the row waits, and three signals come meanwhile.
  RowHandOver h2(ctx);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> crawlTid{0};
  std::thread crawl([&] {
    crawlTid = testsupport::ThreadID();
    EXPECT_TRUE(h2.Put(Row("a")));
    returned = true;
  });
  // The crawl waits in Put with its row offered.
  ASSERT_TRUE(Eventually([&] { return crawlTid.load() != 0; }));
  ASSERT_TRUE(testsupport::WaitSleeping(crawlTid));
  for (int i = 0; i < 3; ++i) h2.NetworkDown();
  EXPECT_FALSE(returned);
  Event e = h2.Next();
  EXPECT_EQ(e.kind, Event::kRow);
  EXPECT_EQ(e.row ? e.row->Path : "", "a");
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  crawl.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h2.Next().kind, Event::kNetworkDown) << i;
  h2.Finish({});
  e = h2.Next();
  EXPECT_EQ(e.kind, Event::kResult);
  EXPECT_FALSE(e.result);
}

// The context's end releases a crawl that waits for its row to be taken,
// and a loop that waits for a row; it comes before a waiting row.
TEST(RowHandOver, TheEndReleasesBothSides) {
  auto run = base::WithCancel(base::Context::Background());
  const base::Context ctx = run.first;
  RowHandOver h(ctx);
  std::atomic<bool> returned{false};
  bool putOK = true;
  std::thread crawl([&] {
    putOK = h.Put(Row("a"));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  run.second();
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  crawl.join();
  EXPECT_FALSE(putOK);
  EXPECT_EQ(h.Next().kind, Event::kEnded);

  auto run2 = base::WithCancel(base::Context::Background());
  RowHandOver h2(run2.first);
  std::thread end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run2.second();
  });
  EXPECT_EQ(h2.Next().kind, Event::kEnded);
  end.join();
  EXPECT_FALSE(h2.Put(Row("late")));

  // Made on a context that has ended already.
  RowHandOver h3(ctx);
  EXPECT_FALSE(h3.Put(Row("x")));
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

// The end while rows flow: both sides return, and no row is counted twice.
TEST(RowHandOver, EndsWhileRowsFlow) {
  for (int round = 0; round < 20; ++round) {
    auto run = base::WithCancel(base::Context::Background());
    RowHandOver h(run.first);
    std::atomic<int> put{0};
    std::thread crawl([&] {
      while (h.Put(Row("r" + std::to_string(put.load())))) ++put;
    });
    int got = 0;
    std::thread end([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      run.second();
    });
    for (;;) {
      Event e = h.Next();
      if (e.kind == Event::kEnded) break;
      ASSERT_EQ(e.kind, Event::kRow);
      EXPECT_EQ(e.row->Path, "r" + std::to_string(got));
      ++got;
    }
    end.join();
    crawl.join();
    EXPECT_LE(got, put.load() + 1);
    EXPECT_GE(got, put.load() - 1);
  }
}

// Rows and signals that come while the other side is still polling, just
// after it went to sleep, and long after: each one arrives once, the rows in
// order, and no side stays asleep with something waiting for it.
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
      EXPECT_TRUE(h.Put(Row("r" + std::to_string(i))));
    }
    pause(kRows);
    h.Finish(base::Error::New("end"));
  });
  int rows = 0, downs = 0;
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
    ASSERT_EQ(e.row->Path, "r" + std::to_string(rows));
    ++rows;
  }
  crawl.join();
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(downs, downsSent.load());
}

}  // namespace
}  // namespace mervox::files
