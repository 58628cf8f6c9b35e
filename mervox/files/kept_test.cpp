// What the folder's database keeps beside "files": the service versions the
// resets take from the rows, and the skipped service records, across runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "mervox/files/server.hpp"
#include "mervox/files/testutil.hpp"

namespace mervox::files {
namespace {

using testutil::TableFixture;

const base::Time kT1 = base::Time::Date(2024, 3, 5, 1, 2, 3, 456000);
const base::Time kT2 = base::Time::Date(2024, 3, 6);
const base::Time kT3 = base::Time::Date(2024, 3, 7);

// A second engine run on the same database: its own store and record.
struct LaterRun {
  LaterRun(const std::string& driver, const std::string& dsn) {
    auto store = rowsmith::dblocker::Store::New(storeCtx.first, driver, dsn, base::seconds(120),
                                                false);
    EXPECT_TRUE(store) << store.error().Text();
    s.DB = store ? *store : nullptr;
    s.DBStruct = FilesStruct();
    EXPECT_FALSE(s.createTable(ctx));
    EXPECT_FALSE(s.addIndexes(ctx));
  }
  ~LaterRun() { storeCtx.second(); }
  base::Context ctx = base::Context::Background();
  std::pair<base::Context, base::CancelFunc> storeCtx = base::WithCancel(ctx);
  Server s;
};

// The records a removal sends, by path.
struct SentByPath {
  std::map<std::string, File> items;
  ProcessItemFunc Func() {
    return [this](const base::Context&, const DeleteDBPathFunc&, const network::NetworkDownCh&,
                  const std::string&, const std::string&, const std::string&,
                  const File& record) -> base::Error {
      items[record.Path] = record;
      return {};
    };
  }
};

class Kept : public ::testing::TestWithParam<std::string> {
 protected:
  // A file and a folder with a file, as the service confirmed them.
  void Synced() {
    File f = t.Item("f.txt");
    f.Hash = "hash-f";
    f.ServerUpdatedAt = kT1;
    File d = t.Item("d", true);
    d.ServerUpdatedAt = kT1;
    File x = t.Item("d/x.txt");
    x.ServerUpdatedAt = kT2;
    for (const File& r : {f, d, x}) ASSERT_FALSE(t.Insert(r));
  }
  base::Error Remove(const std::string& path, SentByPath& sent) {
    return t.s().deleteCurrentLocalItem(t.ctx(), sent.Func(), downCh, "token", "url", "/w",
                                        t.Current(path));
  }
  std::optional<BaseVersion> Base(const std::string& path) {
    auto b = t.s().baseVersion(t.ctx(), 1, path);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : std::nullopt;
  }

