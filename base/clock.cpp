/*
 * Schedules callbacks against either real time or a time moved by hand. In both clocks AfterFunc
 * queues a shared entry ordered by due time and then by a sequence number, and returns a handle
 * that can stop it. The entry's done flag, guarded by the clock's mutex, decides whether the call
 * or Stop wins. The real clock runs calls on its own thread; the manual one runs them inside Set
 * or Advance, or on a runner thread when the delay is not positive. Callbacks run with the mutex
 * released, so they may use the clock themselves.
 */
#include "base/clock.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

// The real clock runs every due call on one thread of its own, in time order.
class Real final : public Clock {
 public:
  // The detached thread keeps using this object, so a Real must never be destroyed.
  Real() {
    std::thread([this] { Run(); }).detach();
  }
  Time Now() override { return Time::SystemNow(); }

  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    std::lock_guard lk(mu_);
    // Steady time keeps delays unaffected by changes to the system time that Now reports. For
    // equal due times, seq_ keeps registration order.
    e->key = std::make_pair(std::chrono::steady_clock::now() + d, seq_++);
    due_.emplace(e->key, e);
    // The new entry may be due before the one Run is sleeping for.
    cv_.notify_one();
    return std::make_shared<Handle>(e, this);
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return due_.size();
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  struct Entry {
    std::function<void()> fn;
    Key key;
    bool done = false;  // ran or stopped; under mu_
  };
  class Handle final : public TimerHandle {
   public:
    Handle(std::shared_ptr<Entry> e, Real* r) : e_(std::move(e)), r_(r) {}
    // True means the call will not run. False means it was already stopped or taken by Run, and
    // may still be in progress.
    bool Stop() override {
      std::lock_guard lk(r_->mu_);
      if (e_->done) return false;
      e_->done = true;
      e_->fn = nullptr;
      // Out of the queue at once: a timer reset on every event would
      // otherwise leave an entry behind each time until its due time.
      r_->due_.erase(e_->key);
      return true;
    }

   private:
    std::shared_ptr<Entry> e_;
    Real* r_;
  };

  void Run() {
    pthread_setname_np(pthread_self(), "clock");
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = due_.begin();
      const auto when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        // A wake-up may come early or for a new first entry, so the queue is examined afresh.
        cv_.wait_until(lk, when);
        continue;
      }
      auto e = it->second;
      due_.erase(it);
      if (e->done) continue;
      e->done = true;
      auto fn = std::move(e->fn);
      // All calls share this thread, so a slow one delays those due after it.
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::map<Key, std::shared_ptr<Entry>> due_;  // keys are unique: seq_ grows
};

std::atomic<Clock*> gDefault{nullptr};

Real& TheRealClock() {
  static Real* r = new Real();  // never destroyed: its thread lives as long as the process
  return *r;
}

}  // namespace

Clock& RealClock() { return TheRealClock(); }

size_t RealClockPending() { return TheRealClock().Pending(); }

Clock& DefaultClock() {
  Clock* c = gDefault.load();
  return c ? *c : RealClock();
}

// Null brings back the real clock. The pointer is not owned, so the clock must outlive its use as
// the default.
void SetDefaultClock(Clock* clock) { gDefault.store(clock); }

struct ManualClock::Entry {
  std::function<void()> fn;
  bool done = false;
};

class ManualClock::Handle final : public TimerHandle {
 public:
  Handle(std::shared_ptr<Entry> e, ManualClock* c) : e_(std::move(e)), c_(c) {}
  bool Stop() override {
    std::lock_guard lk(c_->mu_);
    if (e_->done) return false;
    e_->done = true;
    e_->fn = nullptr;
    // An entry with no delay sits in ready_ and is not found here; its done flag makes the runner
    // skip it.
    for (auto it = c_->due_.begin(); it != c_->due_.end(); ++it)
      if (it->second == e_) {
        c_->due_.erase(it);
        break;
      }
    c_->cv_.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Entry> e_;
  ManualClock* c_;
};

ManualClock::ManualClock(Time start) : now_(start) {}

ManualClock::~ManualClock() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  // Joined without the lock, which RunReady needs to see quit_. A call in progress finishes; ready
  // ones not yet begun are dropped.
  if (runner_.joinable()) runner_.join();
}

Time ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::shared_ptr<TimerHandle> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  std::lock_guard lk(mu_);
  // These calls run without the clock moving, and Pending does not count them.
  if (d <= Duration::zero()) {
    ready_.push_back(e);
    if (!runner_.joinable()) runner_ = std::thread([this] { RunReady(); });
  } else {
    due_.emplace(std::make_pair(now_.Add(d), seq_++), e);
  }
  cv_.notify_all();
  return std::make_shared<Handle>(e, this);
}

void ManualClock::RunReady() {
  pthread_setname_np(pthread_self(), "manual clock");
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !ready_.empty(); });
    if (quit_) return;
    auto e = ready_.front();
    ready_.pop_front();
    if (e->done) continue;
    e->done = true;
    auto fn = std::move(e->fn);
    // Tells FinishReady that a call has left ready_ but has not finished.
    ++running_;
    lk.unlock();
    if (fn) fn();
    // Destroys the captures while unlocked and before the call counts as finished.
    fn = nullptr;
    lk.lock();
    --running_;
    cv_.notify_all();
  }
}

// Takes and returns with lk held, releasing it around calls. It helps run ready calls on the
// caller's thread, then waits for the runner's current one, looping because either may add more.
void ManualClock::FinishReady(std::unique_lock<std::mutex>& lk) {
  // A call run by the clock's own thread that moves the clock must not wait
  // for itself.
  const bool onRunner = runner_.joinable() && runner_.get_id() == std::this_thread::get_id();
  for (;;) {
    if (!ready_.empty()) {
      auto e = ready_.front();
      ready_.pop_front();
      if (e->done) continue;
      e->done = true;
      auto fn = std::move(e->fn);
      lk.unlock();
      if (fn) fn();
      fn = nullptr;
      lk.lock();
      continue;
    }
    if (onRunner || running_ == 0) return;
    cv_.wait(lk);
  }
}

void ManualClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lk(mu_);
    target = now_.Add(d);
  }
  // Set locks mu_ itself, so the lock above must be released first.
  Set(target);
}

// Runs calls due up to and including target. With entries at 3 and 5, Set(4) runs the first at
// time 3, then leaves now_ at 4. An earlier target never moves time back.
void ManualClock::Set(Time target) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Repeated before every step, since a finished call may have scheduled something due sooner.
    FinishReady(lk);
    auto it = due_.begin();
    if (it == due_.end() || it->first.first > target) {
      if (target > now_) now_ = target;
      cv_.notify_all();
      return;
    }
    // Step to each due time, so a call that schedules another sees the right now.
    if (it->first.first > now_) now_ = it->first.first;
    auto e = it->second;
    due_.erase(it);
    e->done = true;
    auto fn = std::move(e->fn);
    lk.unlock();
    if (fn) fn();
    fn = nullptr;
    lk.lock();
  }
}

size_t ManualClock::Pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

// Lets a caller wait until other threads have set their timers before moving the clock; false when
// limit passes first.
bool ManualClock::WaitForPending(size_t n, Duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return due_.size() >= n; });
}

}  // namespace base
