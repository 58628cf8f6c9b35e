/*
 * Pins down base::Time and FormatDuration through tables of inputs and exact expected values.
 * Formatting and parsing are first checked apart against known instants, then joined in a round
 * trip, so an error that both share still shows in the tables. Arithmetic, truncation, layouts
 * written in Go's reference-time style and duration wording follow. Each test builds its own
 * values, so they can run alone or in another order.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // The zero time is the start of year 1, 719162 days before 1970: 719162 * 86400 = 62135596800
  // seconds, hence the negative count.
  EXPECT_EQ(z.Unix(), -62135596800LL);
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

// The fraction loses its trailing zeros and disappears when it is zero: 123000000 ns gives ".123",
// while 1 ns needs all nine digits. Minus one millisecond must borrow from the second before 1970,
// giving 23:59:59.999.
TEST(Time, FormatRFC3339Nano) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 123000000), "2023-11-14T22:13:20.123Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999999999Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {Time::FromUnixMilli(-1), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.FormatRFC3339Nano(), c.want);
}

// An offset is subtracted to reach UTC: 23:13:20+01:00 is 22:13:20Z. The year limits apply after
// that step, so 9999-12-31T23:59:59-01:00 fails because it falls in year 10000.
TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    bool ok;
    Time want;
  } cases[] = {
      {"2023-11-14T22:13:20Z", true, Time::FromUnix(1700000000)},
      {"2023-11-14T22:13:20.5Z", true, Time::FromUnix(1700000000, 500000000)},
      {"2023-11-14T23:13:20+01:00", true, Time::FromUnix(1700000000)},
      {"2023-11-14T21:13:20.000000001-01:00", true, Time::FromUnix(1700000000, 1)},
      {"2023-11-14 22:13:20Z", true, Time::FromUnix(1700000000)},
      {"2023-02-29T00:00:00Z", false, {}},
      {"2023-11-14T22:13:20", false, {}},
      {"2023-11-14T22:13:20.Z", false, {}},
      {"2023-13-01T00:00:00Z", false, {}},
      {"garbage", false, {}},
      {"2023-11-14T22:13:20Zjunk", false, {}},
      // Only instants from year 1 to year 9999 in UTC: others cannot be written back.
      {"0001-01-01T00:00:00Z", true, Time()},
      {"0001-01-01T01:00:00+01:00", true, Time()},
      {"0001-01-01T00:00:00+01:00", false, {}},
      {"0000-06-01T00:00:00Z", false, {}},
      {"9999-12-31T23:59:59.999999999Z", true, Time::FromUnix(253402300799LL, 999999999)},
      {"9999-12-31T22:59:59-01:00", true, Time::FromUnix(253402300799LL)},
      {"9999-12-31T23:59:59-01:00", false, {}},
      {"9999-12-31T23:59:60Z", false, {}},
  };
  for (const auto& c : cases) {
    auto r = Time::ParseRFC3339(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // Rejected rows carry a placeholder time that is not compared, and r.ok() keeps a failed parse
    // from being dereferenced.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Time, RoundTripAcrossTheRange) {
  // Both ends of the accepted range, both sides of 1970, and 951782400, which is the leap day
  // 2000-02-29. The extra 42 ns shows that the fraction survives as well.
  for (int64_t s : {-62135596800LL, -1LL, 0LL, 951782400LL, 253402300799LL}) {
    Time t = Time::FromUnix(s, 42);
    auto back = Time::ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(back.ok()) << t.FormatRFC3339Nano();
    EXPECT_EQ(*back, t);
  }
}

TEST(Time, ArithmeticAndMillis) {
  Time t = Time::FromUnix(100, 900000000);
  // 900 ms + 200 ms carries into the next second: 100.9 s becomes 101.1 s.
  EXPECT_EQ(t.Add(milliseconds(200)), Time::FromUnix(101, 100000000));
  EXPECT_EQ(t.Add(milliseconds(-1000)), Time::FromUnix(99, 900000000));
  EXPECT_EQ(t.Sub(Time::FromUnix(100)), milliseconds(900));
  EXPECT_EQ(t.UnixMilli(), 100900);
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(t.Truncate(seconds(1)), Time::FromUnix(100));
  EXPECT_EQ(t.Truncate(milliseconds(250)), Time::FromUnix(100, 750000000));
  EXPECT_TRUE(Time().Before(t));
  // The zero time is far enough back that Sub saturates instead of wrapping.
  EXPECT_GT(t.Sub(Time()).count(), 0);
}

TEST(Time, GoLayouts) {
  Time t = Time::Date(2009, 1, 3, 14, 5, 9, 120000000);
  // ".000" keeps three digits, zeros included, while ".999999999" in the next check trims them to
  // ".12".
  EXPECT_EQ(t.Format("2006-01-02 15:04:05.000"), "2009-01-03 14:05:09.120");
  EXPECT_EQ(t.Format("2006-01-02 15:04:05.999999999-07:00"), "2009-01-03 14:05:09.12+00:00");
  // "_2" pads the day with a space to two columns, and "3" with "PM" turns hour 14 into 2PM.
  EXPECT_EQ(t.Format("Mon Jan _2 3:04PM"), "Sat Jan  3 2:05PM");
  EXPECT_EQ(t.Format("January 2, 06"), "January 3, 09");
  EXPECT_EQ(t.Format("20060102_150405"), "20090103_140509");
}

// Once a larger unit appears, the smaller ones stay even at zero (2m0s, 1h0m1s); below one second
// the unit itself changes, as in 300ms.
TEST(Duration, GoWording) {
  EXPECT_EQ(FormatDuration(seconds(0)), "0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(seconds(120)), "2m0s");
  EXPECT_EQ(FormatDuration(milliseconds(300)), "300ms");
  EXPECT_EQ(FormatDuration(hours(1) + seconds(1)), "1h0m1s");
  EXPECT_EQ(FormatDuration(-seconds(2)), "-2s");
}

}  // namespace
}  // namespace base