  TableFixture t{GetParam()};
  network::NetworkDownCh downCh{1};
};

INSTANTIATE_TEST_SUITE_P(Drivers, Kept, ::testing::Values("sqlite3", "postgres"));

// The reset of every row's service time (a first walk not done, statistics
// that differ twice): deletions recorded afterwards name the versions the
// rows had, a folder's and those below it alike.
TEST_P(Kept, DeletionsAfterTheResetOfTheRowsNameTheVersionsTheyHad) {
  ASSERT_NO_FATAL_FAILURE(Synced());
  ASSERT_FALSE(t.s().setAllNowLocalAndNilServerUpdatedAt(t.ctx()));
  for (const char* p : {"f.txt", "d", "d/x.txt"})
    ASSERT_TRUE(t.Current(p).ServerUpdatedAt.IsZero()) << p;

  SentByPath sent;
  ASSERT_FALSE(Remove("f.txt", sent));
  ASSERT_FALSE(Remove("d", sent));
  ASSERT_EQ(sent.items.size(), 3u);
  EXPECT_EQ(sent.items["f.txt"].ServerUpdatedAt, kT1);
  EXPECT_EQ(sent.items["d"].ServerUpdatedAt, kT1);
  EXPECT_EQ(sent.items["d/x.txt"].ServerUpdatedAt, kT2);
  for (const auto& [path, rec] : sent.items) {
    EXPECT_TRUE(rec.Deleted) << path;
    File row = t.Current(path);
    EXPECT_TRUE(row.Deleted) << path;
    EXPECT_EQ(row.ServerUpdatedAt, rec.ServerUpdatedAt) << "the row holds what was sent: " << path;
    EXPECT_TRUE(row.LocalUpdatedAt.After(row.ServerUpdatedAt)) << "still a local change: " << path;
  }
}

// Throwing every row away keeps them too; a kept time is only replaced by a
// later one; once a path's row holds its time (or a later one) again, the
// start of a cycle lets it go.
TEST_P(Kept, TheRemovalOfEveryRowKeepsTheVersionsUntilTheRowsHoldThemAgain) {
  ASSERT_NO_FATAL_FAILURE(Synced());
  File gone = t.Item("gone.txt");
  gone.Deleted = true;
  gone.ServerUpdatedAt = kT3;
  ASSERT_FALSE(t.Insert(gone));
  File fresh = t.Item("fresh.txt");  // never confirmed: nothing to keep
  ASSERT_FALSE(t.Insert(fresh));
  ASSERT_FALSE(t.s().deleteAll(t.ctx()));
  ASSERT_TRUE(t.Rows().empty());

  auto f = Base("f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ServerUpdatedAt, kT1);
  EXPECT_EQ(f->Hash, "hash-f");
  EXPECT_FALSE(f->IsDir);
  EXPECT_FALSE(f->Deleted);
  ASSERT_TRUE(Base("d"));
  EXPECT_TRUE(Base("d")->IsDir);
  ASSERT_TRUE(Base("gone.txt"));
  EXPECT_TRUE(Base("gone.txt")->Deleted);
  EXPECT_FALSE(Base("fresh.txt"));

  // The rows come back: f.txt confirmed as it was, d/x.txt at a later
  // version, d without a time (it waits), and an older f.txt never replaces
  // the kept time.
  File back = t.Item("f.txt");
  back.ServerUpdatedAt = kT1;
  File later = t.Item("d/x.txt");
  later.ServerUpdatedAt = kT3;
  File waiting = t.Item("d", true);
  for (const File& r : {back, later, waiting}) ASSERT_FALSE(t.Insert(r));
  ASSERT_FALSE(t.s().setAllNowLocalAndNilServerUpdatedAt(t.ctx()));
  EXPECT_EQ(Base("f.txt")->ServerUpdatedAt, kT1);
  EXPECT_EQ(Base("d/x.txt")->ServerUpdatedAt, kT3);

  File again = t.Current("f.txt");
  again.ServerUpdatedAt = kT1;
  ASSERT_FALSE(t.s().updateItem(t.ctx(), again));
  File newer = t.Current("d/x.txt");
  newer.ServerUpdatedAt = base::Time::Date(2024, 4, 1);
  ASSERT_FALSE(t.s().updateItem(t.ctx(), newer));
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  EXPECT_FALSE(Base("f.txt")) << "its row holds it again";
  EXPECT_FALSE(Base("d/x.txt")) << "its row holds a later one";
  EXPECT_TRUE(Base("d")) << "its row still waits";
  EXPECT_TRUE(Base("gone.txt")) << "no row yet";

  // An item with a time of its own keeps it; one without takes the kept one.
  File own = t.Item("d");
  own.ServerUpdatedAt = kT2;
  ASSERT_FALSE(t.s().takeBaseVersion(t.ctx(), own));
  EXPECT_EQ(own.ServerUpdatedAt, kT2);
  File none = t.Item("d");
  ASSERT_FALSE(t.s().takeBaseVersion(t.ctx(), none));
  EXPECT_EQ(none.ServerUpdatedAt, kT1);
  File unknown = t.Item("nowhere");
  ASSERT_FALSE(t.s().takeBaseVersion(t.ctx(), unknown));
  EXPECT_TRUE(unknown.ServerUpdatedAt.IsZero());
}

// Rows an earlier run stored that the service never confirmed and no reset
// took a time from: those are sent again at the next cycle (parents first);
// rows waiting after a reset, deleted rows and rows of this run are not.
TEST_P(Kept, UnconfirmedRowsThatNoResetTouched) {
  ASSERT_NO_FATAL_FAILURE(Synced());
  ASSERT_FALSE(t.s().setAllNowLocalAndNilServerUpdatedAt(t.ctx()));
  for (auto [p, dir] : std::vector<std::pair<std::string, bool>>{
           {"n/y.txt", false}, {"n", true}, {"new.txt", false}})
    ASSERT_FALSE(t.Insert(t.Item(p, dir)));
  File deleted = t.Item("deleted.txt");
  deleted.Deleted = true;
  ASSERT_FALSE(t.Insert(deleted));
  for (base::Time start : {base::Time(), base::Time::Date(2000, 1, 1)}) {
    t.s().runStartedAt = start;
    auto none = t.s().selectUnconfirmedNotReset(t.ctx());
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty()) << "all of this run";
  }
  t.s().runStartedAt = base::Time::Date(9999, 1, 1);
  auto rows = t.s().selectUnconfirmedNotReset(t.ctx());
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> paths;
  for (const File& r : *rows) paths.push_back(r.Path);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"n", "n/y.txt", "new.txt"}));
  auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p); };
  EXPECT_LT(at("n"), at("n/y.txt")) << "a folder before what is in it";
}

