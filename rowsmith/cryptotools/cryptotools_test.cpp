/*
 * Checks the real random source, then the abort path through an injected reader that fails with
 * ENOSYS.
 */
#include "rowsmith/cryptotools/cryptotools.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

namespace rowsmith::cryptotools {
namespace {

TEST(Random, FillsTheBuffer) {
  std::array<std::byte, 64> a{}, b{};
  ASSERT_FALSE(ReadRandom(a));
  ASSERT_FALSE(ReadRandom(b));
  EXPECT_NE(a, b);  // 2^-512 chance of a false failure
  EXPECT_FALSE(CheckRandomSource());
}

TEST(RandomDeathTest, BrokenSourceEndsTheProcess) {
  auto broken = [](std::span<std::byte>) { return base::Error::Errno(ENOSYS, "getrandom"); };
  EXPECT_TRUE(CheckRandomSource(broken));
  // EXPECT_DEATH runs the statement in a child process, so the abort does not take the test runner
  // with it.
  EXPECT_DEATH(MustCheckRandomSource(broken),
               "secure random source unavailable: getrandom: function not implemented");
}

}  // namespace
}  // namespace rowsmith::cryptotools
