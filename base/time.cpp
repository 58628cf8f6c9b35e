/*
 * Converts between calendar dates, Unix times and text through one stored form: seconds since year
 * 1 plus nanoseconds that count upward from that second. The factories end in FromUnix, which
 * brings the nanoseconds into range, while Add does its own carry. Format reads the calendar
 * fields from UTC, and ParseRFC3339 goes the other way through Date and Add. Unix values before
 * 1970 are negative, so splitting them needs FloorDiv rather than plain division.
 */
#include "base/time.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <limits>

namespace base {
namespace {

constexpr int64_t kNano = 1000000000LL;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day last; January and February belong
  // to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, so 584388 + 135080 - 719468 gives day 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps as unsigned and the sum wraps back, so March counts as month 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
// day 1 and month 1, and the last step moves the year from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where C++ rounds toward zero: -1 / 1000 is 0, but FloorDiv gives -1, which leaves a
// remainder of 999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

// The sign is not counted in the width, so -5 at width 4 gives -0005. Longer values are not cut.
void Pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(s.size()); i < width; i++) out += fill;
  out += s;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // The carry must be taken before nsec is reduced. With nsec = -1, sec drops by one and nsec
  // becomes 999999999.
  sec += FloorDiv(nsec, kNano);
  nsec -= FloorDiv(nsec, kNano) * kNano;
  return Time(sec + kUnixToInternal, static_cast<int32_t>(nsec));
}
Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000);
}
Time Time::FromUnixNano(int64_t ns) {
  return FromUnix(FloorDiv(ns, kNano), ns - FloorDiv(ns, kNano) * kNano);
}
Time Time::FromTimespec(const struct timespec& ts) { return FromUnix(ts.tv_sec, ts.tv_nsec); }

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  // Normalise the month like Go does, then let days/seconds overflow naturally.
  int64_t y = year;
  // Counting months from 0 makes the division work: month 14 becomes 13, so February of the next
  // year, and month 0 becomes -1, so December of the year before.
  int64_t m = month - 1;
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // The day is an offset from the first of the month, so day 0 is the last day of the month
  // before.
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (day - 1);
  int64_t s = days * 86400 + int64_t(hour) * 3600 + int64_t(min) * 60 + sec;
  return FromUnix(s, nsec);
}

Time Time::SystemNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
int64_t Time::UnixNano() const {
  const int64_t s = Unix();
  // The limit stops a second short of the range, so that adding nsec_ below cannot overflow.
  if (s > std::numeric_limits<int64_t>::max() / kNano - 1)
    return std::numeric_limits<int64_t>::max();
  if (s < std::numeric_limits<int64_t>::min() / kNano + 1)
    return std::numeric_limits<int64_t>::min();
  return s * kNano + nsec_;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  int64_t s = sec_ + n / kNano;
  // The remainder has the sign of d, so ns lies between -999999999 and 1999999998 and a single
  // carry is enough.
  int64_t ns = nsec_ + n % kNano;
  if (ns >= kNano) {
    s++;
    ns -= kNano;
  } else if (ns < 0) {
    s--;
    ns += kNano;
  }
  return Time(s, static_cast<int32_t>(ns));
}

Duration Time::Sub(Time o) const {
  const int64_t ds = sec_ - o.sec_;
  const int64_t dn = nsec_ - o.nsec_;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // dn can be almost a second either way, hence the same margin of one second.
  if (ds > kMax / kNano - 1) return Duration(kMax);
  if (ds < -(kMax / kNano - 1)) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(ds * kNano + dn);
}

Time Time::Truncate(Duration d) const {
  const int64_t n = d.count();
  if (n <= 0) return *this;
  // Steps count from year 1, not from 1970, so a step of seven days lands on Mondays, as
  // 0001-01-01 was one.
  if (n % kNano == 0) {
    const int64_t step = n / kNano;
    return Time(sec_ - sec_ % step, 0);
  }
  // A divisor of a second has a boundary at each full second, so the seconds stay as they are.
  if (kNano % n == 0) return Time(sec_, nsec_ - nsec_ % static_cast<int32_t>(n));
  // Rare: a step that is not a divisor or multiple of a second.
  __int128 total = static_cast<__int128>(sec_) * kNano + nsec_;
  // Nanoseconds since year 1 pass the range of int64_t after about 292 years, hence the 128 bits.
  total -= total % n;
  return Time(static_cast<int64_t>(total / kNano), static_cast<int32_t>(total % kNano));
}

Time::Civil Time::UTC() const {
  const int64_t u = Unix();
  // Rounding down keeps rem within 0 to 86399: u = -1 is day -1 at 23:59:59.
  const int64_t days = FloorDiv(u, 86400);
  const int64_t rem = u - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  Civil c{};
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // % keeps the sign of days: day -5 gives -1, which becomes 6, a Saturday.
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  c.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1) + 1);
  return c;
}

