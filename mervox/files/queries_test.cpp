/*
 * Runs the table's reads against a real database, once for each SQL dialect. The tests insert rows
 * through the fixture, make newer versions with updateItem, which turns the old row into history,
 * and then check which rows a read sees. Most expectations therefore rest on the difference
 * between current, history and deleted rows. An error converts to true, so ASSERT_FALSE around a
 * write means that it succeeded, while a result converts to true when it holds a value.
 */
#include <gtest/gtest.h>

#include "mervox/files/server.hpp"
#include "mervox/files/testutil.hpp"

namespace mervox::files {
namespace {

using testutil::Printed;
using testutil::TableFixture;

// The reads, on both dialects: the engine's SQLite file and PostgreSQL.
class Queries : public ::testing::TestWithParam<std::string> {
 protected:
  // GoogleTest builds a new fixture object for each test and parameter, so t is set up anew every
  // time, with the dialect's name from GetParam().
  TableFixture t{GetParam()};
};

// The tests run as Drivers/Queries.<name>/0 for SQLite and /1 for PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Drivers, Queries, ::testing::Values("sqlite3", "postgres"));

// Two updates leave three rows for "a": the first version and size 20 as history, size 30 as
// current.
TEST_P(Queries, CurrentRowOfAPath) {
  ASSERT_FALSE(t.Insert(t.Item("a")));
  for (int size : {20, 30}) {
    // Read again in each round, so that every update starts from the row that is current then.
    File v = t.Current("a");
    v.Size = size;
    ASSERT_FALSE(t.s().updateItem(t.ctx(), v));
  }
  auto cur = t.s().getItemWithColumn(t.ctx(), "path", Value("a"), "current");
  ASSERT_TRUE(cur) << cur.error().Text();
  ASSERT_TRUE(cur->found);
  EXPECT_TRUE(cur->item.Current);
  EXPECT_EQ(cur->item.Size, 30);
  EXPECT_EQ(cur->item.ModTime, t.Item("a").ModTime);

  // Without the current condition any of the three versions may come back, so only the path is
  // checked.
  auto any = t.s().getItemWithColumn(t.ctx(), "path", Value("a"), "");
  ASSERT_TRUE(any && any->found);
  EXPECT_EQ(any->item.Path, "a");

  // A path without a row is a successful read with found = false.
  auto none = t.s().getItemWithColumn(t.ctx(), "path", Value("nothing"), "current");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  auto group = t.s().getItemWithColumnAndWhere(t.ctx(), "path", Value("a"), "current",
                                               "group_id = ?", {Value(int64_t{1})});
  ASSERT_TRUE(group && group->found);
  // The row belongs to group 1, so the same path asked for in group 2 finds nothing.
  auto other = t.s().getItemWithColumnAndWhere(t.ctx(), "path", Value("a"), "current",
                                               "group_id = ?", {Value(int64_t{2})});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->found);
}

TEST_P(Queries, BadColumnIsAnErrorAndPrinted) {
  Printed printed;
  auto r = t.s().getItemWithColumn(t.ctx(), "nosuchcolumn", Value("a"), "current");
  EXPECT_FALSE(r);
  // Only the start is compared, since the database's own error text follows and differs between
  // dialects. Of the two spaces before "a", one ends the query, whose extra condition is empty,
  // and the other separates the printed values.
  EXPECT_EQ(printed.Text().rfind("getItemWithColumn error: SELECT * FROM files WHERE nosuchcolumn "
                                 "= ? AND current = true  a ",
                                 0),
            0u)
      << printed.Text();
}

// An empty table must give zero values, not errors, from the cursors, the counts and the sums.
TEST_P(Queries, EmptyTable) {
  auto ts = t.s().serverTimestamps(t.ctx());
  ASSERT_TRUE(ts) << ts.error().Text();
  EXPECT_TRUE(ts->dirsTS.IsZero());
  EXPECT_TRUE(ts->filesTS.IsZero());
  auto zero = t.s().selectAnyZeroServerUpdatedAt(t.ctx());
  ASSERT_TRUE(zero) << zero.error().Text();
  EXPECT_FALSE(*zero);
  auto count = t.s().selectCurrentItemsCount(t.ctx());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  auto stats = t.s().SelectGroupStats(t.ctx());
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_TRUE(stats->ToStatsV2().StatsEqual(fileinfo::StatsV2{}));
}

TEST_P(Queries, ServerTimestamps) {
  File d1 = t.Item("d1", true);
  ASSERT_FALSE(t.Insert(d1));  // confirmed by nobody yet: the zero time
  auto ts = t.s().serverTimestamps(t.ctx());
  ASSERT_TRUE(ts);
  // A folder row exists, but its zero time gives the same cursor as no row.
  EXPECT_TRUE(ts->dirsTS.IsZero());

  File d2 = t.Item("d2", true);
  d2.ServerUpdatedAt = base::Time::Date(2024, 3, 5, 10, 0, 0, 250000000);
  File d3 = t.Item("d3", true);
  d3.ServerUpdatedAt = base::Time::Date(2024, 3, 6, 9, 0, 0);
  File f = t.Item("d3/f");
  f.ServerUpdatedAt = base::Time::Date(2024, 3, 4);
  File old = t.Item("old", true);
  old.ServerUpdatedAt = base::Time::Date(2030, 1, 1);
  for (const File& x : {d2, d3, f, old}) ASSERT_FALSE(t.Insert(x));
  File stale = t.Current("old");  // its newest time is history now
  stale.ServerUpdatedAt = base::Time::Date(2024, 1, 1);
  // The 2030 row becomes history and 1 January 2024 current. A read that forgot the current
  // condition would return 2030 as the folder cursor.
  ASSERT_FALSE(t.s().updateItem(t.ctx(), stale));

  ts = t.s().serverTimestamps(t.ctx());
  ASSERT_TRUE(ts) << ts.error().Text();
  // The newer of d2 and d3 wins, and the file's 4 March counts for the file cursor alone.
  EXPECT_EQ(ts->dirsTS, base::Time::Date(2024, 3, 6, 9, 0, 0));
  EXPECT_EQ(ts->filesTS, base::Time::Date(2024, 3, 4));
}

TEST_P(Queries, CountsAndZeroServerTimes) {
  File a = t.Item("a");
  a.ServerUpdatedAt = base::Time::Date(2024, 3, 5);
  File gone = t.Item("gone");
  gone.Deleted = true;
  gone.ServerUpdatedAt = base::Time::Date(2024, 3, 5);
  ASSERT_FALSE(t.Insert(a));
  ASSERT_FALSE(t.Insert(gone));
  ASSERT_FALSE(t.s().updateItem(t.ctx(), t.Current("a")));  // a history row
  auto count = t.s().selectCurrentItemsCount(t.ctx());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);  // deleted current rows count

