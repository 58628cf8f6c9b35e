// The additional-data stamp: the sender's Unix time in whole milliseconds.
#include <limits>

#include "base/strings.hpp"
#include "mervox/keyexchange/keyexchange.hpp"

namespace mervox::keyexchange {

namespace {

inline constexpr int64_t kMaxAgeMillis = 10;

base::Error ParseIntError(std::string_view text, const char* what) {
  return base::Error(base::ErrorKind::Invalid,
                     "strconv.ParseInt: parsing " + base::Quote(text) + ": " + what);
}

// A base-10 signed 64-bit integer: an optional sign and one or more digits,
// nothing else, with the error texts of Go's strconv.ParseInt.
base::Result<int64_t> ParseInt64(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return ParseIntError(s0, "invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseIntError(s0, "invalid syntax");
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kCutoff = kMaxU / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return ParseIntError(s0, "invalid syntax");
    if (n >= kCutoff) return ParseIntError(s0, "value out of range");
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    if (n1 < n) return ParseIntError(s0, "value out of range");
    n = n1;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!neg && n >= kLimit) return ParseIntError(s0, "value out of range");
  if (neg && n > kLimit) return ParseIntError(s0, "value out of range");
  if (neg) return static_cast<int64_t>(0 - n);  // two's complement, also for -2^63
  return static_cast<int64_t>(n);
}

}  // namespace

int64_t CurrentTimestamp(base::Clock& clock) { return clock.Now().UnixMilli(); }

std::string CurrentTimestampString(base::Clock& clock) {
  return std::to_string(CurrentTimestamp(clock));
}

Bytes CurrentTimestampBytes(base::Clock& clock) { return CurrentTimestampString(clock); }

base::Result<TimestampAuth> AuthTimestamp(std::string_view additionalData, int64_t latestTimestamp,
                                          base::Clock& clock) {
  auto n = ParseInt64(additionalData);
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
