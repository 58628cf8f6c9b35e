/*
 * Checks the database time text in both directions. Exact strings pin the written form and are
 * parsed back, a second table covers looser input that is only read, and a last test compares
 * written texts as plain strings. The tests share no state.
 */
#include "rowsmith/structs/timeform.hpp"

#include <gtest/gtest.h>

namespace rowsmith::structs {
namespace {

// The cases cover the zero time, fractions that lose some, none or most of their nine digits, and
// the last second of year 9999.
TEST(TimeForm, Format) {
  struct Case {
    base::Time t;
    const char* text;
  } cases[] = {
      {base::Time(), "0001-01-01 00:00:00+00:00"},
      {base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000), "2024-03-05 04:07:09.5+00:00"},
      {base::Time::Date(2024, 3, 5, 4, 7, 9, 123456789), "2024-03-05 04:07:09.123456789+00:00"},
      {base::Time::Date(2024, 3, 5, 4, 7, 9, 1000), "2024-03-05 04:07:09.000001+00:00"},
      {base::Time::Date(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDBTime(c.t), c.text);
    EXPECT_EQ(ParseDBTime(c.text), c.t) << c.text;  // round trip
  }
}

// All but the minute-only and date-only rows describe the same second, so the offset rows fail if
// the offset is applied with the wrong sign.
TEST(TimeForm, ParsesWhatDatabasesWrite) {
  base::Time t = base::Time::Date(2024, 3, 5, 4, 7, 9);
  struct Case {
    const char* text;
    base::Time want;
  } cases[] = {
      {"2024-03-05 04:07:09", t},                                   // SQLite CURRENT_TIMESTAMP
      {"2024-03-05 04:07:09.250", t.Add(base::milliseconds(250))},  // STRFTIME('%f')
      {"2024-03-05T04:07:09Z", t},
      {"2024-03-05 06:07:09+02:00", t},
      {"2024-03-05 02:07:09-0200", t},
      {"2024-03-05 04:07:09+00", t},  // PostgreSQL timestamptz
      {"2024-03-05 04:07", base::Time::Date(2024, 3, 5, 4, 7)},
      {"2024-03-05", base::Time::Date(2024, 3, 5)},
      {"2024-03-05 04:07:09.1234567891", t.Add(base::Duration(123456789))},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDBTime(c.text), c.want) << c.text;
  // Each text breaks one step of the parse, such as a month of 13, 30 February, hour 25, a point
  // with no digits after it, or a two-digit year.
  for (const char* bad : {"", "x", "2024-13-01", "2024-02-30", "2024-03-05 25:00:00",
                          "2024-03-05 04:07:09 junk", "2024-03-05 04:07:09.", "24-03-05"})
    EXPECT_EQ(ParseDBTime(bad), std::nullopt) << bad;
}

// The half-second case matters most: a text without a fraction must sort before one that has it,
// which depends on '+' comparing below '.'.
TEST(TimeForm, TextOrderIsTimeOrder) {
  base::Time a = base::Time::Date(2024, 3, 5, 4, 7, 9);
  base::Time b = a.Add(base::milliseconds(500));
  base::Time c = a.Add(base::seconds(1));
  EXPECT_LT(FormatDBTime(a), FormatDBTime(b));
  EXPECT_LT(FormatDBTime(b), FormatDBTime(c));
  EXPECT_LT(FormatDBTime(base::Time()), FormatDBTime(a));
}

}  // namespace
}  // namespace rowsmith::structs