  // With no current condition the count takes in history: the row of "a" before the update and the
  // one after it.
  auto sb = rowsmith::selectbuilder::New("files");
  sb.AddWhereColumn("path", Value("a"));
  auto versions = t.s().selectItemsCount(t.ctx(), sb);
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, 2);

  auto zero = t.s().selectAnyZeroServerUpdatedAt(t.ctx());
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);
  // A fresh item has no service time yet, which turns the answer to true.
  ASSERT_FALSE(t.Insert(t.Item("new")));
  Printed printed;
  zero = t.s().selectAnyZeroServerUpdatedAt(t.ctx());
  ASSERT_TRUE(zero);
  EXPECT_TRUE(*zero);
  // The ID is left open, so the text is checked by its start, its path and its end.
  EXPECT_EQ(printed.Text().rfind("zero server item: fileinfo.File{ID:", 0), 0u) << printed.Text();
  EXPECT_NE(printed.Text().find(R"(Path:"new")"), std::string::npos);
  EXPECT_EQ(printed.Text().substr(printed.Text().size() - 3), "} \n");
}

TEST_P(Queries, ChildrenOfAFolder) {
  ASSERT_FALSE(t.Insert(t.Item("d", true)));
  ASSERT_FALSE(t.Insert(t.Item("d/a")));
  File b = t.Item("d/b");
  b.Deleted = true;
  ASSERT_FALSE(t.Insert(b));
  ASSERT_FALSE(t.Insert(t.Item("d/sub", true)));
  ASSERT_FALSE(t.Insert(t.Item("d/sub/deep")));
  // Leaves a history row with dir "d" that neither listing may return.
  ASSERT_FALSE(t.s().updateItem(t.ctx(), t.Current("d/a")));

  auto sb = rowsmith::selectbuilder::New("files");
  sb.AddWhereColumn("current", Value(true));
  sb.AddWhereColumn("dir", Value("d"));
  // The builder query leaves out the deleted d/b, while selectCurrentDirsAtPathWithDB further down
  // returns it.
  sb.AddWhereColumn("deleted", Value(false));
  auto live = t.s().selectItems(t.ctx(), sb, "*");
  ASSERT_TRUE(live) << live.error().Text();
  std::set<std::string> paths;
  for (const auto& f : *live) paths.insert(f.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"d/a", "d/sub"}));

  // The function called next takes no lock, so the test holds one for as long as it reads the
  // rows.
  auto lock = t.s().DB->ReadGetDB(0, t.ctx(), "updatedFilesToFile", std::nullopt);
  ASSERT_TRUE(lock);
  auto rows = t.s().selectCurrentDirsAtPathWithDB(t.ctx(), *lock->DB(), "d");
  ASSERT_TRUE(rows) << rows.error().Text();
  paths.clear();
  while (rows->Next()) {
    File f;
    ASSERT_FALSE(rows->Scan(f));
    // The set holds a path only once, so this check, not the comparison of paths, would reveal the
    // history row of d/a.
    EXPECT_TRUE(f.Current);
    paths.insert(f.Path);
  }
  // Next() returns false at the end and on a failure alike; Err() tells the two apart.
  EXPECT_FALSE(rows->Err());
  EXPECT_FALSE(rows->Close());
  EXPECT_EQ(paths, (std::set<std::string>{"d/a", "d/b", "d/sub"}));
}