std::string Time::Format(std::string_view layout) const {
  const Civil c = UTC();
  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view tok) { return layout.substr(i, tok.size()) == tok; };
  // The first match wins, so longer elements must be tested before their own prefixes: "January"
  // before "Jan", "2006" before "2", "15" before "1". There is no way to escape a digit, so a
  // literal 1 to 5 in a layout is replaced too.
  while (i < layout.size()) {
    if (starts("2006")) {
      Pad(out, c.year, 4);
      i += 4;
      continue;
    }
    if (starts("January")) {
      out += kMonths[c.month - 1];
      i += 7;
      continue;
    }
    if (starts("Jan")) {
      out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
      i += 3;
      continue;
    }
    if (starts("Monday")) {
      out += kDays[c.weekday];
      i += 6;
      continue;
    }
    if (starts("Mon")) {
      out += std::string_view(kDays[c.weekday]).substr(0, 3);
      i += 3;
      continue;
    }
    if (starts("MST")) {
      out += "UTC";
      i += 3;
      continue;
    }
    if (starts("Z07:00")) {
      out += 'Z';
      i += 6;
      continue;
    }
    if (starts("-07:00")) {
      out += "+00:00";
      i += 6;
      continue;
    }
    if (starts("-0700")) {
      out += "+0000";
      i += 5;
      continue;
    }
    if (starts("01")) {
      Pad(out, c.month, 2);
      i += 2;
      continue;
    }
    if (starts("02")) {
      Pad(out, c.day, 2);
      i += 2;
      continue;
    }
    if (starts("_2")) {
      Pad(out, c.day, 2, ' ');
      i += 2;
      continue;
    }
    if (starts("06")) {
      Pad(out, c.year % 100, 2);
      i += 2;
      continue;
    }
    if (starts("15")) {
      Pad(out, c.hour, 2);
      i += 2;
      continue;
    }
    if (starts("03")) {
      // Hours 0 and 12 both print as 12.
      Pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
      i += 2;
      continue;
    }
    if (starts("04")) {
      Pad(out, c.minute, 2);
      i += 2;
      continue;
    }
    if (starts("05")) {
      Pad(out, c.second, 2);
      i += 2;
      continue;
    }
    if (starts("PM")) {
      out += c.hour >= 12 ? "PM" : "AM";
      i += 2;
      continue;
    }
    if (starts("pm")) {
      out += c.hour >= 12 ? "pm" : "am";
      i += 2;
      continue;
    }
    if ((starts(".0") || starts(".9") || starts(",0") || starts(",9"))) {
      const char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) j++;
      // Only a fraction when it follows seconds ("05.000"): that is how it is used.
      const int width = static_cast<int>(j - i - 1);
      // Adding kNano puts a 1 in front, which keeps leading zeros: 5000000 becomes 1005000000, and
      // width 3 takes "005". Digits are cut, not rounded, and more than nine places still give
      // nine.
      std::string frac = std::to_string(c.nsec + kNano).substr(1, static_cast<size_t>(width));
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // With nines, a zero fraction drops its separator as well.
        if (!frac.empty()) {
          out += layout[i];
          out += frac;
        }
      } else {
        out += layout[i];
        out += frac;
      }
      i = j;
      continue;
    }
    if (starts("1")) {
      out += std::to_string(c.month);
      i += 1;
      continue;
    }
    if (starts("2")) {
      out += std::to_string(c.day);
      i += 1;
      continue;
    }
    if (starts("3")) {
      out += std::to_string(c.hour % 12 == 0 ? 12 : c.hour % 12);
      i += 1;
      continue;
    }
    if (starts("4")) {
      out += std::to_string(c.minute);
      i += 1;
      continue;
    }
    if (starts("5")) {
      out += std::to_string(c.second);
      i += 1;
      continue;
    }
    out += layout[i++];
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  return Format("2006-01-02T15:04:05.999999999Z07:00");
}
std::string Time::FormatRFC3339() const { return Format("2006-01-02T15:04:05Z07:00"); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error(ErrorKind::Invalid,
                 "parsing time \"" + std::string(s) + "\": invalid RFC 3339 time");
  };
  // Takes digits only, so a sign or space fails. Callers ask for at most four, so out cannot
  // overflow.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t k = pos; k < pos + len; k++) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The shortest valid text, with a bare Z, has 20 characters, so checking the size first keeps
  // the fixed positions in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  // Second 60 is let through, and Date carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  static const int kDim[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDim[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t j = i + 1;
    int digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      // Digits after the ninth are read but dropped. Shorter fractions are filled up below, so
      // ".5" becomes 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[j] - '0');
        digits++;
      }
      j++;
    }
    if (j == i + 1) return bad();
    for (; digits < 9; digits++) nsec *= 10;
    i = j;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    // An offset must be exactly the last six characters, which also keeps s[i + 3] in range.
    i++;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
  Time t = Date(y, mo, d, h, mi, se, static_cast<int>(nsec)).Add(seconds(-offset));
  // An offset can carry the instant out of the years a Time holds (1 to 9999
  // in UTC), and so can year 0: such a time could never be written back in
  // this form, so it is not read either.
  static const Time kLast = Date(9999, 12, 31, 23, 59, 59, 999999999);
  // Year 0 needs its own test, because an offset can move it into year 1:
  // 0000-12-31T23:30:00-01:00 is half past midnight on 0001-01-01.
  if (y < 1 || t < Time() || t > kLast) return bad();
  return t;
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // The lowest int64_t has no positive counterpart, so one is added before negating and again
  // after the cast.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r) {
      // Adding unit keeps the leading zeros: 1005 ns leaves r = 5, then "1005", then "005", and
      // prints as 1.005µs.
      std::string f = std::to_string(r + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000ULL;
  uint64_t rem = u % 1000000000ULL;
  std::string out = sign;
  // Once hours are printed, minutes follow even when zero, so one hour reads 1h0m0s.
  if (secs >= 3600) {
    out += std::to_string(secs / 3600) + "h";
    secs %= 3600;
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  } else if (secs >= 60) {
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  }
  // secs is below 60 by now, so the product stays small. For 90.5 seconds, "1m" is already written
  // and this adds "30.5s".
  out += frac(secs * 1000000000ULL + rem, 1000000000ULL) + "s";
  return out;
}

}  // namespace base
