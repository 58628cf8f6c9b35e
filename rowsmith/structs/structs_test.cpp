/*
 * Tests the field tables, the column operations and the Fields wrapper on small sample records.
 * The types in namespace sample come in two groups: well-formed ones whose answers are compared
 * with fixed values, and wrong ones whose tables must abort when first requested. An Error
 * converts to true when something failed, so EXPECT_FALSE around Set or CheckFieldTable means
 * success and EXPECT_TRUE means refusal.
 */
#include "rowsmith/structs/structs.hpp"

#include <gtest/gtest.h>

#include "rowsmith/dbstruct/dbstruct.hpp"
#include "rowsmith/structs/structfields/structfields.hpp"

namespace sample {

// Shaped like the engine's file record, plus a few kinds it does not use.
struct Item {
  int64_t ID = 0;
  int64_t FileID = 0;
  bool Current = false;
  int64_t GroupID = 0;
  std::string Path;
  std::string Metadata;
  base::Time ModTime;
  uint32_t Mode = 0;
  double Ratio = 0;
  float Small = 0;
  int8_t Tiny = 0;
  std::string Email;
  std::string NoTag;
  base::Time CreatedAt;
};
// The tags cover the different ways to a column name: a `db` tag, none at all (ID, Tiny, NoTag)
// and an empty one (Small). Current is the marker, and its tag names FileID, the version key.
ROWSMITH_RECORD(Item, ROWSMITH_FIELD(ID, R"(rowsmith_access:"hidden")"),
                ROWSMITH_FIELD(FileID, R"(db:"file_id" rowsmith_access:"readonly")"),
                ROWSMITH_FIELD(Current, R"(rowsmith_access:"hidden" rowsmith_current:"FileID")"),
                ROWSMITH_FIELD(GroupID, R"(db:"group_id")"),
                ROWSMITH_FIELD(Path, R"(db:"path" rowsmith_files:"any")"),
                ROWSMITH_FIELD(Metadata, R"(db:"metadata" rowsmith_dbtype:"json")"),
                ROWSMITH_FIELD(ModTime, R"(db:"modtime")"), ROWSMITH_FIELD(Mode, R"(db:"mode")"),
                ROWSMITH_FIELD(Ratio, R"(db:"ratio")"), ROWSMITH_FIELD(Small, R"(db:"")"),
                ROWSMITH_FIELD(Tiny, ""), ROWSMITH_FIELD(Email, R"(rowsmith_inputtype:"email")"),
                ROWSMITH_FIELD(NoTag, ""),
                ROWSMITH_FIELD(CreatedAt, R"(db:"created_at" rowsmith_dbtype:"timestamp_now")"))

struct Plain {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Counts;
  rowsmith::structs::Value Open;
};
// No field has a tag, so this type also serves as the record without a current-row marker. List,
// Counts and Open supply the container and open-typed kinds.
ROWSMITH_RECORD(Plain, ROWSMITH_FIELD(ID, ""), ROWSMITH_FIELD(Name, ""), ROWSMITH_FIELD(List, ""),
                ROWSMITH_FIELD(Counts, ""), ROWSMITH_FIELD(Open, ""))

// Two markers: the index field wins when it is one of them.
struct TwoMarkers {
  bool A = false;
  int64_t ID = 0;
  bool B = false;
};
// Each marker names a different field, so the resulting column shows which marker was picked.
ROWSMITH_RECORD(TwoMarkers, ROWSMITH_FIELD(A, R"(rowsmith_current:"B")"),
                ROWSMITH_FIELD(ID, R"(rowsmith_current:"A")"), ROWSMITH_FIELD(B, ""))

// Wrong tables: caught on first use.
struct Missing {
  int64_t A = 0;
  int64_t B = 0;
};
// B is left out, so the table has one entry against two counted members.
ROWSMITH_RECORD(Missing, ROWSMITH_FIELD(A, ""))
struct Reordered {
  int64_t A = 0;
  int64_t B = 0;
};
// Both members are listed, so the count is right and only the offset check can catch this.
ROWSMITH_RECORD(Reordered, ROWSMITH_FIELD(B, ""), ROWSMITH_FIELD(A, ""))
struct Twice {
  int64_t A = 0;
};
// The count is wrong here too (2 listed, 1 member), but CheckTable compares names first and so
// reports the repetition.
ROWSMITH_RECORD(Twice, ROWSMITH_FIELD(A, ""), ROWSMITH_FIELD(A, ""))
struct BadTag {
  int64_t A = 0;
};
// The value opens with a quote that is never closed, so ParseTags fails before the table is even
// made.
ROWSMITH_RECORD(BadTag, ROWSMITH_FIELD(A, R"(db:"a)"))

}  // namespace sample

namespace rowsmith::structs {
namespace {

using sample::Item;

// The cases cover capital runs, digits on either side of letters, and separators. Outer blanks are
// trimmed before conversion, while the inner one in "  Trim Me " turns into an underscore.
TEST(SnakeCase, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ID", "id"},
      {"Current", "current"},
      {"GroupID", "group_id"},
      {"IsDir", "is_dir"},
      {"ServerUpdatedAt", "server_updated_at"},
      {"HTTPServer", "http_server"},
      {"a1b", "a_1_b"},
      {"ID2", "id_2"},
      {"V2Beta", "v_2_beta"},
      {"  Trim Me ", "trim_me"},
      {"a-b.c_d", "a_b_c_d"},
      {"already_snake", "already_snake"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.in), c.out) << c.in;
}

TEST(Record, TableChecksItself) {
  EXPECT_FALSE(CheckFieldTable<Item>());
  EXPECT_FALSE(CheckFieldTable<sample::Plain>());
  // The count comes from aggregate initialisation at compile time, so adding a member to Item
  // means changing this number as well as the table.
  EXPECT_EQ(MemberCount<Item>(), 14u);
  EXPECT_EQ(TableOf<Item>().TypeName(), "Item");
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against stderr. The
// abort therefore leaves the test run alive, and the messages printed by BuildTable and CheckTable
// are part of what is tested.
TEST(RecordDeathTest, WrongTablesEndTheProcess) {
  EXPECT_DEATH(TableOf<sample::Missing>(), "field table of Missing lists 1 of its 2 members");
  EXPECT_DEATH(TableOf<sample::Reordered>(), "lists A after B, not in declaration order");
  EXPECT_DEATH(TableOf<sample::Twice>(), "field table of Twice lists A twice");
  EXPECT_DEATH(TableOf<sample::BadTag>(), "unterminated value");
}

TEST(Record, ParseTags) {
  // Two blanks before x show that a run of them separates tags just as one does, and \" must come
  // out as a plain quote.
  auto t = ParseTags(R"(db:"file_id" rowsmith_access:"readonly"  x:"a b\"c")");
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0], (std::pair<std::string, std::string>{"db", "file_id"}));
  EXPECT_EQ((*t)[2].second, "a b\"c");
  EXPECT_TRUE(ParseTags("")->empty());
  // In order: no colon, no opening quote, no blank between two tags, no key, and a key given
  // twice.
  for (const char* bad : {"db", "db:x", "db:\"x\"y:\"z\"", ":\"x\"", "a:\"1\" a:\"2\""})
    EXPECT_FALSE(ParseTags(bad).ok()) << bad;
}

TEST(Structs, ColumnNames) {
  Item it;
  EXPECT_EQ(FieldDBName(it, "ID"), "id");
  EXPECT_EQ(FieldDBName(it, "Current"), "current");
  EXPECT_EQ(FieldDBName(it, "FileID"), "file_id");
  EXPECT_EQ(FieldDBName(it, "Small"), "small");  // empty db tag: snake case
  EXPECT_EQ(FieldDBName(it, "NoTag"), "no_tag");
  EXPECT_EQ(FieldTag(it, "Metadata", "rowsmith_dbtype"), "json");
  EXPECT_EQ(FieldTag(it, "Metadata", "absent"), "");
}

TEST(Structs, FieldNamesIndexFirst) {
  Item it;
  std::vector<std::string> decl = {"ID",       "FileID",  "Current", "GroupID",  "Path",
                                   "Metadata", "ModTime", "Mode",    "Ratio",    "Small",
                                   "Tiny",     "Email",   "NoTag",   "CreatedAt"};
  EXPECT_EQ(FieldNames(it, ""), decl);
  // A name the record lacks falls back to declaration order instead of ending the process.
  EXPECT_EQ(FieldNames(it, "Nope"), decl);
  EXPECT_EQ(FieldNames(it, "ID"), decl);  // first already, not repeated
  auto byPath = FieldNames(it, "Path");
  ASSERT_EQ(byPath.size(), decl.size());
  EXPECT_EQ(byPath[0], "Path");
  // Moving Path from position 4 to the front shifts the four fields before it by one; Metadata,
  // which came after it, stays at position 5.
  EXPECT_EQ(byPath[1], "ID");
  EXPECT_EQ(byPath[5], "Metadata");
}

TEST(Structs, DBMapAndValues) {
  Item it;
  it.ID = 3;
  it.Current = true;
  it.Path = "a/b.txt";
  it.Mode = 0644;
  it.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  ColumnMap m = DBMap(it);
  // DBMap merges fields that share a column name, so 14 entries for 14 fields also shows that the
  // names are distinct.
  EXPECT_EQ(m.size(), 14u);
  EXPECT_EQ(m.at("id"), Value(int64_t{3}));
  EXPECT_EQ(m.at("current"), Value(true));
  EXPECT_EQ(m.at("path"), Value("a/b.txt"));
  EXPECT_EQ(m.at("mode"), Value(uint32_t{0644}));
  EXPECT_EQ(m.at("modtime").AsTime(), it.ModTime);
  EXPECT_TRUE(m.at("created_at").AsTime().IsZero());  // the zero time stays zero
  EXPECT_EQ(FieldValue(it, "Path"), Value("a/b.txt"));
}

TEST(Structs, Kinds) {
  Item it;
  struct Case {
    const char* field;
    const char* kind;
  } cases[] = {{"ID", "int64"},    {"Current", "bool"},  {"Path", "string"},   {"ModTime", "time"},
               {"Mode", "uint32"}, {"Ratio", "float64"}, {"Small", "float32"}, {"Tiny", "int8"}};
  for (const auto& c : cases) EXPECT_EQ(FieldKind(it, c.field), c.kind) << c.field;
  sample::Plain p;
  EXPECT_EQ(FieldKind(p, "List"), "slice");
  EXPECT_EQ(FieldKind(p, "Counts"), "map");
  // An open field reports what it holds, so the answer changes from "invalid" to "string" once a
  // text is stored, though the declared kind stays the same.
  EXPECT_EQ(FieldKind(p, "Open"), "invalid");
  p.Open = Value("x");
  EXPECT_EQ(FieldKind(p, "Open"), "string");
  EXPECT_EQ(KindName(Value(uint16_t{1})), "uint16");
}

TEST(Structs, OtherKindsKeepTheirTextForm) {
  sample::Plain p;
  p.List = {"a", "b"};
  // The keys are given out of order on purpose: the expected text lists x before y.
  p.Counts = {{"y", 2}, {"x", 1}};
  EXPECT_EQ(FieldValue(p, "List").String(), "[a b]");
  EXPECT_EQ(FieldValue(p, "Counts").String(), "map[x:1 y:2]");
}

TEST(StructsDeathTest, UnknownFieldEndsTheProcess) {
  Item it;
  EXPECT_DEATH((void)FieldValue(it, "Nope"), "field not found");
  EXPECT_DEATH((void)FieldDBName(it, "id"), "field not found");  // declared names only
}

TEST(Structs, ScanSetsThroughTheTable) {
  Item it;
  // The view writes straight into it, so each Set shows up in the struct's own members. It holds
  // only a pointer, so the record must outlive it.
  MutRecord r(it);
  const FieldTable& t = TableOf<Item>();
  // An integer 1 is accepted for a bool member.
  EXPECT_FALSE(r.Set(*t.Find("Current"), Value(int64_t{1})));
  EXPECT_TRUE(it.Current);
  // The value is 2147484141, too large for a signed 32-bit integer but within uint32_t, so the top
  // bit must survive the conversion.
  EXPECT_FALSE(r.Set(*t.Find("Mode"), Value(int64_t{0x80000000 | 0755})));
  EXPECT_EQ(it.Mode, 0x80000000u | 0755u);
  EXPECT_FALSE(r.Set(*t.Find("ModTime"), Value("2024-03-05 04:07:09.5+00:00")));
  EXPECT_EQ(it.ModTime, base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000));
  // Text that is no time is not refused: Set succeeds and the earlier 2024 value is replaced by
  // the zero time.
  EXPECT_FALSE(r.Set(*t.Find("ModTime"), Value("not a time")));
  EXPECT_TRUE(it.ModTime.IsZero());
  EXPECT_FALSE(r.Set(*t.Find("GroupID"), Value("12345")));  // PostgreSQL's numeric text
  EXPECT_EQ(it.GroupID, 12345);
  EXPECT_FALSE(r.Set(*t.Find("Path"), Value()));  // NULL gives the zero value
  EXPECT_EQ(it.Path, "");
  // Refused: values that do not fit.
  EXPECT_TRUE(r.Set(*t.Find("Tiny"), Value(int64_t{300})));
  // Together with Tiny above, this covers both ends of a range: 300 is over the int8_t limit of
  // 127, and -1 is below the zero where uint32_t starts.
  EXPECT_TRUE(r.Set(*t.Find("Mode"), Value(int64_t{-1})));
  // Digits followed by other text are refused as a whole; the leading 12 is not taken.
  EXPECT_TRUE(r.Set(*t.Find("ID"), Value("12x")));
  EXPECT_TRUE(r.Set(*t.Find("Current"), Value("maybe")));
  EXPECT_TRUE(r.Set(*t.Find("ID"), Value(1.5)));
}

