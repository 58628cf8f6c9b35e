// tarnwick/test_util: helpers for the app's tests that run a Qt event loop.
#pragma once

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.hpp"

namespace tarnwick::testing {

// Runs the event loop until pred holds or ms of real time have passed (a
// generous default: a loaded machine only makes a passing test slower). The
// loop runs at least once more after the time is up, so a thread that was
// kept from running for all of it still handles what was queued.
inline bool Until(const std::function<bool()>& pred, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    const bool late = std::chrono::steady_clock::now() > end;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (late) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the event loop for ms of real time.
inline void Spin(int ms) {
  Until([] { return false; }, ms);
}

// A clock for message stamps: every reading is one millisecond after the
// one before, whatever the real time did in between.
class TickClock : public base::Clock {
 public:
  base::Time Now() override {
    return start_.Add(std::chrono::milliseconds(ticks_.fetch_add(1) + 1));
  }
  // Moves the clock on by ms beyond its own steps.
  void Skip(int64_t ms) { ticks_ += ms; }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d,
                                               std::function<void()> fn) override {
    return base::RealClock().AfterFunc(d, std::move(fn));
  }

 private:
  base::Time start_ = base::Time::FromUnix(1800000000);
  std::atomic<int64_t> ticks_{0};
};

}  // namespace tarnwick::testing