// The skipped records outlive the run: the next run on the database starts
// with them, counts them and keeps its cursors below them; one cleared in a
// run is gone for the next.
TEST_P(Kept, SkippedRecordsOutliveTheRun) {
  File d = t.Item("d", true);
  d.ServerUpdatedAt = kT3;
  File f = t.Item("d/f", false, 5);
  f.ServerUpdatedAt = kT3;
  for (const File& r : {d, f}) ASSERT_FALSE(t.Insert(r));
  ASSERT_FALSE(t.s().keepSkips(t.ctx()));
  File longName = t.Item(std::string(300, 'L'), false, 40);
  longName.ServerUpdatedAt = kT1;
  longName.Hash = "hash-l";
  File other = t.Item("d/other", true);
  other.ServerUpdatedAt = kT2;
  t.s().skips->Skip(longName);
  t.s().skips->Skip(other);
  t.s().skips->Skip(other);  // given again by the next pass: no change

  {
    LaterRun next(GetParam(), t.dbPath());
    EXPECT_TRUE(next.s.skips->All().empty()) << "nothing before the set is read";
    ASSERT_FALSE(next.s.keepSkips(next.ctx));
    auto all = next.s.skips->All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Path, longName.Path);
    EXPECT_EQ(all[0].Hash, "hash-l");
    EXPECT_EQ(all[0].Size, 40);
    EXPECT_EQ(all[0].ServerUpdatedAt, kT1);
    EXPECT_EQ(all[1].Path, "d/other");
    EXPECT_TRUE(all[1].IsDir);
    auto stats = next.s.SelectGroupStats(next.ctx);
    ASSERT_TRUE(stats) << stats.error().Text();
    EXPECT_EQ(stats->ItemsCount, 4);
    EXPECT_EQ(stats->DirsCount, 2);
    EXPECT_EQ(stats->ItemsSizeSum, 45);
    auto ts = next.s.serverTimestamps(next.ctx);
    ASSERT_TRUE(ts) << ts.error().Text();
    EXPECT_EQ(ts->dirsTS, kT2.Add(base::Duration(-1)));
    EXPECT_EQ(ts->filesTS, kT1.Add(base::Duration(-1)));
    next.s.skips->Clear("d/other");
    next.s.skips->Clear("never skipped");
  }
  LaterRun third(GetParam(), t.dbPath());
  ASSERT_FALSE(third.s.keepSkips(third.ctx));
  auto all = third.s.skips->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Path, longName.Path);
}

// A database of an agent from before these tables existed: it opens, gets
// them, and its rows are as they were.
TEST(KeptSchema, ADatabaseFromBeforeTheKeptTablesOpens) {
  testutil::TempDir dir(testutil::FastDir());
  const std::string path = dir.Join("systray-7.db");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  const char* old =
      "CREATE TABLE files (id INTEGER PRIMARY KEY, file_id INT, current BOOL, group_id INT, "
      "is_dir BOOL, path TEXT, hash TEXT, name TEXT, dir TEXT, size INT, metadata_version INT, "
      "metadata TEXT, modtime TIMESTAMP, changetime TIMESTAMP, mode INT, deleted BOOL, "
      "local_updated BOOL, server_updated_at TIMESTAMP, local_updated_at TIMESTAMP, created_at "
      "TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
      "INSERT INTO files (file_id, current, group_id, is_dir, path, hash, name, dir, size, "
      "metadata_version, metadata, modtime, changetime, mode, deleted, local_updated, "
      "server_updated_at, local_updated_at) VALUES (1, 1, 7, 0, 'a.txt', '', 'a.txt', '', 0, 0, "
      "'', '2024-03-01 00:00:00+00:00', '2024-03-01 00:00:00+00:00', 420, 0, 0, "
      "'2024-03-05 01:02:03.000456+00:00', '2024-03-05 01:02:03.000456+00:00');";
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(h, old, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_close(h);

  LaterRun run("sqlite3", path);
  auto row = run.s.getItemWithColumn(run.ctx, "path", Value("a.txt"), "current");
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_TRUE(row->found);
  EXPECT_EQ(row->item.ServerUpdatedAt, kT1);
  ASSERT_FALSE(run.s.keepSkips(run.ctx));
  ASSERT_FALSE(run.s.setAllNowLocalAndNilServerUpdatedAt(run.ctx));
  auto base = run.s.baseVersion(run.ctx, 7, "a.txt");
  ASSERT_TRUE(base) << base.error().Text();
  ASSERT_TRUE(*base);
  EXPECT_EQ((*base)->ServerUpdatedAt, kT1);
}

}  // namespace
}  // namespace mervox::files