TEST(StructFields, InputTypesAndMarker) {
  auto f = structfields::Get(Item{}, "ID");
  EXPECT_EQ(f.InputType("Mode"), "number");
  EXPECT_EQ(f.InputType("Tiny"), "number");
  EXPECT_EQ(f.InputType("ModTime"), "datetime-local");
  // Neither bool nor floating point counts as an integer kind, so both get the "text" default.
  EXPECT_EQ(f.InputType("Current"), "text");
  EXPECT_EQ(f.InputType("Ratio"), "text");
  // The member is a plain string, so only its rowsmith_inputtype tag can give this answer.
  EXPECT_EQ(f.InputType("Email"), "email");
  EXPECT_EQ(f.AccessType("FileID"), "readonly");
  EXPECT_EQ(f.FileType("Path"), "any");
  EXPECT_EQ(f.Kind("Mode"), "uint32");
  EXPECT_EQ(f.FieldNames().front(), "ID");
  EXPECT_EQ(f.CurrentName(), "Current");
  EXPECT_EQ(f.CurrentDBName(), "current");
  // CurrentDBName is the marker's own column, while CurrentDBValue is the column of the field its
  // tag names: Current says "FileID", whose `db` tag is "file_id".
  EXPECT_EQ(f.CurrentDBValue(), "file_id");

  // GroupID has neither an access tag nor an input type tag, so "number" is derived from its int64
  // kind.
  auto tf = f.TemplateField("GroupID", true);
  EXPECT_EQ(tf.FieldName, "GroupID");
  EXPECT_EQ(tf.DBName, "group_id");
  EXPECT_EQ(tf.ID, "inputGroupID");
  EXPECT_EQ(tf.LabelName, "inputGroupID");
  EXPECT_EQ(tf.Label, "GroupID");
  EXPECT_EQ(tf.Kind, "int64");
  EXPECT_EQ(tf.InputType, "number");
  EXPECT_TRUE(tf.Params.empty());
  EXPECT_EQ(tf.Value, Value(int64_t{0}));
  EXPECT_TRUE(tf.IsNew);
  auto cur = f.CurrentTemplateField(false);
  ASSERT_TRUE(cur.has_value());
  // The access type comes from the marker's own tag, which shows that the field built here is
  // Current and not the FileID it points to.
  EXPECT_EQ(cur->AccessType, "hidden");
  EXPECT_FALSE(cur->IsNew);
}

