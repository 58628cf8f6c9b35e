/*
 * Checks that unusable scale texts fall back to 1, and that scaling keeps the late-tick margin and
 * the 1 ms floor.
 */
#include "mervox/tidewell/tidewell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace mervox::tidewell {
namespace {

TEST(TimeScale, FromTheEnvironment) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // "0" and "-3" parse but fall below the range, while "5s" has a valid start and fails on what
  // follows.
  for (auto c : {Case{"20", 20}, Case{"1", 1}, Case{"0", 1}, Case{"-3", 1}, Case{"x", 1},
                 Case{"5s", 1}, Case{"", 1}}) {
    ::setenv("TIDEWELL_ENGINE_TIME_SCALE", c.text, 1);
    EXPECT_EQ(TimeScaleFromEnvironment(), c.want) << c.text;
  }
  ::unsetenv("TIDEWELL_ENGINE_TIME_SCALE");
  // Removing the variable also keeps the last case's value from reaching later tests.
  EXPECT_EQ(TimeScaleFromEnvironment(), 1);
}

TEST(TimeScale, DividesEveryInterval) {
  files::Intervals iv = Scaled(files::Intervals{}, 20);
  EXPECT_EQ(iv.idleTick, base::seconds(1));
  EXPECT_EQ(iv.lateTick, base::seconds(11));  // the real 10 s margin over the tick
  EXPECT_EQ(iv.failedCycleWait, base::milliseconds(1500));
  EXPECT_EQ(iv.idleRescan, base::seconds(90));
  EXPECT_EQ(iv.eventWait, base::milliseconds(250));
  EXPECT_EQ(Scaled(files::Intervals{}, 1).idleTick, base::seconds(20));
  // The quotient would be zero, so the floor decides.
  EXPECT_EQ(Scaled(files::Intervals{}, 1000000000000).eventWait, base::milliseconds(1));
}

}  // namespace
}  // namespace mervox::tidewell
