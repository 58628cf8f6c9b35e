/*
 * Pins down the JSON form of a file record and what its readers accept or refuse. Sample() feeds
 * the tests of writing and of the round trip; the others hand JSON texts to RecordFromText or
 * ListRequestFromText and check either the values read or the refusal. The path check runs on a
 * record built in place. The tests share no state, so each can run alone.
 */
#include "devservice/record.hpp"

#include <gtest/gtest.h>

namespace devservice {
namespace {

// Gives 17 of the 21 fields a value other than the default, so that losing one of them breaks the
// round trip. IsDir, Deleted, CreatedAt and UpdatedAt stay at their defaults, which lets the key
// test see a zero time written out.
FileRecord Sample() {
  FileRecord r;
  r.ID = 3;
  r.FileID = 3;
  r.Current = true;
  r.GroupID = 7;
  r.Path = "docs/a.txt";
  r.Hash = "v1_sha256_x";
  r.Name = "a.txt";
  r.Dir = "docs";
  r.Size = 12;
  r.MetadataVersion = 2;
  r.Metadata = "{\"k\":\"v\"}";
  r.ModTime = base::Time::FromUnix(1700000000, 120000000);
  r.ChangeTime = base::Time::FromUnix(1700000001, 1);
  r.Mode = 0x80000000u | 0755;
  r.LocalUpdated = true;
  r.ServerUpdatedAt = base::Time::FromUnix(1700000002, 5000);
  r.LocalUpdatedAt = base::Time::FromUnix(1700000003);
  return r;
}

TEST(Record, WritesAll21KeysInOrder) {
  OJson j = RecordToJSON(Sample());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors checks the count, the spelling and the order at once; it works because
  // ordered_json keeps the keys in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID",
                                            "FileID",
                                            "Current",
                                            "GroupID",
                                            "IsDir",
                                            "Path",
                                            "Hash",
                                            "Name",
                                            "Dir",
                                            "Size",
                                            "MetadataVersion",
                                            "Metadata",
                                            "ModTime",
                                            "ChangeTime",
                                            "Mode",
                                            "Deleted",
                                            "LocalUpdated",
                                            "ServerUpdatedAt",
                                            "LocalUpdatedAt",
                                            "CreatedAt",
                                            "UpdatedAt"}));
  // Trailing zeros of the fraction are dropped: 120000000 ns is written as .12, while the 1 ns
  // below needs all nine digits.
  EXPECT_EQ(j["ModTime"], "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(j["ChangeTime"], "2023-11-14T22:13:21.000000001Z");
  EXPECT_EQ(j["CreatedAt"], "0001-01-01T00:00:00Z");
  // Octal 0755 is 0x1ED, so with the folder bit 0x80000000 the mode is 0x800001ED, written as a
  // plain unsigned number.
  EXPECT_EQ(j["Mode"], 0x800001EDu);
  EXPECT_EQ(j["Metadata"], "{\"k\":\"v\"}");
  EXPECT_EQ(RecordToText(Sample()).find('\n'), std::string::npos);
}

TEST(Record, RoundTrip) {
  auto back = RecordFromText(RecordToText(Sample()));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, Sample());
}

TEST(Record, KeysWithoutRegardToCaseNullsAndUnknownKeys) {
  auto r = RecordFromText(R"({"groupid":7,"PATH":"a","name":"a","iSdIr":true,"Size":null,
      "modtime":"2023-11-14T23:13:20+01:00","Mode":2147484141,"Extra":[1,2],"hash":null})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->GroupID, 7);
  EXPECT_EQ(r->Path, "a");
  EXPECT_TRUE(r->IsDir);
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(r->Hash, "");
  // 2147484141 is 2147483648 + 493, the folder bit plus 0755. It lies above the signed 32-bit
  // range, so the reader has to keep it unsigned.
  EXPECT_EQ(r->Mode, 2147484141u);
  EXPECT_EQ(r->ModTime, base::Time::FromUnix(1700000000));  // the offset is taken into account
}

TEST(Record, WrongTypesAreRefused) {
  const char* bad[] = {
      R"({"Size":"12"})",
      R"({"Size":1.5})",
      R"({"Size":18446744073709551615})",
      R"({"Mode":-1})",
      R"({"Mode":4294967296})",
      R"({"IsDir":1})",
      R"({"Path":7})",
      R"({"ModTime":"yesterday"})",
      R"({"ModTime":0})",
      R"([])",
      R"("x")",
      R"({"Path":"a"} {"Path":"b"})",
      "{\"Path\":\"\xFF\"}",
      R"({"Path":)",
  };
  for (const char* b : bad) {
    auto r = RecordFromText(b);
    EXPECT_FALSE(r.ok()) << b;
  }
  std::string deep(1000, '[');
  EXPECT_FALSE(RecordFromText(deep).ok());
}

// Bodies come from outside: read within the limits of base's reader, with
// errors that say which limit.
TEST(Record, HostileBodiesAreRefusedWhileRead) {
  std::string members = "{";
  // The comma goes before every member but the first, so the text is valid JSON and only the
  // number of members can be the reason for the refusal.
  for (int i = 0; i < 100000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  members += "}";
  const std::pair<std::string, const char*> cases[] = {
      {R"({"Path":"a","Metadata":)" + std::string(100000, '[') + "}",
       "nested deeper than 64 levels"},
      {members, "an object has more than 256 members"},
  };
  for (const auto& [body, want] : cases) {
    auto r = RecordFromText(body);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
  }
}

TEST(Record, CheckRecordPath) {
  FileRecord r;
  r.Path = "a/b/c.txt";
  r.Name = "c.txt";
  r.Dir = "a/b";
  EXPECT_EQ(CheckRecordPath(r), "");
  r.Path = "c.txt";
  r.Dir = "";
  EXPECT_EQ(CheckRecordPath(r), "");
  r.Dir = ".";
  EXPECT_EQ(CheckRecordPath(r), "dir does not match the path");
  // The explicit length 6 keeps the bytes after the NUL; without it the string would end at "c".
  r.Path = std::string("c\0.txt", 6);
  EXPECT_EQ(CheckRecordPath(r), "path holds a NUL byte");
}

TEST(ListRequest, ReadsTheThreeKeys) {
  auto r = ListRequestFromText(
      R"({"GroupID":7,"DirsTS":"0001-01-01T00:00:00Z","filests":"2023-11-14T22:13:20.5Z"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->GroupID, 7);
  EXPECT_TRUE(r->DirsTS.IsZero());
  EXPECT_EQ(r->FilesTS, base::Time::FromUnix(1700000000, 500000000));
  EXPECT_FALSE(ListRequestFromText(R"({"GroupID":"7"})").ok());
  EXPECT_FALSE(ListRequestFromText("").ok());
}

}  // namespace
}  // namespace devservice
