/*
 * Checks the statistics read from a table of file rows, running the fixture's cases once on a
 * SQLite file and once on a fresh PostgreSQL schema. Setup builds the table and its indexes, the
 * cases add rows through Insert and Row, and the newest service time read first is then passed
 * into the statistics query. The last test needs no database and compares the generated index SQL
 * as text.
 */
#include "mervox/fileinfo/statsdb.hpp"

#include <gtest/gtest.h>

#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "rowsmith/rowsmith.hpp"
#include "rowsmith/sqldb/pgtest.hpp"

namespace mervox::fileinfo {
namespace {

using rowsmith::sqldb::DB;

// A "files" table, made the way the engine makes it, on a fresh database.
class StatsDB : public ::testing::TestWithParam<std::string> {
 protected:
  // A failed ASSERT here ends the setup, and GoogleTest then skips the test body but still calls
  // TearDown.
  void SetUp() override {
    const std::string driver = GetParam();
    if (driver == "postgres") {
      auto dsn = rowsmith::sqldb::pgtest::FreshSchema();
      ASSERT_TRUE(dsn) << dsn.error().Text();
      auto db = rowsmith::sqldb::Open("postgres", *dsn);
      ASSERT_TRUE(db) << db.error().Text();
      db_ = *db;
    } else {
      auto db = rowsmith::sqldb::Open("sqlite3", dir_.Join("t.db"));
      ASSERT_TRUE(db) << db.error().Text();
      db_ = *db;
    }
    auto create = rowsmith::CreateTable(driver, "files", "id", File{});
    ASSERT_TRUE(create) << create.error().Text();
    auto indexes = AddIndexes(driver, "files", "");
    ASSERT_TRUE(indexes) << indexes.error().Text();
    // The table's statements run before the indexes that name it; pointers keep the initializer
    // list from copying both lists.
    for (const auto* list : {&*create, &*indexes})
      for (const auto& s : *list) ASSERT_FALSE(db_->Exec(ctx_, s).error()) << s;
  }
  void TearDown() override {
    // The handle is still null when opening the database failed in SetUp.
    if (db_) (void)db_->Close();
  }

  // Both timestamps leave the map, so the INSERT does not name those columns. A failed ASSERT
  // returns from this helper only; the calling test goes on.
  void Insert(File f) {
    auto m = rowsmith::structs::DBMap(f);
    m.erase("created_at");
    m.erase("updated_at");
    auto st = rowsmith::InsertFromMap("files", "id", m);
    auto r = db_->Exec(ctx_, st.Text, st.Values);
    ASSERT_TRUE(r) << r.error().Text() << " " << st.Text;
  }
  static File Row(std::string path, int64_t size, bool dir, bool current, bool deleted,
                  base::Time server, int64_t group = 1) {
    File f;
    f.Path = std::move(path);
    f.Size = size;
    f.IsDir = dir;
    f.Current = current;
    f.Deleted = deleted;
    f.ServerUpdatedAt = server;
    f.GroupID = group;
    f.FileID = 1;
    f.Metadata = "{}";  // a JSONB column on PostgreSQL takes no empty text
    return f;
  }

  // Declared before db_, so it is destroyed after it and the folder outlives the handle to the
  // database file inside.
  testutil::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<DB> db_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, StatsDB, ::testing::Values("sqlite3", "postgres"));

TEST_P(StatsDB, EmptyTable) {
  // Group 0 takes in the rows of every group.
  auto t = ServerUpdatedAtFromDB(ctx_, 0, *db_, "files", "current");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->IsZero());
  auto s = StatsFromDBWithServerUpdatedAt(0, ctx_, *db_, "files", "current", *t);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ItemsCount, 0);
  EXPECT_EQ(s->DirsCount, 0);
  EXPECT_EQ(s->ItemsSizeSum, 0);
  EXPECT_TRUE(s->ServerUpdatedAt.IsZero());
  EXPECT_FALSE(s->LastUpdated().IsZero());
  EXPECT_TRUE(s->ToStatsV2().StatsEqual(StatsV2{}));
}

