/*
 * Checks the limits and error texts of the two JSON readers, mostly from both sides of a bound:
 * the largest input that passes and one that goes past it. Inputs are generated by small helpers,
 * and refused texts are matched by a part of the message, so the parser's own wording may vary.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Nested(2) gives "[[0]]". The scalar inside adds no level, so Nested(64) just fits and Nested(65)
// does not.
std::string Nested(int depth, std::string_view inner = "0") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Success gives an empty text, in which no expected part is found, so a wrongly accepted input
// fails the check.
std::string ErrorOf(const Result<Json>& r) { return r.ok() ? "" : r.error().Text(); }
std::string ErrorOf(const Result<OrderedJson>& r) { return r.ok() ? "" : r.error().Text(); }

TEST(ParseJSONTest, ReadsWhatItShould) {
  auto j = ParseJSON(R"( {"a":[1,2.5,"x",true,null,{"b":{}}],"c":-3} )");
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ((*j)["a"][5]["b"], Json::object());
  EXPECT_EQ((*j)["c"], -3);
  auto o = ParseOrderedJSON(R"({"z":1,"a":2})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->begin().key(), "z");
  EXPECT_TRUE(ParseJSON("7").ok());
  EXPECT_TRUE(ParseJSON(Nested(64)).ok());
  EXPECT_TRUE(ParseOrderedJSON(Nested(64)).ok());
}

TEST(ParseJSONTest, RefusesWithAClearError) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // a part of the error text
  };
  // 300 members lie above the ordered limit of 256 and far below the general one, so the two
  // readers must disagree on this text.
  std::string manyMembers = "{";
  for (int i = 0; i < 300; ++i) manyMembers += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  manyMembers += "}";
  const Case cases[] = {
      {"one level too deep", Nested(65), "invalid JSON: nested deeper than 64 levels"},
      {"objects too deep", Repeat("{\"a\":", 65) + "0" + std::string(65, '}'),
       "nested deeper than 64 levels"},
      {"a million brackets", std::string(1 << 20, '['), "nested deeper than 64 levels"},
      {"deep inside a value", R"({"ID":)" + Nested(5000) + "}", "nested deeper than 64 levels"},
      {"syntax", "{\"a\":", "invalid JSON: [json.exception.parse_error.101]"},
      {"empty", "", "invalid JSON: "},
      {"trailing data", "{} x", "invalid JSON: "},
  };
  // Each text goes through both readers, since they share the limits on depth and the syntax
  // rules.
  for (const auto& c : cases) {
    EXPECT_NE(ErrorOf(ParseJSON(c.text)).find(c.want), std::string::npos)
        << c.name << ": " << ErrorOf(ParseJSON(c.text));
    EXPECT_NE(ErrorOf(ParseOrderedJSON(c.text)).find(c.want), std::string::npos) << c.name;
  }
  // The brackets inside a text are no nesting.
  EXPECT_TRUE(ParseJSON("\"" + std::string(1000, '[') + "\"").ok());

  // Ordered objects are looked up member by member: few members per object.
  EXPECT_TRUE(ParseJSON(manyMembers).ok());
  EXPECT_NE(ErrorOf(ParseOrderedJSON(manyMembers)).find("an object has more than 256 members"),
            std::string::npos);
}

TEST(ParseJSONTest, CountsEveryValue) {
  JSONLimits small;
  small.maxValues = 4;
  EXPECT_TRUE(ParseJSON(R"({"a":1,"b":[2]})", small).ok());  // object, 1, array, 2
  // The 3 is the fifth value; keys are not counted.
  EXPECT_NE(ErrorOf(ParseJSON(R"({"a":1,"b":[2,3]})", small)).find("more than 4 values"),
            std::string::npos);
  // The default bound holds a huge flat list of tiny values off.
  std::string flat = "[";
  // The array takes one value itself, so the bound is passed shortly before the end. Each object
  // closes at once, so depth plays no part.
  for (size_t i = 0; i < (size_t{1} << 20) + 1; ++i) flat += i ? ",{}" : "{}";
  flat += "]";
  EXPECT_NE(ErrorOf(ParseJSON(flat)).find("more than 1048576 values"), std::string::npos);
}

}  // namespace
}  // namespace base
