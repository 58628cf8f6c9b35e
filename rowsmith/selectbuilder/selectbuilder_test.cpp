/*
 * Checks the exact text and the parameters that a Builder produces. The first test runs a table of
 * cases, each with a fresh Builder on the table "files", a function that sets it up and the full
 * statement expected. The second keeps one Builder and adds to it between Select() calls, to show
 * that values follow their conditions and that a result already taken stays as it was.
 */
#include "rowsmith/selectbuilder/selectbuilder.hpp"

#include <gtest/gtest.h>

namespace rowsmith::selectbuilder {
namespace {

using structs::Value;

// The runs of spaces in the expected texts matter, because clauses that were not set leave their
// separators behind.
TEST(Builder, Statements) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> build;
    const char* select;
    std::string want;
  } cases[] = {
      {"bare", [](Builder&) {}, "*", "SELECT * FROM files   "},
      {"one condition", [](Builder& b) { b.AddWhereColumn("current", Value(true)); }, "COUNT(id)",
       "SELECT COUNT(id) FROM files WHERE current = ?   "},
      {"folder rows",
       [](Builder& b) {
         b.AddWhereColumn("dir", Value("a/b"));
         b.AddWhereColumn("current", Value(true));
       },
       "*", "SELECT * FROM files WHERE dir = ? AND current = ?   "},
      {"limit without ordering",
       [](Builder& b) {
         b.AddWhereColumn("a", Value(int64_t{1}));
         // The unset ordering leaves two spaces before LIMIT, and the unset offset leaves one
         // after it.
         b.SetLimit(1);
       },
       "*", "SELECT * FROM files WHERE a = ?  LIMIT 1 "},
      {"ordering and limit",
       [](Builder& b) {
         b.AddWhereColumn("current", Value(true));
         b.OrderByDescending("server_updated_at");
         b.SetLimit(1);
       },
       "*", "SELECT * FROM files WHERE current = ? ORDER BY server_updated_at DESC LIMIT 1 "},
      {"descending replaces ascending",
       [](Builder& b) {
         b.OrderByAscending("x");
         b.OrderByDescending("y");
       },
       "*", "SELECT * FROM files ORDER BY y DESC  "},
      {"limit replaced",
       [](Builder& b) {
         b.SetLimit(1);
         b.SetLimit(25);
       },
       "SUM(size)", "SELECT SUM(size) FROM files  LIMIT 25 "},
      {"other operator and raw condition",
       [](Builder& b) {
         b.AddWhereUpdateColumn("size", ">", Value(int64_t{10}));
         // A raw condition without a "?" adds no parameter, so this case has two conditions but
         // one value.
         b.AddWhereString("deleted = FALSE");
       },
       "*", "SELECT * FROM files WHERE size > ? AND deleted = FALSE   "},
  };
  for (const auto& c : cases) {
    Builder b = New("files");
    c.build(b);
    EXPECT_EQ(b.Select(c.select).first, c.want) << c.name;
  }
}

TEST(Builder, ParamsFollowConditions) {
  Builder b = New("files");
  EXPECT_TRUE(b.Select("*").second.empty());
  b.AddWhereColumn("a", Value("x"));
  b.AddWhereColumn("b", Value(int64_t{2}));
  // Both parts are copies, so the condition added below changes neither text nor params.
  auto [text, params] = b.Select("*");
  EXPECT_EQ(b.WhereString, "a = ? AND b = ?");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0], Value("x"));
  EXPECT_EQ(params[1], Value(int64_t{2}));
  // Select changes nothing; a later condition shows in the next one.
  EXPECT_EQ(b.Select("*").first, text);
  b.AddWhereColumn("c", Value(false));
  EXPECT_EQ(b.Select("*").first, "SELECT * FROM files WHERE a = ? AND b = ? AND c = ?   ");
  EXPECT_EQ(b.Select("*").second.size(), 3u);
}

}  // namespace
}  // namespace rowsmith::selectbuilder
