// base/clock: the one source of time and of waiting.
//
// All waits in the system go through a Clock, so tests can replace the real
// one with a ManualClock and step over the system's 2 s ... 30 min intervals
// without waiting for them. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/time.hpp"

namespace base {

// A scheduled call. Stop() returns true when it prevented the call. It does
// not wait for a call that is running at that moment, so the call must hold
// what it touches (shared state), never a local of the frame that stops it.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Calls fn once, on a clock thread, after d (as soon as it can for d <= 0).
  // Never on the calling thread, which may hold a lock that fn takes. fn must
  // be short and must not block: it typically sends to a queue or cancels a
  // context.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock, built on first use and never destroyed. A stopped
// call leaves its queue at once.
Clock& RealClock();
// The number of calls the real clock holds (scheduled, not run or stopped).
size_t RealClockPending();

// The default clock of the process: the real one unless a test set another.
Clock& DefaultClock();
void SetDefaultClock(Clock* clock);  // nullptr restores the real one

// A clock that moves only when told to. A call asked for with a wait of zero
// or less is never run on the thread that asks for it (that thread may hold a
// lock the call takes): it runs at once on a thread of the clock's own, and an
// Advance or Set returns only after such calls, and every timed call that came
// due, have run.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1700000000));
  ~ManualClock() override;
  Time Now() override;
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time forward and runs, in time order, every call that is due.
  void Advance(Duration d);
  void Set(Time t);  // only forward
  // Number of scheduled calls not yet run or stopped.
  size_t Pending();
  // Waits (in real time, at most `limit`) until at least n calls are pending:
  // lets a test know that the code under test has started to wait.
  bool WaitForPending(size_t n, Duration limit = seconds(10));

 private:
  struct Entry;
  class Handle;
  void RunReady();
  // Runs, on the calling thread, the calls due at once that the clock's own
  // thread has not taken yet, then waits until that thread runs none.
  void FinishReady(std::unique_lock<std::mutex>& lk);
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  uint64_t seq_ = 0;
  std::multimap<std::pair<Time, uint64_t>, std::shared_ptr<Entry>> due_;
  std::deque<std::shared_ptr<Entry>> ready_;  // asked for with a wait <= 0
  int running_ = 0;                           // ready calls being run right now
  bool quit_ = false;
  std::thread runner_;  // started with the first call due at once
};

}  // namespace base
