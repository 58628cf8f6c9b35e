#include "mervox/cmd/wire.hpp"

#include <gtest/gtest.h>

namespace mervox::cmd {
namespace {

TEST(ReadWSRequest, Forms) {
  WSRequest r;
  ASSERT_TRUE(ReadWSRequest(R"({"Type":"ping","ID":"","Data":"[]"})", r).ok());
  EXPECT_EQ(r.Type, "ping");
  EXPECT_EQ(r.ID, "");
  EXPECT_EQ(r.Data, "[]");

  WSRequest lower;
  ASSERT_TRUE(ReadWSRequest(R"({"type":"openWeb","id":42,"extra":1})", lower).ok());
  EXPECT_EQ(lower.Type, "openWeb");
  EXPECT_EQ(lower.ID, 42);
  EXPECT_TRUE(lower.Data.is_null());

  WSRequest last;
  ASSERT_TRUE(ReadWSRequest(R"({"Type":"a","type":"b","Type":null})", last).ok());
  EXPECT_EQ(last.Type, "b");

  WSRequest none;
  ASSERT_TRUE(ReadWSRequest("null", none).ok());
  EXPECT_EQ(none.Type, "");
}

TEST(ReadWSRequest, NotARequest) {
  for (const char* text :
       {R"({"Type":5})", R"({"Type":["ping"]})", "[1]", "\"ping\"", "", "{", "{} {}"}) {
    WSRequest r;
    EXPECT_FALSE(ReadWSRequest(text, r).ok()) << text;
  }
}

TEST(WSRequestToJson, FieldOrder) {
  EXPECT_EQ(Dump(WSRequestToJson(LoginNotice())), R"({"Type":"auth request","ID":"","Data":""})");
}

TEST(ParseWDStatusList, ReadsWhatTheAppSends) {
  auto l = ParseWDStatusList(
      R"([{"Enabled":true,"GroupID":7,"Name":"Docs","Path":"/a","Status":"Up to date"},)"
      R"({"path":"/b","status":"x","Error":null},null])");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].Path, "/a");
  EXPECT_EQ((*l)[0].Status, "Up to date");
  EXPECT_EQ((*l)[0].GroupID, 7);
  EXPECT_TRUE((*l)[0].Enabled);
  EXPECT_EQ((*l)[1].Path, "/b");
  EXPECT_EQ((*l)[2].Path, "");
  auto empty = ParseWDStatusList("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseWDStatusList, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"Error":"boom","Path":"/a"}])",
       "json: cannot unmarshal string into Go struct field WDStatus.Error of type error"},
      {R"([{"error":{}}])",
       "json: cannot unmarshal object into Go struct field WDStatus.Error of type error"},
      {R"([{"GroupID":1.5}])",
       "json: cannot unmarshal number 1.5 into Go struct field WDStatus.GroupID of type int64"},
      {R"([{"Enabled":"yes"}])",
       "json: cannot unmarshal string into Go struct field WDStatus.Enabled of type bool"},
      {R"([{"Path":3}])",
       "json: cannot unmarshal number 3 into Go struct field WDStatus.Path of type string"},
      {R"({"Path":"/a"})", "json: cannot unmarshal object into Go value of type []cmd.WDStatus"},
      {R"(["x"])", "json: cannot unmarshal string into Go value of type cmd.WDStatus"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto l = ParseWDStatusList(c.text);
    ASSERT_FALSE(l.ok()) << c.text;
    EXPECT_EQ(l.error().Text(), c.error);
  }
  EXPECT_FALSE(ParseWDStatusList("[").ok());
}

TEST(WDStatusListToJson, FieldOrderAndEmptyList) {
  EXPECT_EQ(Dump(WDStatusListToJson({})), "[]");
  EXPECT_EQ(Dump(WDStatusListToJson({{true, 7, "Docs", "/a\xff", "Up to date"}})),
            "[{\"Error\":null,\"Enabled\":true,\"GroupID\":7,\"Name\":\"Docs\","
            "\"Path\":\"/a\xef\xbf\xbd\",\"Status\":\"Up to date\"}]");
}

TEST(GoValue, Table) {
  struct Case {
    base::Json v;
    const char* want;
  } cases[] = {
      {nullptr, "<nil>"},
      {"abc", "abc"},
      {true, "true"},
      {42, "42"},
      {-3.0, "-3"},
      {1.5, "1.5"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {1e-5, "1e-05"},
      {base::Json::array({1, "x"}), "[1 x]"},
      {base::Json::object({{"b", 1}, {"a", "z"}}), "map[a:z b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoValue(c.v), c.want) << c.v.dump();
}

TEST(GoRecord, Form) {
  EXPECT_EQ(GoRecord(WSRequest{"hello", nullptr, nullptr}),
            "cmd.WSRequest{Type:\"hello\", ID:interface {}(nil), Data:interface {}(nil)}");
  EXPECT_EQ(GoRecord(WSRequest{"x\"y", "id", base::Json::array({1, true})}),
            "cmd.WSRequest{Type:\"x\\\"y\", ID:\"id\", Data:[]interface {}{1, true}}");
}

}  // namespace
}  // namespace mervox::cmd
