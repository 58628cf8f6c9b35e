/*
 * Checks ReadInt through a table of texts, bases and expected results, then the error texts
 * ParseInt builds on top of it. The table covers the limits of the type, malformed input and the
 * prefixes of base 0. Value and fault are compared separately, so a failed read must also give 0
 * and not the digits read so far.
 */
#include "base/parse_int.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace base {
namespace {

TEST(ParseIntTest, Table) {
  struct Case {
    std::string_view text;
    int base;
    int64_t value;
    IntFault fault;
  };
  // The decimal rows stand on both sides of the limits 2^63 - 1 and -2^63. 18446744073709551616 is
  // 2^64, which overflows the unsigned sum itself and not just the signed range. "0x1f" fails in
  // base 10 because prefixes count with base 0 alone, and "08" fails in base 0 because its leading
  // zero chose octal.
  const Case cases[] = {
      {"0", 10, 0, IntFault::None},
      {"+17", 10, 17, IntFault::None},
      {"-17", 10, -17, IntFault::None},
      {"9223372036854775807", 10, INT64_MAX, IntFault::None},
      {"-9223372036854775808", 10, INT64_MIN, IntFault::None},
      {"9223372036854775808", 10, 0, IntFault::Range},
      {"-9223372036854775809", 10, 0, IntFault::Range},
      {"18446744073709551616", 10, 0, IntFault::Range},
      // Overflow is seen before the bad byte that follows it.
      {"99999999999999999999x", 10, 0, IntFault::Range},
      {"", 10, 0, IntFault::Syntax},
      {"-", 10, 0, IntFault::Syntax},
      {" 1", 10, 0, IntFault::Syntax},
      {"1 ", 10, 0, IntFault::Syntax},
      {"1_000", 10, 0, IntFault::Syntax},
      {"0x1f", 10, 0, IntFault::Syntax},
      {"1\x01", 10, 0, IntFault::Syntax},
      // Base 0: the prefix chooses.
      {"0x1F", 0, 31, IntFault::None},
      {"-0X10", 0, -16, IntFault::None},
      {"0o17", 0, 15, IntFault::None},
      {"017", 0, 15, IntFault::None},
      {"0b101", 0, 5, IntFault::None},
      {"0", 0, 0, IntFault::None},
      {"08", 0, 0, IntFault::Syntax},
      {"0x", 0, 0, IntFault::Syntax},
      {"0b2", 0, 0, IntFault::Syntax},
      {"0x8000000000000000", 0, 0, IntFault::Range},
      {"-0x8000000000000000", 0, INT64_MIN, IntFault::None},
  };
  for (const Case& c : cases) {
    const IntValue v = ReadInt(c.text, c.base);
    // Quote keeps a row with a control byte, such as "1\x01", readable in the failure message.
    EXPECT_EQ(v.fault, c.fault) << Quote(c.text) << " base " << c.base;
    EXPECT_EQ(v.value, c.value) << Quote(c.text) << " base " << c.base;
  }
}

TEST(ParseIntTest, ErrorTextsAreGos) {
  // "a" is a digit of value 10, too large for base 10, so it is a syntax fault and not a range
  // one.
  EXPECT_EQ(ParseInt("12a").error().Text(), "strconv.ParseInt: parsing \"12a\": invalid syntax");
  EXPECT_EQ(ParseInt("99999999999999999999").error().Text(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseInt("\n").error().Text(), "strconv.ParseInt: parsing \"\\n\": invalid syntax");
  EXPECT_EQ(*ParseInt("-42"), -42);
}

}  // namespace
}  // namespace base