TEST_P(StatsDB, OnlyCurrentLiveRowsCount) {
  // The time is 1000 ns past the second, one microsecond, so it survives storage in both databases
  // unrounded.
  const base::Time t1 = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  // PostgreSQL keeps microseconds.
  const base::Time t2 = base::Time::Date(2024, 3, 6, 1, 0, 0, 1000);
  Insert(Row("a", 0, true, true, false, t1));
  Insert(Row("a/x", 100, false, true, false, t2));
  // A row without a service time still counts as an item, but must not disturb the newest time.
  Insert(Row("a/y", 50, false, true, false, base::Time()));
  // The excluded rows carry later dates and large sizes, so a missing filter would change both the
  // newest time and the sum.
  Insert(Row("old", 1000, false, false, false, base::Time::Date(2030, 1, 1)));   // history
  Insert(Row("gone", 7000, false, true, true, base::Time::Date(2031, 1, 1)));    // deleted
  Insert(Row("other", 3, false, true, false, base::Time::Date(2029, 1, 1), 2));  // group 2

  auto all = ServerUpdatedAtFromDB(ctx_, 0, *db_, "files", "current");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, base::Time::Date(2029, 1, 1));
  auto g1 = ServerUpdatedAtFromDB(ctx_, 1, *db_, "files", "current");
  ASSERT_TRUE(g1) << g1.error().Text();
  EXPECT_EQ(*g1, t2);

  auto s = StatsFromDBWithServerUpdatedAt(1, ctx_, *db_, "files", "current", *g1);
  ASSERT_TRUE(s) << s.error().Text();
  // The folder is an item too: a, a/x and a/y make 3, with sizes 0 + 100 + 50 = 150. Over all
  // groups, "other" brings this to 4 and 153.
  EXPECT_EQ(s->ItemsCount, 3);
  EXPECT_EQ(s->DirsCount, 1);
  EXPECT_EQ(s->ItemsSizeSum, 150);
  auto every = StatsFromDBWithServerUpdatedAt(0, ctx_, *db_, "files", "current", *all);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->ItemsCount, 4);
  EXPECT_EQ(every->ItemsSizeSum, 153);

  // The service's figures for group 1, its time written with "Z".
  auto service = StatsV2FromJSON(R"({"ItemsCount":3,"DirsCount":1,"ItemsSizeSum":150,)"
                                 R"("ServerUpdatedAt":"2024-03-06T01:00:00.000001Z"})");
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->StatsEqual(s->ToStatsV2()));
  // Service times must match exactly; the smallest step apart already makes the records unequal.
  service->ServerUpdatedAt = service->ServerUpdatedAt.Add(base::Duration(1));
  EXPECT_FALSE(service->StatsEqual(s->ToStatsV2()));
}

TEST(AddIndexes, TheTwelveStatements) {
  auto s = AddIndexes("sqlite3", "files", "");
  ASSERT_TRUE(s) << s.error().Text();
  // The comparison covers order and spacing, including the gap where UNIQUE would stand and the
  // trailing space without a WHERE. The unique index covers current rows only, so history rows may
  // repeat a group and path.
  const std::vector<std::string> want = {
      "CREATE  INDEX IF NOT EXISTS files_file_id_idx ON files (file_id) ",
      "CREATE  INDEX IF NOT EXISTS files_current_idx ON files (current) ",
      "CREATE  INDEX IF NOT EXISTS files_group_id_idx ON files (group_id) ",
      "CREATE  INDEX IF NOT EXISTS files_is_dir_idx ON files (is_dir) ",
      "CREATE  INDEX IF NOT EXISTS files_path_idx ON files (path) ",
      "CREATE  INDEX IF NOT EXISTS files_hash_idx ON files (hash) ",
      "CREATE  INDEX IF NOT EXISTS files_name_idx ON files (name) ",
      "CREATE  INDEX IF NOT EXISTS files_dir_idx ON files (dir) ",
      "CREATE  INDEX IF NOT EXISTS files_deleted_idx ON files (deleted) ",
      "CREATE  INDEX IF NOT EXISTS files_server_updated_at_idx ON files (server_updated_at) ",
      "CREATE  INDEX IF NOT EXISTS files_id_w_currenttrueanddeletedfalse_idx ON files (id) WHERE "
      "current=TRUE and deleted=FALSE",
      "CREATE UNIQUE INDEX IF NOT EXISTS files_u_group_id_path_w_currenttrue_idx ON files "
      "(group_id, path) WHERE current=TRUE",
  };
  EXPECT_EQ(*s, want);
  auto pg = AddIndexes("postgres", "files", "");
  ASSERT_TRUE(pg);
  EXPECT_EQ((*pg)[4], "CREATE  INDEX IF NOT EXISTS files_path_idx ON files USING btree (path) ");
  // An unknown driver must yield an error rather than an empty list.
  auto bad = AddIndexes("mysql", "files", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "IndexSQL error: database type not implemented: mysql");
}

}  // namespace
}  // namespace mervox::fileinfo
