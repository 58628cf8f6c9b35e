// base/timer: timers, tickers, sleeping and waiting for tasks.
//
// Timer and Ticker deliver on a queue of capacity 1 (a tick that nobody took
// is not doubled up), like Go's. Both are driven by a Clock; the default is the
// clock of the context or DefaultClock(). Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"

namespace base {

class Timer {
 public:
  Timer(Duration d, Clock& clock = DefaultClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  const Chan<Time>& C() const { return c_; }
  bool Stop();  // true when it stopped a pending fire
  // Stops, drains an undelivered fire, and arms again.
  void Reset(Duration d);

 private:
  Clock& clock_;
  Chan<Time> c_{1};
  std::shared_ptr<TimerHandle> h_;
};

class Ticker {
 public:
  Ticker(Duration period, Clock& clock = DefaultClock());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const Chan<Time>& C() const { return c_; }
  void Stop();
  void Reset(Duration period);

  struct State;

 private:
  Clock& clock_;
  Chan<Time> c_{1};
  std::shared_ptr<State> s_;
};

// A queue that receives the time once after d.
Chan<Time> After(Duration d, Clock& clock = DefaultClock());

// Waits d on ctx's clock; returns ctx.Err() if ctx ends first, else success.
Error Sleep(const Context& ctx, Duration d);

// Counts running tasks. The count lives in state shared with the wake-up
// that Wait(ctx) leaves on the context, so the group may be destroyed as soon
// as a Wait returns, even while the context's end is still running that
// wake-up on another thread.
class WaitGroup {
 public:
  WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero or ctx ends; false when ctx ended first.
  bool Wait(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Starts fn on a new detached thread named `name` (at most 15 characters kept).
void Go(const std::string& name, std::function<void()> fn);

}  // namespace base
