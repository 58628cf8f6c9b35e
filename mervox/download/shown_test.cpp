#include "mervox/download/shown.hpp"

#include <gtest/gtest.h>

namespace mervox::download {
namespace {

TEST(Shown, KeepsALineOneLine) {
  EXPECT_EQ(Shown("plain/path ü.txt"), "plain/path ü.txt");
  EXPECT_EQ(Shown("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(Shown(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(Shown("back\\slash"), "back\\\\slash");
  EXPECT_EQ(Shown("bad \xff\xfe utf8 \xc3"), "bad \\xff\\xfe utf8 \\xc3");
  EXPECT_EQ(Shown("\xE2\x80\xA8x\x7f"), "\\u2028x\\x7f");
  EXPECT_EQ(Shown("\xed\xa0\x80"), "\\xed\\xa0\\x80") << "no surrogates";
}

}  // namespace
}  // namespace mervox::download
