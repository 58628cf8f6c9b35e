/*
 * Checks reading, comparing, converting and writing the statistics values, using literal JSON and
 * fixed times, with no database. Results are asserted to hold a value before they are
 * dereferenced, since a failed read has none. The last test runs the whole path: Stats to StatsV2,
 * to JSON text, and back.
 */
#include "mervox/fileinfo/stats.hpp"

#include <gtest/gtest.h>

namespace mervox::fileinfo {
namespace {

// Covers exact, lower-case and upper-case keys, a null time, and the unknown key "Other", which
// must be ignored and not refused.
TEST(StatsV2, Reading) {
  auto s =
      StatsV2FromJSON(R"({"ItemsCount":5,"dirscount":2,"ITEMSSIZESUM":1024,)"
                      R"("ServerUpdatedAt":"2024-03-05T04:07:09.123456789Z","LastUpdated":null,)"
                      R"("Metadata":{"mervox-linux-amd64":"v1_sha256_x","n":1},"Other":true})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ItemsCount, 5);
  EXPECT_EQ(s->DirsCount, 2);
  EXPECT_EQ(s->ItemsSizeSum, 1024);
  EXPECT_EQ(s->ServerUpdatedAt, base::Time::Date(2024, 3, 5, 4, 7, 9, 123456789));
  EXPECT_TRUE(s->LastUpdated.IsZero());
  ASSERT_TRUE(s->Metadata);
  EXPECT_TRUE(s->MetadataEqual("mervox-linux-amd64", "v1_sha256_x"));
  EXPECT_FALSE(s->MetadataEqual("mervox-linux-amd64", "v1_sha256_y"));
  EXPECT_FALSE(s->MetadataEqual("n", "1"));  // a number is not the text "1"
  EXPECT_FALSE(s->MetadataEqual("missing", ""));
}

TEST(StatsV2, NoMetadata) {
  for (const char* text : {R"({"ItemsCount":1})", R"({"Metadata":null})"}) {
    auto s = StatsV2FromJSON(text);
    ASSERT_TRUE(s) << text;
    EXPECT_FALSE(s->Metadata) << text;
    EXPECT_FALSE(s->MetadataEqual("k", "")) << text;
  }
}

// Each text breaks one rule: a space in place of the "T", a number as a time, a text as an
// integer, an array as metadata, an array as the record, and input that is not JSON.
TEST(StatsV2, UnreadableRecords) {
  for (const char* text : {R"({"ServerUpdatedAt":"2024-03-05 04:07:09"})", R"({"LastUpdated":12})",
                           R"({"ItemsCount":"5"})", R"({"Metadata":[1]})", R"([1])", "nope"}) {
    EXPECT_FALSE(StatsV2FromJSON(text)) << text;
  }
}

TEST(StatsV2, StatsEqualIgnoresLastUpdatedAndMetadata) {
  StatsV2 a;
  a.ItemsCount = 3;
  a.DirsCount = 1;
  a.ItemsSizeSum = 10;
  a.ServerUpdatedAt = base::Time::Date(2024, 3, 5, 4, 7, 9);
  StatsV2 b = a;
  b.LastUpdated = base::Time::Date(2030, 1, 1);
  b.Metadata = nlohmann::json::object({{"k", "v"}});
  EXPECT_TRUE(a.StatsEqual(b));
  b.ServerUpdatedAt = b.ServerUpdatedAt.Add(base::Duration(1));
  EXPECT_FALSE(a.StatsEqual(b));
  // Starting again from a leaves DirsCount as the sole difference, so the earlier time change
  // cannot hide a missed comparison.
  b = a;
  b.DirsCount = 2;
  EXPECT_FALSE(a.StatsEqual(b));

  // The same instant written with "Z" and with a zero offset.
  auto z = StatsV2FromJSON(R"({"ServerUpdatedAt":"2024-03-05T04:07:09Z"})");
  // 05:07:09 at one hour ahead is 04:07:09 UTC, so the clock digits differ while the instant is
  // the same.
  auto off = StatsV2FromJSON(R"({"ServerUpdatedAt":"2024-03-05T05:07:09+01:00"})");
  ASSERT_TRUE(z && off);
  EXPECT_TRUE(z->StatsEqual(*off));
}

TEST(Stats, ToStatsV2AndEqual) {
  const base::Time when = base::Time::Date(2024, 3, 6);
  Stats s(4, 1, 99, base::Time::Date(2024, 3, 5), when);
  EXPECT_EQ(s.LastUpdated(), when);
  StatsV2 v = s.ToStatsV2();
  EXPECT_EQ(v.ItemsCount, 4);
  EXPECT_EQ(v.DirsCount, 1);
  EXPECT_EQ(v.ItemsSizeSum, 99);
  EXPECT_EQ(v.ServerUpdatedAt, base::Time::Date(2024, 3, 5));
  EXPECT_EQ(v.LastUpdated, when);
  EXPECT_FALSE(v.Metadata);
  // The zero time stands against when here, showing that the time of computing has no part in
  // equality.
  EXPECT_TRUE(s.Equal(Stats(4, 1, 99, base::Time::Date(2024, 3, 5), base::Time())));
  EXPECT_FALSE(s.Equal(Stats(4, 1, 98, base::Time::Date(2024, 3, 5), when)));
  // An empty table against a service record of zeros.
  EXPECT_TRUE(Stats().ToStatsV2().StatsEqual(StatsV2{}));

  // Going through dump and parse tests the written text itself. StatsEqual leaves out LastUpdated,
  // hence its own check below.
  auto back = StatsV2FromJSONValue(nlohmann::json::parse(ToJSONValue(v).dump()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->StatsEqual(v));
  EXPECT_EQ(back->LastUpdated, when);
}

}  // namespace
}  // namespace mervox::fileinfo