TEST_P(Queries, ParentCheck) {
  ASSERT_FALSE(t.Insert(t.Item("live", true)));
  File dead = t.Item("dead", true);
  dead.Deleted = true;
  ASSERT_FALSE(t.Insert(dead));

  // The item itself needs no row: only its Dir, "live", is looked up.
  EXPECT_FALSE(t.s().selectCheckIfParentExists(t.ctx(), t.Item("live/x")));
  {
    Printed printed;
    base::Error err = t.s().selectCheckIfParentExists(t.ctx(), t.Item("dead/x"));
    EXPECT_EQ(err.Text(), "updateLocalItem error - parent dir has been deleted: dead/x");
    EXPECT_EQ(printed.Text(), "updateLocalItem error - parent dir has been deleted: dead/x \n");
  }
  {
    Printed printed;
    base::Error err = t.s().selectCheckIfParentExists(t.ctx(), t.Item("missing/x"));
    EXPECT_EQ(err.Text(), "updateLocalItem error - parent dir does not exist: missing/x");
    EXPECT_EQ(
        printed.Text(),
        "updateLocalItem error - parent dir does not exist (groupID 1): missing/x missing \n");
  }
  // Another group's folder is not this item's parent.
  File elsewhere = t.Item("live/x");
  elsewhere.GroupID = 2;
  // True means an error here: "live" exists, but in group 1.
  EXPECT_TRUE(t.s().selectCheckIfParentExists(t.ctx(), elsewhere));
}

// The deleted d/g must add neither its 1000 bytes nor its 2025 time, and the history row of d/f
// must not count a second time. That leaves one folder and one file of 100 bytes.
TEST_P(Queries, GroupStats) {
  File d = t.Item("d", true);
  d.ServerUpdatedAt = base::Time::Date(2024, 3, 5, 1, 2, 3, 456000);
  File f = t.Item("d/f", false, 100);
  f.ServerUpdatedAt = base::Time::Date(2024, 3, 7);
  File g = t.Item("d/g", false, 1000);
  g.Deleted = true;
  g.ServerUpdatedAt = base::Time::Date(2025, 1, 1);
  for (const File& x : {d, f, g}) ASSERT_FALSE(t.Insert(x));
  ASSERT_FALSE(t.s().updateItem(t.ctx(), t.Current("d/f")));
  auto s = t.s().SelectGroupStats(t.ctx());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ItemsCount, 2);
  EXPECT_EQ(s->DirsCount, 1);
  EXPECT_EQ(s->ItemsSizeSum, 100);
  EXPECT_EQ(s->ServerUpdatedAt, base::Time::Date(2024, 3, 7));
}

