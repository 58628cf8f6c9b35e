/*
 * Compares the status lines and the digit grouping with tables of exact strings; the percentage is
 * tested only through the lines that contain it.
 */
#include <gtest/gtest.h>

#include "mervox/walk/walk.hpp"

namespace mervox::walk {
namespace {

TEST(StatusTexts, PhasesOneToThree) {
  // The rows cover the edges of the percentage: 999,999 of 1,000,000 stays at 99, a total of 0
  // gives 0, and a count ahead of its total goes past 100, as the folder count can while the total
  // is still growing.
  struct Case {
    std::string got, want;
  } cases[] = {
      {CheckProgressText("1", 8, 10),
       "1 of 6 - Check for changes to local dirs and files - 8 of 10 (80%)"},
      {CheckProgressText("4", 1, 3),
       "4 of 6 - Check for changes to local dirs and files - 1 of 3 (33%)"},
      {CheckProgressText("1", 1234, 1234567),
       "1 of 6 - Check for changes to local dirs and files - 1,234 of 1,234,567 (0%)"},
      {CheckProgressText("1", 999999, 1000000),
       "1 of 6 - Check for changes to local dirs and files - 999,999 of 1,000,000 (99%)"},
      {CheckProgressText("1", 0, 0), "1 of 6 - Check for changes to local dirs and files - 0 of 0 (0%)"},
      {ProgressText(0, 0), "2 of 6 - Scan 0 of 0 local dirs (0%)"},
      {ProgressText(5, 0), "2 of 6 - Scan 5 of 0 local dirs (0%)"},
      {ProgressText(2, 3), "2 of 6 - Scan 2 of 3 local dirs (66%)"},
      {ProgressText(1000, 999), "2 of 6 - Scan 1,000 of 999 local dirs (100%)"},
      {ProgressText(3, 1), "2 of 6 - Scan 3 of 1 local dirs (300%)"},
      {ProgressText(12345, 98765), "2 of 6 - Scan 12,345 of 98,765 local dirs (12%)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatusTexts, ThousandsSeparators) {
  // 999 and 1000 lie on either side of the first comma, 100000 must not start with one, and
  // INT64_MIN has no positive counterpart in int64_t.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},          {7, "7"},           {999, "999"},         {1000, "1,000"},
      {12345, "12,345"}, {100000, "100,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
      {INT64_MAX, "9,223,372,036,854,775,807"}, {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(Thousands(n), want) << n;
}

}  // namespace
}  // namespace mervox::walk
