/*
 * Drives Manager::Copy with bodies that end, stall, trickle or fail, and checks its error text and
 * byte count. FastClock shortens the delays so that stalls take milliseconds. FedBody lets the
 * test thread decide when the copy task's blocked Read goes on, with a mutex and condition
 * variable between them; FailingWriter breaks the other side. The last test swaps FedBody for a
 * real HTTP response from ScriptedServer.
 */
#include "mervox/network/stall_watchdog.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/http_client.hpp"
#include "mervox/network/scripted_server_testing.hpp"

namespace mervox::network {
namespace {

// The real clock sped up a hundredfold: the half-second tick comes every 5 ms.
class FastClock : public base::Clock {
 public:
  // Now is left unscaled; just the delays given to AfterFunc shrink.
  base::Time Now() override { return base::RealClock().Now(); }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d,
                                               std::function<void()> fn) override {
    return base::RealClock().AfterFunc(d / 100, std::move(fn));
  }
};

// A body fed by the test; Read blocks until bytes come, the feed ends or the
// body is closed.
class FedBody : public ReadCloser {
 public:
  void Feed(std::string s) {
    std::lock_guard lk(mu_);
    data_.insert(data_.end(), s.begin(), s.end());
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  base::Result<size_t> Read(std::span<char> p) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ended_ || !data_.empty(); });
    // Close wins over bytes still queued, whereas after End the queue is drained first and then 0
    // marks the end of the body.
    if (closed_) return base::Error(base::ErrorKind::Closed, "read on closed body");
    if (data_.empty()) return size_t{0};
    size_t n = std::min(p.size(), data_.size());
    for (size_t i = 0; i < n; ++i) {
      p[i] = data_.front();
      data_.pop_front();
    }
    return n;
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> data_;
  bool ended_ = false;
  bool closed_ = false;
};

class FailingWriter : public Writer {
 public:
  base::Error Write(std::span<const char>) override {
    return base::Error::Errno(ENOSPC, "write", "/d/f");
  }
};

TEST(StallWatchdogTest, EmptyBodyCopiesWithoutError) {
  FastClock clock;
  auto body = std::make_shared<FedBody>();
  body->End();
  auto m = Manager::New(body, 0, 120, clock);
  auto w = std::make_shared<StringWriter>();
  EXPECT_TRUE(m->Copy(w, "empty").ok());
  EXPECT_EQ(w->str(), "");
}

TEST(StallWatchdogTest, WholeBodyIsCopiedAndCounted) {
  FastClock clock;
  auto body = std::make_shared<FedBody>();
  // 100000 bytes exceed the copy task's 32768-byte buffer, so the copy takes four reads (three
  // full ones and one of 1696 bytes) and a fifth that returns 0.
  std::string data(100000, 'a');
  body->Feed(data);
  body->End();
  auto m = Manager::New(body, static_cast<int64_t>(data.size()), 120, clock);
  auto w = std::make_shared<StringWriter>();
  ASSERT_TRUE(m->Copy(w, "f").ok());
  EXPECT_EQ(w->str(), data);
  EXPECT_EQ(m->CurrentBytes(), static_cast<int64_t>(data.size()));
}

TEST(StallWatchdogTest, StallEndsTheCopyAndTheTaskEndsOnClose) {
  FastClock clock;
  auto body = std::make_shared<FedBody>();
  body->Feed("12345");
  // The five bytes set the idle count to zero once seen; then the fifth tick without news exceeds
  // the limit of 4, and 4 / 2 gives the 2 seconds in the text. The total of 100 plays no part in
  // the decision.
  auto m = Manager::New(body, 100, 4, clock);
  auto w = std::make_shared<StringWriter>();
  base::Error err = m->Copy(w, "a/b.txt");
  EXPECT_EQ(err.Text(), "network transfer cancelled - stalled for 2 seconds: a/b.txt");
  EXPECT_EQ(err.Kind(), base::ErrorKind::Stall);
  EXPECT_TRUE(IsConnectionError(err));
  EXPECT_EQ(m->CurrentBytes(), 5);
  // The caller closes the body; the copy task, still in Read, ends. Dropping
  // the Manager and the writer first is safe: the task holds what it uses.
  m.reset();
  w.reset();
  EXPECT_TRUE(body->Close().ok());
}

TEST(StallWatchdogTest, SteadyTrickleNeverStalls) {
  FastClock clock;
  auto body = std::make_shared<FedBody>();
  std::thread feeder([&] {
    // Sixty pauses of 2 ms last at least 120 ms, about 24 ticks of 5 ms, which is more than the
    // limit of 20: the copy gets through because new bytes set the idle count back to zero.
    for (int i = 0; i < 60; ++i) {
      body->Feed("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    body->End();
  });
  auto m = Manager::New(body, 60, 20, clock);
  auto w = std::make_shared<StringWriter>();
  base::Error err = m->Copy(w, "t");
  feeder.join();
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(w->str().size(), 60u);
}

TEST(StallWatchdogTest, NoLimitNeverCancels) {
  FastClock clock;
  auto body = std::make_shared<FedBody>();
  auto m = Manager::New(body, 0, 0, clock);
  std::thread closer([&] {
    // 40 ticks without a byte, far beyond any limit used elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)body->Close();
  });
  base::Error err = m->Copy(std::make_shared<StringWriter>(), "t");
  closer.join();
  // Only the body's own failure ends it.
  EXPECT_EQ(err.Text(), "read on closed body");
}

TEST(StallWatchdogTest, WriteErrorIsReturnedUnchanged) {
  FastClock clock;
  auto body = std::make_shared<FedBody>();
  // There must be bytes to copy, since an empty body would end the copy without a call to Write.
  body->Feed("abc");
  body->End();
  auto m = Manager::New(body, 3, 120, clock);
  base::Error err = m->Copy(std::make_shared<FailingWriter>(), "t");
  EXPECT_EQ(err.Text(), "write /d/f: no space left on device");
}

TEST(StallWatchdogTest, StalledHttpBody) {
  std::atomic<bool> release{false};
  testing::ScriptedServer srv([&](testing::Conn& c) {
    testing::HttpRequest r;
    c.ReadRequest(r);
    // Ten of the 1000 announced bytes are sent, so the client's read for the rest blocks on the
    // open connection.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Request req;
  req.url = srv.URL() + "/file";
  auto r = Do(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  FastClock clock;
  auto m = Manager::New(*r, 1000, 6, clock);
  auto w = std::make_shared<StringWriter>();
  base::Error err = m->Copy(w, "file");
  EXPECT_EQ(err.Text(), "network transfer cancelled - stalled for 3 seconds: file");
  EXPECT_TRUE((*r)->Close().ok());
  // Lets the handler leave its loop; the server's destructor joins the handler's thread and would
  // otherwise wait forever.
  release = true;
}

}  // namespace
}  // namespace mervox::network
