// tests/e2e/ahead_clock: the real clock set one hour ahead, whose waits last
// a tenth of what they ask for. A file written a moment ago has then been
// quiet long enough for the stability check, and the check's short waits,
// the retries' 2 seconds and the lock store's time-outs shrink alike, so a
// walk of a thousand files stays quick without changing what it does.
#pragma once

#include "base/clock.hpp"

namespace e2e {

class AheadClock : public base::Clock {
 public:
  base::Time Now() override { return base::RealClock().Now().Add(base::hours(1)); }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return base::RealClock().AfterFunc(d / 10, std::move(fn));
  }
};

}  // namespace e2e
