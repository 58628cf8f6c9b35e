/*
 * Checks known encodings in both directions, and that malformed text is refused with an error
 * naming the input byte.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, Vectors) {
  // The last case passes its length explicitly because a NUL would otherwise end the string early.
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    auto d = Base64Decode(c.enc);
    ASSERT_TRUE(d.ok()) << c.enc;
    EXPECT_EQ(*d, c.raw);
  }
}

TEST(Base64, StrictRejects) {
  // "Zh==" and "Zm9=" are well formed except for non-zero bits left over by the padding.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "=Zm9",
                          "Zg==Zg==", "Zm-v", "Zm9v===="}) {
    auto d = Base64Decode(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_NE(d.error().Text().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace base
