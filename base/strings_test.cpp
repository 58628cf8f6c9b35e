/*
 * Checks the text helpers against exact expected bytes, mostly from tables of literals, and the
 * JSON wrappers on invalid UTF-8 and trailing input.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace base {
namespace {

TEST(Strings, SplitJoinTrim) {
  EXPECT_EQ(Split("a/b//c", "/"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(TrimSpace("  x y\t\n"), "x y");
  EXPECT_TRUE(EqualFold("GroupID", "groupid"));
  EXPECT_FALSE(EqualFold("a", "ab"));
}

// The valid rows cover sequences of one to four bytes. The invalid ones are two cut-off sequences,
// an overlong form, a surrogate, an impossible lead byte, a stray continuation byte and a value
// past U+10FFFF.
TEST(Strings, ValidUTF8) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {{"plain", true},
               {"caf\xc3\xa9", true},
               {"\xe2\x82\xac", true},
               {"\xf0\x9f\x98\x80", true},
               {"\xc3", false},
               {"\xe2\x82", false},
               {"\xc0\xaf", false},
               {"\xed\xa0\x80", false},
               {"\xff", false},
               {"a\x80"
                "b",
                false},
               {"\xf4\x90\x80\x80", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.ok) << Quote(c.s);
}

TEST(Strings, QuoteKeepsUTF8AndEscapesInvalidBytes) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(Quote("bad\xff.txt"), "\"bad\\xff.txt\"");
  EXPECT_EQ(Quote("\xc3"), "\"\\xc3\"");
  // Both bytes of the cut-off sequence are escaped one by one, and the x that broke it is kept.
  EXPECT_EQ(Quote("\xe2\x82x"), "\"\\xe2\\x82x\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
}

TEST(Strings, OutsideTextStaysOnOneLine) {
  struct Case {
    const char* name;
    std::string in, line, quoted;
  };
  // The length 10 keeps the embedded NUL, where a plain literal would stop. Literals are split
  // after \x85 and \xa8 because a hex escape would swallow the letter that follows. The bytes c2
  // a0 are the first character past the C1 range.
  const Case cases[] = {
      {"plain", "Docs/a b.txt", "Docs/a b.txt", "\"Docs/a b.txt\""},
      {"line breaks", "a\nb\r\nc", "a\\nb\\r\\nc", "\"a\\nb\\r\\nc\""},
      {"controls", std::string("t\tx\0y\x1b[2J\x7f", 10), "t\\tx\\x00y\\x1b[2J\\x7f",
       "\"t\\tx\\x00y\\x1b[2J\\x7f\""},
      {"C1 and separators",
       "a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9",
       "a\\u0085b\\u2028c\\u2029", "\"a\\u0085b\\u2028c\\u2029\""},
      {"not UTF-8", "x\xff\xc3", "x\\xff\\xc3", "\"x\\xff\\xc3\""},
      {"UTF-8 kept", "\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80", "\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80\""},
      {"quotes only escaped when quoted", "say \"hi\" \\o/", "say \"hi\" \\o/",
       "\"say \\\"hi\\\" \\\\o/\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLine(c.in), c.line) << c.name;
    EXPECT_EQ(Quote(c.in), c.quoted) << c.name;
  }
}

TEST(Json, DumpNeverThrowsOnBadUTF8) {
  // The test leaves open how the bad byte is written, and asks only that the rest survives.
  Json j = {{"Name", std::string("bad\xff")}};
  std::string out;
  EXPECT_NO_THROW(out = DumpJSON(j));
  EXPECT_NE(out.find("bad"), std::string::npos);
  // Text after the value is an error, but a final newline is accepted.
  auto p = ParseJSON("{\"a\":1} trailing");
  EXPECT_FALSE(p.ok());
  auto q = ParseJSON("{\"a\":1}\n");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)["a"], 1);
}

}  // namespace
}  // namespace base
