// base/time: wall-clock instants from year 1 to 9999, in UTC.
//
// std::chrono nanoseconds cannot hold the zero time 0001-01-01, which the
// system uses for "never"; Time keeps seconds since 0001-01-01T00:00:00Z and
// nanoseconds. Durations are std::chrono::nanoseconds. Values, thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class Time {
 public:
  constexpr Time() = default;  // the zero time, 0001-01-01T00:00:00Z

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time FromUnixNano(int64_t ns);
  static Time FromTimespec(const struct timespec& ts);
  // Calendar date and time in UTC.
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   int nsec = 0);
  // The real current time (tests use a Clock instead).
  static Time SystemNow();

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;  // floor
  int64_t UnixNano() const;   // saturates outside 1678..2262
  int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturates
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  Time Truncate(Duration d) const;  // toward the zero time; d <= 0 returns *this

  // Calendar fields, UTC.
  struct Civil {
    int year, month, day, hour, minute, second, nsec, weekday /*0 = Sunday*/, yday /*1-366*/;
  };
  Civil UTC() const;

  // "2006-01-02T15:04:05.999999999Z": trailing zeros of the fraction dropped.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z".
  std::string FormatRFC3339() const;
  // Formats with a Go reference layout ("2006-01-02 15:04:05.000000", "Jan _2", ...);
  // supports the usual elements: 2006 06 01 1 Jan January 02 _2 2 15 03 3 04 4 05 5
  // PM pm Mon Monday MST Z07:00 -07:00 -0700 .000 .999 (any count), in UTC.
  std::string Format(std::string_view layout) const;

  // Parses RFC 3339 with an optional fraction and a "Z" or numeric offset.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  constexpr Time(int64_t s, int32_t ns) : sec_(s), nsec_(ns) {}
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
};

// Seconds from 0001-01-01 to 1970-01-01.
inline constexpr int64_t kUnixToInternal = 62135596800LL;

// "1.5s", "2m0s", "300ms" in Go's wording.
std::string FormatDuration(Duration d);

}  // namespace base
