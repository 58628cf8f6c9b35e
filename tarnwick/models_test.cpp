/*
 * Pins down how status texts and JSON turn into records and display values, mostly with tables
 * that print the failing input. The status tests fix the progress, bar, icon and need for
 * attention that follow from a text. The reading tests fix which JSON is refused, for one record
 * and for whole lists. The writing test closes the loop: records go out as text, are parsed again
 * and must compare equal.
 */
#include "tarnwick/models.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tarnwick {
namespace {

// EXPECT does not stop the test, so text that fails to parse is reported and the caller goes on
// with a null value.
nlohmann::json J(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : nlohmann::json();
}

// The two finished texts must match to the letter: a lower-case first letter, a trailing space or
// a missing space before the dots gives 0. Each step is worth 0.15, so "3 of 6" gives 0.45, and
// only the start of the text counts, as the bare "1 of" shows. "10 of 12" is not taken for step 1.
TEST(StatusMapping, ProgressAndIconTable) {
  struct Case {
    std::string status;
    double progress;
  } cases[] = {
      {"Up to date", 1.0},
      {"Server status check ...", 1.0},
      {"up to date", 0.0},
      {"Up to date ", 0.0},
      {"Server status check...", 0.0},
      {"1 of 6 - Check for changes to local dirs and files ...", 0.15},
      {"1 of", 0.15},
      {"2 of 6 - Scan 1,234 of 5,000 local dirs (24%)", 0.3},
      {"3 of 6 - Wait for uploads to finish ...", 0.45},
      {"4 of 6 - Check for changes to local dirs and files - 10 of 20 (50%)", 0.6},
      {"5 of 6 - Check for files to download ...", 0.75},
      {"6 of 6 - Wait for all files to download ...", 0.9},
      {"10 of 12 - something", 0.0},
      {"7 of 6 - nothing", 0.0},
      {"0 of 6", 0.0},
      {"Starting...", 0.0},
      {"Starting ...", 0.0},
      {"Connecting...", 0.0},
      {"Connecting ...", 0.0},
      {"Permissions error.  Cannot access (/x).  Please fix this issue and then restart.", 0.0},
      {"", 0.0},
  };
  for (const auto& c : cases) {
    // The record carries no error, so the attention result comes from the status alone.
    DirItem d{std::nullopt, true, 1, "g", "/p", c.status};
    EXPECT_DOUBLE_EQ(d.progress(), c.progress) << c.status;
    // The drive exactly when the folder is done; a folder that cannot be
    // read shows the attention symbol, not the busy one.
    const bool error = c.status.starts_with("Permissions error.");
    EXPECT_EQ(d.needsAttention(), error) << c.status;
    EXPECT_EQ(d.icon(), c.progress == 1.0 ? "internaldrive"
                        : error           ? "exclamationmark.triangle"
                                          : "arrow.clockwise")
        << c.status;
  }
}

// The bar beside a text shows what the text says: the steps done and the
// share of the step the text names.
TEST(StatusMapping, BarFollowsTheText) {
  // The step under way is not done yet, so step n counts n - 1 sixths plus its percentage of one
  // more sixth. Step 4 at 3% gives (3 + 0.03) / 6 = 0.505, and step 5 at 100% gives (4 + 1) / 6.
  // Without a readable percentage, as in "(x%)", only the finished steps count, so step 4 gives
  // 0.5. progress() differs: it has 0.6 for step 4.
  struct Case {
    std::string status;
    double bar;
  } cases[] = {
      {"Up to date", 1.0},
      {"Server status check ...", 1.0},
      {"1 of 6 - Check for changes to local dirs and files ...", 0.0},
      {"4 of 6 - Check for changes to local dirs and files - 64 of 2,020 (3%)", (3 + 0.03) / 6},
      {"2 of 6 - Scan 1,234 of 5,000 local dirs (24%)", (1 + 0.24) / 6},
      {"5 of 6 - Check for files to download - 10 of 10 (100%)", 5.0 / 6},
      {"6 of 6 - Wait for all files to download ...", 5.0 / 6},
      {"4 of 6 - Rescan - Check for changes to local files ...", 0.5},
      {"4 of 6 - odd (x%)", 0.5},
      {"1 of", 0.0},
      {"7 of 6 - nothing", 0.0},
      {"Connecting ...", 0.0},
      {"Not a folder.  (/x) is a file now.  Please put the folder back or stop watching it.", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BarFractionForStatus(c.status), c.bar) << c.status;
  // A folder replaced by a file, and a folder the agent reports an error
  // for, need attention.
  DirItem file{std::nullopt, true, 1, "g", "/x",
               "Not a folder.  (/x) is a file now.  Please put the folder back or stop watching it."};
  EXPECT_TRUE(file.needsAttention());
  // "Starting..." needs no attention by itself, so here the error text must be what asks for it.
  DirItem error{std::string("disk gone"), true, 1, "g", "/x", "Starting..."};
  EXPECT_TRUE(error.needsAttention());
  EXPECT_EQ(error.icon(), "exclamationmark.triangle");
  DirItem empty{std::string(""), true, 1, "g", "/x", "Up to date"};
  EXPECT_FALSE(empty.needsAttention());
}

TEST(DirItemReading, StrictnessTable) {
  // The braces are left off so that a case can append a field before closing the object.
  const std::string ok = R"("Path":"/a","Enabled":true,"GroupID":7,"Name":"g","Status":"Up to date")";
  // A wrong type is refused, not converted: 1 is no boolean, and "7" and 7.5 are no whole numbers.
  // GroupID must fit int64_t: 9223372036854775808 is one above the maximum and is refused, while
  // -9223372036854775808 is the minimum and reads. "Error" may be missing or null, and an unknown
  // field is ignored.
  struct Case {
    std::string json;
    bool reads;
  } cases[] = {
      {"{" + ok + "}", true},
      {"{" + ok + R"(,"Error":null})", true},
      {"{" + ok + R"(,"Error":"bad disk"})", true},
      {"{" + ok + R"(,"Error":{}})", false},
      {"{" + ok + R"(,"Error":3})", false},
      {"{" + ok + R"(,"Extra":[1,2]})", true},
      {R"({"Enabled":true,"GroupID":7,"Name":"g","Status":"s"})", false},
      {R"({"Path":null,"Enabled":true,"GroupID":7,"Name":"g","Status":"s"})", false},
      {R"({"Path":"/a","Enabled":1,"GroupID":7,"Name":"g","Status":"s"})", false},
      {R"({"Path":"/a","Enabled":null,"GroupID":7,"Name":"g","Status":"s"})", false},
      {R"({"Path":"/a","Enabled":true,"GroupID":"7","Name":"g","Status":"s"})", false},
      {R"({"Path":"/a","Enabled":true,"GroupID":7.5,"Name":"g","Status":"s"})", false},
      {R"({"Path":"/a","Enabled":true,"GroupID":9223372036854775808,"Name":"g","Status":"s"})",
       false},
      {R"({"Path":"/a","Enabled":true,"GroupID":-9223372036854775808,"Name":"g","Status":"s"})",
       true},
      {R"({"Path":"/a","Enabled":true,"GroupID":7,"Name":5,"Status":"s"})", false},
      {R"({"Path":"/a","Enabled":true,"GroupID":7,"Name":"g"})", false},
      {R"({"Path":"/a","Enabled":true,"GroupID":7,"Name":"g","Status":null})", false},
      {R"({"path":"/a","Enabled":true,"GroupID":7,"Name":"g","Status":"s"})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto d = DirItem::FromJSON(J(c.json));
    EXPECT_EQ(d.ok(), c.reads) << c.json;
  }
  auto d = DirItem::FromJSON(J("{" + ok + R"(,"Error":"bad disk"})"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->error, "bad disk");
  EXPECT_EQ(d->id(), "/a");
  EXPECT_EQ(d->groupID, 7);
  auto noError = DirItem::FromJSON(J("{" + ok + R"(,"Error":null})"));
  ASSERT_TRUE(noError.ok());
  EXPECT_FALSE(noError->error.has_value());
}

TEST(ListReading, OneBadElementRejectsTheWholeList) {
  // The first element is complete and the second lacks "Status", so the refusal must come from the
  // second.
  auto two = J(R"([{"Path":"/a","Enabled":true,"GroupID":1,"Name":"g","Status":"s"},
                   {"Path":"/b","Enabled":true,"GroupID":1,"Name":"g"}])");
  EXPECT_FALSE(ListOf<DirItem>::FromJSON(two).ok());

  auto groups = J(R"([{"GroupID":3,"Name":"Family","WalkPaths":["/b","/a"]},
                      {"GroupID":4,"Name":"Work","WalkPaths":[]}])");
  auto g = ListOf<GroupItem>::FromJSON(groups);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->items.size(), 2u);
  // The paths keep the order they came in. The extra parentheses stop the macro from splitting its
  // arguments at the comma.
  EXPECT_EQ(g->items[0].walkPaths, (std::vector<std::string>{"/b", "/a"}));
  EXPECT_TRUE(g->items[1].walkPaths.empty());
  EXPECT_EQ(g->items[1].id(), 4);
  // Groups are not folders: the first element already lacks "Path".
  EXPECT_FALSE(ListOf<DirItem>::FromJSON(groups).ok());

  // Unlike "Error", "WalkPaths" has to be an array of texts: null, a missing field and a number
  // inside are each refused.
  EXPECT_FALSE(
      ListOf<GroupItem>::FromJSON(J(R"([{"GroupID":3,"Name":"F","WalkPaths":null}])")).ok());
  EXPECT_FALSE(ListOf<GroupItem>::FromJSON(J(R"([{"GroupID":3,"Name":"F"}])")).ok());
  EXPECT_FALSE(ListOf<GroupItem>::FromJSON(J(R"([{"GroupID":3,"Name":"F","WalkPaths":[1]}])")).ok());

  // The empty array is an empty list of either kind; null and objects are no list.
  EXPECT_TRUE(ListOf<DirItem>::FromJSON(J("[]")).ok());
  EXPECT_TRUE(ListOf<GroupItem>::FromJSON(J("[]")).ok());
  EXPECT_FALSE(ListOf<DirItem>::FromJSON(J("null")).ok());
  EXPECT_FALSE(ListOf<GroupItem>::FromJSON(J("null")).ok());
  auto notice = J(R"({"Type":"auth request","ID":"","Data":""})");
  EXPECT_FALSE(ListOf<DirItem>::FromJSON(notice).ok());
  EXPECT_FALSE(ListOf<GroupItem>::FromJSON(notice).ok());
  EXPECT_TRUE(TypeIDAndData::FromJSON(notice).ok());
}

TEST(TypeIDAndDataReading, AllThreeTextsRequired) {
  EXPECT_FALSE(TypeIDAndData::FromJSON(J(R"({"Type":"a","ID":""})")).ok());
  EXPECT_FALSE(TypeIDAndData::FromJSON(J(R"({"Type":"a","ID":"","Data":null})")).ok());
  EXPECT_FALSE(TypeIDAndData::FromJSON(J(R"({"Type":"a","ID":1,"Data":""})")).ok());
  EXPECT_FALSE(TypeIDAndData::FromJSON(J(R"([])")).ok());
}

TEST(Writing, FolderListAndRequest) {
  // The quotes in the path exercise the escaping; the second record adds an error, a false flag
  // and a negative id.
  DirItem plain{std::nullopt, true, 42, "Family", "/home/me/a \"b\"", "Up to date"};
  DirItem withError{std::string("oops"), false, -1, "W", "/w", "Starting..."};
  auto text = DirItemsJSON({plain, withError});
  ASSERT_TRUE(text.ok());
  auto back = J(*text);
  ASSERT_TRUE(back.is_array());
  // No error means that the field is left out, not written as null.
  EXPECT_FALSE(back[0].contains("Error"));
  EXPECT_EQ(back[1]["Error"], "oops");
  // What is written reads back as the same records.
  auto list = ListOf<DirItem>::FromJSON(back);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->items, (std::vector<DirItem>{plain, withError}));

  auto empty = DirItemsJSON({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "[]");

  // Comparing the exact text also fixes the field order; a plain nlohmann::json sorts its keys and
  // would put "Data" first.
  EXPECT_EQ((TypeIDAndData{"getGroups", "", ""}.ToJSON().dump()),
            R"({"Type":"getGroups","ID":"","Data":""})");
}

}  // namespace
}  // namespace tarnwick
