// The additional-data stamp: the sender's Unix time in whole milliseconds.
#include <limits>

#include "base/parse_int.hpp"
#include "mervox/keyexchange/keyexchange.hpp"

namespace mervox::keyexchange {

namespace {

inline constexpr int64_t kMaxAgeMillis = 10;

}  // namespace

int64_t CurrentTimestamp(base::Clock& clock) { return clock.Now().UnixMilli(); }

std::string CurrentTimestampString(base::Clock& clock) {
  return std::to_string(CurrentTimestamp(clock));
}

Bytes CurrentTimestampBytes(base::Clock& clock) { return CurrentTimestampString(clock); }

base::Result<TimestampAuth> AuthTimestamp(std::string_view additionalData, int64_t latestTimestamp,
                                          base::Clock& clock) {
  auto n = base::ParseInt(additionalData);
  if (!n.ok()) return n.error();
  if (!(*n > latestTimestamp)) return TimestampAuth{};
  int64_t age = 0;
  if (__builtin_sub_overflow(CurrentTimestamp(clock), *n, &age)) return TimestampAuth{};
  if (age < 0 || age > kMaxAgeMillis) return TimestampAuth{};
  return TimestampAuth{true, *n};
}

TimestampGate::TimestampGate(base::Clock& clock) : TimestampGate(clock, CurrentTimestamp(clock)) {}

TimestampGate::TimestampGate(base::Clock& clock, int64_t latestTimestamp)
    : clock_(clock), latest_(latestTimestamp) {}

base::Result<TimestampAuth> TimestampGate::Check(std::string_view additionalData) {
  // Reading the clock, comparing and storing under one lock: two requests can
  // never both pass against the same previous stamp, and an older stamp never
  // replaces a newer one.
  std::lock_guard<std::mutex> lock(mu_);
  auto r = AuthTimestamp(additionalData, latest_, clock_);
  if (r.ok() && r->ok) latest_ = r->timestamp;
  return r;
}

base::Result<bool> TimestampGate::Authenticate(std::string_view additionalData) {
  auto r = Check(additionalData);
  if (!r.ok()) return r.error();
  return r->ok;
}

int64_t TimestampGate::Latest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

}  // namespace mervox::keyexchange
