/*
 * Writes a time as canonical UTC text and reads that text, or looser variants of it, back. The
 * writer works from the UTC calendar fields, so the offset it appends is constant. The reader
 * moves one position through the text from left to right; its helpers advance that position only
 * on success, and the first mismatch ends the parse with nullopt. Calendar and clock ranges are
 * checked before a time is built, and a numeric offset is applied last.
 */
#include "rowsmith/structs/timeform.hpp"

#include <fmt/format.h>

namespace rowsmith::structs {

std::string FormatDBTime(base::Time t) {
  base::Time::Civil c = t.UTC();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Dropping zeros keeps text order equal to time order, because '+' sorts before '.' and before
  // the digits: "09+00:00" < "09.5+00:00" < "09.51+00:00".
  if (c.nsec != 0) {
    // Padding to nine digits must come before trimming: 1000 ns becomes "000001000", then
    // "000001".
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "+00:00";
  return out;
}

namespace {

// Reads exactly n digits at s[pos...].
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  pos++;
  return true;
}

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<base::Time> ParseDBTime(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day))
    return std::nullopt;
  // The month test has to precede DaysIn, which uses month - 1 as an array index; short-circuiting
  // keeps 0 and 13 away from it.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month))
    return std::nullopt;
  int offsetSec = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    pos++;
    if (!Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute))
      return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      pos++;
      if (!Digits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        pos++;
        size_t start = pos;
        int64_t frac = 0;
        size_t used = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits after the ninth are consumed but dropped without rounding, so ".1234567891"
          // gives 123456789 ns.
          if (used < 9) {
            frac = frac * 10 + (s[pos] - '0');
            used++;
          }
          pos++;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: "250" is read as 250 and multiplied by ten six
        // times, giving 250000000.
        while (used < 9) {
          frac *= 10;
          used++;
        }
        nsec = static_cast<int>(frac);
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (pos < s.size()) {
      char sign = s[pos];
      if (sign == 'Z' && pos + 1 == s.size()) {
        pos++;
      } else if (sign == '+' || sign == '-') {
        pos++;
        int oh = 0, om = 0;
        if (!Digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') pos++;
        if (pos < s.size() && !Digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offsetSec = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  base::Time t = base::Time::Date(year, month, day, hour, minute, second, nsec);
  // The text holds local time, so the offset is subtracted: 06:07:09+02:00 and 02:07:09-0200 both
  // become 04:07:09 UTC.
  if (offsetSec != 0) t = t.Add(-base::seconds(offsetSec));
  return t;
}

}  // namespace rowsmith::structs