TEST(StructFields, NoMarker) {
  // Without a marker the answers are empty texts or no value, and no lookup of an empty field name
  // takes place, which would end the process.
  auto f = structfields::Get(sample::Plain{}, "ID");
  EXPECT_EQ(f.CurrentName(), "");
  EXPECT_EQ(f.CurrentDBName(), "");
  EXPECT_EQ(f.CurrentDBValue(), "");
  EXPECT_FALSE(f.CurrentTemplateField(false).has_value());
}

TEST(StructFields, TwoMarkers) {
  // The index field wins when it carries the tag ...
  EXPECT_EQ(structfields::Get(sample::TwoMarkers{}, "ID").CurrentName(), "ID");
  // The marker on ID names A, hence "a"; had the marker on A been picked, the answer would be "b".
  EXPECT_EQ(structfields::Get(sample::TwoMarkers{}, "ID").CurrentDBValue(), "a");
  // ... otherwise the one declared first.
  EXPECT_EQ(structfields::Get(sample::TwoMarkers{}, "B").CurrentName(), "A");
  // With no index field the declaration order decides, so A is picked, and its tag names B.
  EXPECT_EQ(structfields::Get(sample::TwoMarkers{}, "").CurrentDBValue(), "b");
}

TEST(DBStruct, IndexDBName) {
  auto s = dbstruct::New(Item{}, "items", "ID");
  EXPECT_EQ(s.Name, "items");
  EXPECT_EQ(s.IndexDBName(), "id");
  EXPECT_EQ(s.Fields().CurrentDBValue(), "file_id");
  // Comparing addresses shows that the prototype refers to the single static table of Item and not
  // to a copy. FieldInfo pointers obtained through either one are therefore interchangeable.
  EXPECT_EQ(&s.InputStruct.table(), &TableOf<Item>());
}

}  // namespace
}  // namespace rowsmith::structs