TEST_P(Queries, RecordsLeftUnplacedCountAndHoldTheCursors) {
  // A synced file and folder; then the service's newer version of the file,
  // a new folder and a new file that this machine could not place.
  File d = t.Item("d", true);
  d.ServerUpdatedAt = base::Time::Date(2024, 3, 9);
  File f = t.Item("d/f", false, 100);
  f.ServerUpdatedAt = base::Time::Date(2024, 3, 8);
  for (const File& x : {d, f}) ASSERT_FALSE(t.Insert(x));
  File newer = t.Item("d/f", false, 300);
  newer.ServerUpdatedAt = base::Time::Date(2024, 3, 7);  // older than the folder: held below
  File folder = t.Item("d/long", true);
  folder.ServerUpdatedAt = base::Time::Date(2024, 3, 9, 0, 0, 1);
  // A negative size checks that the unsigned addition in SelectGroupStats still gives the signed
  // sum.
  File file = t.Item("other", false, -5);
  file.ServerUpdatedAt = base::Time::Date(2024, 3, 10);
  File gone = t.Item("gone", false, 7);
  gone.ServerUpdatedAt = base::Time::Date(2024, 3, 1);
  for (const File& x : {newer, folder, file, gone}) t.s().skips->Skip(x);
  t.s().skips->Clear("gone");  // deleted on the service since

  auto s = t.s().SelectGroupStats(t.ctx());
  ASSERT_TRUE(s) << s.error().Text();
  // Two rows, less the row of d/f, plus the three skipped records: 2 - 1 + 3 = 4.
  EXPECT_EQ(s->ItemsCount, 4) << "the file's row gives way to its newer record";
  EXPECT_EQ(s->DirsCount, 2);
  // The 100 bytes of the old d/f are taken off before the 300 of its newer version and the -5 are
  // added.
  EXPECT_EQ(s->ItemsSizeSum, 300 - 5);
  EXPECT_EQ(s->ServerUpdatedAt, base::Time::Date(2024, 3, 10));

  auto ts = t.s().serverTimestamps(t.ctx());
  ASSERT_TRUE(ts) << ts.error().Text();
  // The folder was skipped at one second past the row's time, and one step below that is still
  // later than the row, so the cursor is not lowered.
  EXPECT_EQ(ts->dirsTS, base::Time::Date(2024, 3, 9)) << "the folder row is older than the skip";
  // The skipped d/f, at 7 March, is older than its own row of 8 March and pulls the cursor below
  // itself; "other", at 10 March, does not matter.
  EXPECT_EQ(ts->filesTS, base::Time::Date(2024, 3, 7).Add(base::Duration(-1)));

  t.s().skips->Clear("d/f");
  t.s().skips->Clear("other");
  ts = t.s().serverTimestamps(t.ctx());
  ASSERT_TRUE(ts);
  // With both file records cleared, nothing holds the cursor down and the row's own time returns.
  EXPECT_EQ(ts->filesTS, base::Time::Date(2024, 3, 8));
}

// The context is cancelled before the first call, so each call fails on it. serverTimestamps puts
// its own words before the error, getItemWithColumn passes it on, and the refused update must
// leave the table empty.
TEST_P(Queries, LockErrorsAreReturned) {
  auto [ctx, cancel] = base::WithCancel(t.ctx());
  cancel();
  auto ts = t.s().serverTimestamps(ctx);
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Text(), "itemTimestamps db error: context canceled");
  auto r = t.s().getItemWithColumn(ctx, "path", Value("a"), "current");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_TRUE(t.s().updateItem(ctx, t.Item("a")).Is(base::Canceled()));
  EXPECT_TRUE(t.Rows().empty());
}

// Needs no database: the builder uses only the table's description. Being a plain TEST, it runs
// once and not per dialect.
TEST(Queries, TimestampBuilder) {
  Server s;
  s.DBStruct = FilesStruct();
  auto [text, params] = s.timestampSB().Select("*");
  // The flag is a bound value here, unlike the literal "= true" in
  // getItemFromDBWithColumnAndWhere, and the builder ends its text with a space.
  EXPECT_EQ(text, "SELECT * FROM files WHERE current = ? ORDER BY server_updated_at DESC LIMIT 1 ");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0], Value(true));
}

}  // namespace
}  // namespace mervox::files
