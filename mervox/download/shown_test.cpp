/*
 * Checks that readable text passes unchanged while control and invalid bytes become visible
 * escapes.
 */
#include "mervox/download/shown.hpp"

#include <gtest/gtest.h>

namespace mervox::download {
namespace {

TEST(Shown, KeepsAServicePathOnOneLine) {
  EXPECT_EQ(Shown("plain/path ü.txt"), "plain/path ü.txt");
  // The explicit length of 6 keeps the bytes after the embedded NUL.
  const std::string shown = Shown(std::string("a\nb\0c\xff", 6));
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(shown.find('\0'), std::string::npos);
  EXPECT_EQ(shown, "a\\nb\\x00c\\xff");
}

}  // namespace
}  // namespace mervox::download
