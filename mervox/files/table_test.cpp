#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "mervox/files/server.hpp"
#include "mervox/files/testutil.hpp"
#include "rowsmith/structs/timeform.hpp"

extern char** environ;

namespace mervox::files {
namespace {

using testutil::Printed;
using testutil::TableFixture;

struct SchemaRow {
  std::string type, name, sql;
  bool operator==(const SchemaRow&) const = default;
  friend void PrintTo(const SchemaRow& r, std::ostream* os) {
    *os << r.type << " " << r.name << ": " << r.sql;
  }
};

std::vector<SchemaRow> Schema(TableFixture& t) {
  auto lock = t.s().DB->ReadGetDB(0, t.ctx(), "schema", std::nullopt);
  EXPECT_TRUE(lock);
  std::vector<SchemaRow> out;
  if (!lock) return out;
  auto rows =
      lock->DB()->Query(t.ctx(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  EXPECT_TRUE(rows);
  while (rows->Next()) {
    const auto& v = rows->Values();
    out.push_back({v[0].AsText(), v[1].AsText(), v[2].IsNull() ? "" : v[2].AsText()});
  }
  return out;
}

const char* kCreate =
    "CREATE TABLE files (id INTEGER PRIMARY KEY, file_id INT, current BOOL, group_id INT, "
    "is_dir BOOL, path TEXT, hash TEXT, name TEXT, dir TEXT, size INT, metadata_version INT, "
    "metadata TEXT, modtime TIMESTAMP, changetime TIMESTAMP, mode INT, deleted BOOL, "
    "local_updated BOOL, server_updated_at TIMESTAMP, local_updated_at TIMESTAMP, created_at "
    "TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";
// As the database keeps it: its final ";" is not part of the stored text.
const char* kTrigger =
    "CREATE TRIGGER [update_files_updated_at]\n"
    "\t\t\t  AFTER UPDATE\n"
    "\t\t\t    ON files\n"
    "\t\t\t  BEGIN\n"
    "\t\t\t    UPDATE files SET updated_at=STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW') WHERE id=NEW.id;\n"
    "\t\t\t  END";

std::vector<SchemaRow> WantSchema() {
  std::vector<SchemaRow> want = {{"table", "files", kCreate},
                                 {"trigger", "update_files_updated_at", kTrigger}};
  // The tables kept beside it (kept.cpp), each with its key's index.
  want.push_back({"table", "base_versions",
                  "CREATE TABLE base_versions (group_id BIGINT NOT NULL, path TEXT NOT NULL, "
                  "server_updated_at TIMESTAMP NOT NULL, hash TEXT, is_dir BOOL, deleted BOOL, "
                  "PRIMARY KEY (group_id, path))"});
  want.push_back({"index", "sqlite_autoindex_base_versions_1", ""});
  want.push_back({"table", "service_skips",
                  "CREATE TABLE service_skips (path TEXT PRIMARY KEY, record TEXT NOT NULL)"});
  want.push_back({"index", "sqlite_autoindex_service_skips_1", ""});
  for (const char* col : {"file_id", "current", "group_id", "is_dir", "path", "hash", "name", "dir",
                          "deleted", "server_updated_at"}) {
    want.push_back({"index", fmt::format("files_{}_idx", col),
                    fmt::format("CREATE INDEX files_{}_idx ON files ({}) ", col, col)});
  }
  want.push_back({"index", "files_id_w_currenttrueanddeletedfalse_idx",
                  "CREATE INDEX files_id_w_currenttrueanddeletedfalse_idx ON files (id) WHERE "
                  "current=TRUE and deleted=FALSE"});
  want.push_back({"index", "files_u_group_id_path_w_currenttrue_idx",
                  "CREATE UNIQUE INDEX files_u_group_id_path_w_currenttrue_idx ON files "
                  "(group_id, path) WHERE current=TRUE"});
  return want;
}

TEST(Schema, AsSQLiteStoresItAndUnchangedOnTheSecondStart) {
  TableFixture t("sqlite3");
  auto first = Schema(t);
  EXPECT_EQ(first, WantSchema());
  // A second engine start runs the same statements: the trigger's "already
  // exists" is ignored and nothing changes.
  EXPECT_FALSE(t.s().createTable(t.ctx()));
  EXPECT_FALSE(t.s().addIndexes(t.ctx()));
  EXPECT_EQ(Schema(t), first);
  EXPECT_EQ(t.s().itemCurrentDBName(), "current");
  EXPECT_EQ(t.s().itemIndexDBName(), "file_id");
}

// What `sqlite3 DB .schema` prints, run as a child process.
std::string ShellSchema(const std::string& dbPath) {
  testutil::TempDir out;
  const std::string outPath = out.Join("schema.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string db = dbPath;
  char* argv[] = {const_cast<char*>("sqlite3"), db.data(), const_cast<char*>(".schema"), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "sqlite3 shell";
  if (rc != 0) return {};
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(outPath);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ExpectShellSchema(const std::string& dbPath) {
  const std::string text = ShellSchema(dbPath);
  // The shell prints each stored statement followed by ";".
  for (const auto& row : WantSchema())
    EXPECT_NE(text.find(row.sql + ";"), std::string::npos) << row.name << "\n" << text;
}

TEST(Insert, VersionKeys) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a")));
  EXPECT_EQ(t.Current("a").FileID, 1);
  ASSERT_FALSE(t.Insert(t.Item("b")));
  EXPECT_EQ(t.Current("b").FileID, 2);
  // After rows with file_id 7, current or not, the next is 8.
  File h = t.Current("b");
  h.FileID = 7;
  ASSERT_FALSE(t.s().updateItem(t.ctx(), h));
  File again = t.Item("b");
  again.FileID = 2;
  ASSERT_FALSE(t.s().updateItem(t.ctx(), again));  // 7 is history now
  ASSERT_FALSE(t.Insert(t.Item("c")));
  EXPECT_EQ(t.Current("c").FileID, 8);
  // The database filled both stamps.
  EXPECT_FALSE(t.Current("c").CreatedAt.IsZero());
  EXPECT_FALSE(t.Current("c").UpdatedAt.IsZero());
  EXPECT_GT(t.Current("c").ID, t.Current("b").ID);

  ASSERT_FALSE(t.s().deleteAll(t.ctx()));
  EXPECT_TRUE(t.Rows().empty());
  ASSERT_FALSE(t.Insert(t.Item("d")));
  EXPECT_EQ(t.Current("d").FileID, 1);
}

TEST(Insert, SecondCurrentRowIsRefusedAndTheTableUnchanged) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a")));
  ASSERT_FALSE(t.Insert(t.Item("b")));
  const auto before = t.Rows();
  Printed printed;
  base::Error err = t.Insert(t.Item("a"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("UNIQUE constraint failed"), std::string::npos) << err.Text();
  EXPECT_NE(printed.Text().find("insertItemFromMap insert error: INSERT INTO files ("),
            std::string::npos)
      << printed.Text();
  EXPECT_EQ(t.Rows(), before);
  // The refused insert used no version key.
  ASSERT_FALSE(t.Insert(t.Item("c")));
  EXPECT_EQ(t.Current("c").FileID, 3);
}

TEST(Update, NewCurrentVersionAndStampedHistory) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a")));
  ASSERT_FALSE(t.Insert(t.Item("other")));
  for (int size : {11, 12}) {
    File v = t.Current("a");
    v.Size = size;
    ASSERT_FALSE(t.s().updateItem(t.ctx(), v));
  }
  ASSERT_EQ(t.Versions("a").size(), 3u);
  const File first = t.Versions("a").front();

  const base::Time before = base::Time::SystemNow().Truncate(base::milliseconds(1));
  File v = t.Current("a");
  v.Size = 13;
  v.Hash = "v1_new";
  ASSERT_FALSE(t.s().updateItem(t.ctx(), v));

  auto versions = t.Versions("a");
  ASSERT_EQ(versions.size(), 4u);
  int current = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].FileID, first.FileID);
    if (versions[i].Current) ++current;
    if (i < 3) {
      EXPECT_FALSE(versions[i].Current);
      // Stamped by the trigger when it stopped being current.
      EXPECT_GE(versions[i].UpdatedAt, before) << i;
    }
  }
  EXPECT_EQ(current, 1);
  EXPECT_TRUE(versions[3].Current);
  EXPECT_EQ(versions[3].Size, 13);
  EXPECT_EQ(versions[3].Hash, "v1_new");
  EXPECT_EQ(versions[3].CreatedAt, first.CreatedAt);  // carried on
  EXPECT_GT(versions[3].ID, versions[2].ID);
  EXPECT_EQ(t.Versions("other").size(), 1u);
}

TEST(Update, PathWithoutRowsIsInsertedWithTheRecordsKey) {
  TableFixture t("sqlite3");
  File f = t.Item("new");
  f.FileID = 42;
  ASSERT_FALSE(t.s().updateItem(t.ctx(), f));
  File got = t.Current("new");
  EXPECT_EQ(got.FileID, 42);
  EXPECT_TRUE(got.Current);
}

// The vacuum after the removal of rows no longer current gives the file's
// free pages back; a file without any (nothing removed since the last one)
// is not rewritten.
TEST(Delete, TheVacuumRunsOnlyWithSpaceToGiveBack) {
  TableFixture t("sqlite3");
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(t.Insert(t.Item("f" + std::to_string(i))));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(t.dbPath().c_str(), &other), SQLITE_OK);
  auto pragma = [&](const char* q) -> int64_t {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(other, q, -1, &st, nullptr) != SQLITE_OK) return -1;
    const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  };
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  const int64_t version = pragma("PRAGMA data_version");
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  EXPECT_EQ(pragma("PRAGMA data_version"), version) << "rewritten with nothing to give back";
  EXPECT_EQ(t.Rows().size(), 300u);

  // Removed paths leave free pages, which the next call gives back.
  for (int i = 0; i < 300; i += 2) ASSERT_FALSE(t.s().deletePath(t.ctx(), "f" + std::to_string(i)));
  ASSERT_GT(pragma("PRAGMA freelist_count"), 0);
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  EXPECT_EQ(pragma("PRAGMA freelist_count"), 0);
  // So do the rows of older versions.
  File v = t.Current("f1");
  ASSERT_FALSE(t.s().updateItem(t.ctx(), v));
  const int64_t before = pragma("PRAGMA data_version");
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  EXPECT_NE(pragma("PRAGMA data_version"), before);
  EXPECT_EQ(t.Versions("f1").size(), 1u);
  sqlite3_close(other);
}

TEST(Delete, HistoryPathsAndAll) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a")));
  ASSERT_FALSE(t.Insert(t.Item("b")));
  // Only current rows: nothing to remove, and it still runs.
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  EXPECT_EQ(t.Rows().size(), 2u);
  File v = t.Current("a");
  ASSERT_FALSE(t.s().updateItem(t.ctx(), v));
  ASSERT_FALSE(t.s().updateItem(t.ctx(), v));
  EXPECT_EQ(t.Rows().size(), 4u);
  ASSERT_FALSE(t.s().deleteAllNotCurrent(t.ctx()));
  auto rows = t.Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_TRUE(r.Current);

  ASSERT_FALSE(t.s().updateItem(t.ctx(), t.Current("b")));
  ASSERT_FALSE(t.s().deletePath(t.ctx(), "b"));
  EXPECT_TRUE(t.Versions("b").empty());
  EXPECT_EQ(t.Versions("a").size(), 1u);
}

TEST(SetAll, NowLocalAndZeroServerTimeOnEveryRow) {
  TableFixture t("sqlite3");
  File a = t.Item("a");
  a.ServerUpdatedAt = base::Time::Date(2024, 1, 1);
  ASSERT_FALSE(t.Insert(a));
  ASSERT_FALSE(t.s().updateItem(t.ctx(), t.Current("a")));  // one history row
  base::ManualClock clock(base::Time::Date(2025, 6, 1, 12));
  base::Context ctx = base::WithClock(t.ctx(), clock);
  ASSERT_FALSE(t.s().setAllNowLocalAndNilServerUpdatedAt(ctx));
  auto rows = t.Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.ServerUpdatedAt.IsZero());
    EXPECT_EQ(r.LocalUpdatedAt, base::Time::Date(2025, 6, 1, 12));
  }
}

// A recording processItemFunc.
struct Sent {
  std::vector<std::pair<std::string, File>> items;
  std::string failOn;
  ProcessItemFunc Func() {
    return [this](const base::Context&, const DeleteDBPathFunc& del, const network::NetworkDownCh&,
                  const std::string& token, const std::string& url, const std::string& fullPath,
                  const File& record) -> base::Error {
      EXPECT_TRUE(del);
      EXPECT_EQ(token, "token");
      EXPECT_EQ(url, "https://files.example/upload");
      items.emplace_back(fullPath, record);
      if (record.Path == failOn) return base::Error::New("boom");
      return {};
    };
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& [full, rec] : items) out.push_back(rec.Path);
    return out;
  }
};

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [path, dir] : std::vector<std::pair<std::string, bool>>{
             {"a", true}, {"a/x", false}, {"a/b", true}, {"a/b/y", false}, {"keep", false}}) {
      ASSERT_FALSE(t.Insert(t.Item(path, dir)));
    }
  }
  base::Error Remove(const std::string& path, Sent& sent) {
    return t.s().deleteCurrentLocalItem(t.ctx(), sent.Func(), downCh, "token",
                                        "https://files.example/upload", "/home/ann/w", t.Current(path));
  }
  TableFixture t{"sqlite3"};
  network::NetworkDownCh downCh{1};
};

TEST_F(Removal, FolderRecordsAndSendsEveryItemOnceFoldersLast) {
  Sent sent;
  ASSERT_FALSE(Remove("a", sent));
  auto paths = sent.Paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"a", "a/x", "a/b", "a/b/y"}));
  auto pos = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p); };
  EXPECT_LT(pos("a/b/y"), pos("a/b"));
  EXPECT_EQ(paths.back(), "a");
  for (const auto& [full, rec] : sent.items) {
    EXPECT_EQ(full, "/home/ann/w/" + rec.Path);
    EXPECT_TRUE(rec.Deleted);
  }
  for (const char* p : {"a", "a/x", "a/b", "a/b/y"}) {
    File cur = t.Current(p);
    EXPECT_TRUE(cur.Deleted) << p;
    EXPECT_EQ(t.Versions(p).size(), 2u) << p;
  }
  EXPECT_FALSE(t.Current("keep").Deleted);
}

TEST_F(Removal, FileIsRecordedAndSent) {
  Sent sent;
  ASSERT_FALSE(Remove("keep", sent));
  ASSERT_EQ(sent.items.size(), 1u);
  EXPECT_EQ(sent.items[0].first, "/home/ann/w/keep");
  EXPECT_TRUE(t.Current("keep").Deleted);
}

TEST_F(Removal, FirstFailureStopsTheRemoval) {
  Sent sent;
  sent.failOn = "a/b/y";
  base::Error err = Remove("a", sent);
  EXPECT_EQ(err.Text(),
            "DeleteLocalItem deleteSubdir error: deleteLocalDir recurse error: deleteLocalDir "
            "uploadFileEntry error: boom");
  EXPECT_FALSE(t.Current("a").Deleted);
  EXPECT_FALSE(t.Current("a/b").Deleted);
  EXPECT_TRUE(t.Current("a/b/y").Deleted);  // recorded before it was sent
}

TEST(SetNowDirParents, WalksUpToTheRoot) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a", true)));
  ASSERT_FALSE(t.Insert(t.Item("a/b/c", true)));
  base::ManualClock clock(base::Time::Date(2025, 6, 1, 12));
  base::Context ctx = base::WithClock(t.ctx(), clock);
  Printed printed;
  ASSERT_FALSE(t.s().setNowDirParentsLocalUpdatedAt(ctx, 1, "a/b/c"));
  EXPECT_EQ(
      printed.Text(),
      "resetLocalDirServerUpdatedAt warning: db item does not exist (a/b) for groupID (1) \n");
  for (const char* p : {"a", "a/b/c"}) {
    EXPECT_EQ(t.Versions(p).size(), 2u) << p;
    EXPECT_EQ(t.Current(p).LocalUpdatedAt, base::Time::Date(2025, 6, 1, 12)) << p;
  }
  // Another group's rows are not touched; the root alone does nothing.
  ASSERT_FALSE(t.s().setNowDirParentsLocalUpdatedAt(ctx, 2, "a"));
  EXPECT_EQ(t.Versions("a").size(), 2u);
  ASSERT_FALSE(t.s().setNowDirParentsLocalUpdatedAt(ctx, 1, ""));
}

TEST(SetNowDirParents, StopsWhenARowIsItsOwnParent) {
  TableFixture t("sqlite3");
  File loop = t.Item("x", true);
  loop.Dir = "x";  // a damaged row: its folder is itself
  ASSERT_FALSE(t.Insert(loop));
  ASSERT_FALSE(t.s().setNowDirParentsLocalUpdatedAt(t.ctx(), 1, "x"));
  EXPECT_EQ(t.Versions("x").size(), 2u);
  ASSERT_FALSE(t.s().setNowDirParentsLocalUpdatedAt(t.ctx(), 1, "/"));
}

TEST(SetNowDirParents, StopsWhenDamagedRowsPointAtEachOther) {
  TableFixture t("sqlite3");
  File x = t.Item("x", true);
  x.Dir = "y";
  File y = t.Item("y", true);
  y.Dir = "x";
  ASSERT_FALSE(t.Insert(x));
  ASSERT_FALSE(t.Insert(y));
  ASSERT_FALSE(t.s().setNowDirParentsLocalUpdatedAt(t.ctx(), 1, "x"));
  EXPECT_EQ(t.Versions("x").size(), 2u);
  EXPECT_EQ(t.Versions("y").size(), 2u);
}

// A holder whose lock was taken back at its time-out cannot begin or commit:
// the next writer has the table, and nothing is written twice.
TEST(LockTimeOut, AWriterThatLostItsLockCannotCommit) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a")));
  const auto before = t.Rows();
  base::ManualClock clock(base::Time::SystemNow());
  base::Context ctx = base::WithClock(t.ctx(), clock);

  // Lost before it began.
  auto late = t.s().DB->RWGetDB(0, ctx, "slow writer", base::seconds(120));
  ASSERT_TRUE(late);
  clock.Advance(base::seconds(121));
  base::Error err = t.s().insertItemWithDB(ctx, *late->DB(), t.Item("b"));
  EXPECT_TRUE(err.Is(base::DeadlineExceeded())) << err.Text();
  err = t.s().updateItemWithDB(ctx, *late->DB(), t.Current("a"));
  EXPECT_TRUE(err.Is(base::DeadlineExceeded())) << err.Text();
  EXPECT_EQ(t.Rows(), before);

  // Lost in the middle of a transaction: its commit is refused and rolled back.
  auto mid = t.s().DB->RWGetDB(0, ctx, "mid writer", base::seconds(120));
  ASSERT_TRUE(mid);
  auto tx = mid->DB()->Begin(ctx, rowsmith::sqldb::TxOptions{.immediate = true});
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE((*tx)->Exec(ctx, "UPDATE files SET current = false WHERE path = ?", {Value("a")}));
  clock.Advance(base::seconds(121));
  EXPECT_TRUE((*tx)->Commit());
  tx->reset();
  EXPECT_EQ(t.Rows(), before);
  // The table is the next writer's.
  ASSERT_FALSE(t.Insert(t.Item("b")));
  EXPECT_EQ(t.Current("b").FileID, 2);
}

// Takes a writer's lock back at its time-out while its versioned update of
// path is under way: the writer passed its check before BEGIN and is held up
// inside BEGIN IMMEDIATE by another connection's write transaction; meanwhile
// its time-out passes and a second writer is granted and inserts newPath.
// Returns the first writer's error and what it printed.
// SQLite's busy wait seen from the test: the program's default file system
// layer, wrapped so that the sleeps of a thread that waits for another
// connection's lock are counted under the name that thread gave itself.
// Installed before the first database opens (a connection keeps the layer it
// was opened with). SQLite sleeps in no other place a writer here reaches.
class BusyWaits {
 public:
  static BusyWaits& Get() {
    static BusyWaits w;
    return w;
  }
  // From now on the calling thread's sleeps in SQLite count under `name`.
  void Watch(const std::string& name) { watched = name; }
  // Waits until the thread watched as `name` has slept in SQLite's busy wait.
  bool WaitFor(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleeps_[name] > 0; });
  }

 private:
  BusyWaits() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "busy-waits";
    vfs_.xSleep = &Sleep;
    sqlite3_vfs_register(&vfs_, 1);
  }
  static int Sleep(sqlite3_vfs*, int microseconds) {
    BusyWaits& w = Get();
    if (!watched.empty()) {
      {
        std::lock_guard lk(w.mu_);
        ++w.sleeps_[watched];
      }
      w.cv_.notify_all();
    }
    return w.base_->xSleep(w.base_, microseconds);
  }
  static thread_local std::string watched;
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> sleeps_;
};
thread_local std::string BusyWaits::watched;
const bool kBusyWaitsInstalled = (BusyWaits::Get(), true);

std::pair<base::Error, std::string> TimeOutMidUpdate(TableFixture& t, const std::string& path,
                                                     const std::string& newPath) {
  auto outside = rowsmith::sqldb::Open("sqlite3", t.dbPath());
  EXPECT_TRUE(outside) << outside.error().Text();
  if (!outside) return {base::Error::New("no outside connection"), ""};
  auto blocker = (*outside)->Begin(t.ctx(), rowsmith::sqldb::TxOptions{.immediate = true});
  EXPECT_TRUE(blocker) << blocker.error().Text();
  if (!blocker) return {base::Error::New("no outside transaction"), ""};

  base::ManualClock clock(base::Time::SystemNow());
  base::Context ctx = base::WithClock(t.ctx(), clock);
  File next = t.Current(path);
  next.Size += 100;
  auto lock = t.s().DB->RWGetDB(0, ctx, "updateItemFromMap", base::seconds(120));
  EXPECT_TRUE(lock);
  if (!lock) return {lock.error(), ""};

  Printed printed;
  base::Error first;
  // Names of this call's own: the counts of an earlier call stay.
  static int calls = 0;
  const std::string writerName = "writer " + std::to_string(++calls);
  const std::string otherName = "other " + std::to_string(calls);
  BusyWaits& busy = BusyWaits::Get();
  std::thread writer([&] {
    busy.Watch(writerName);
    first = t.s().updateItemWithDB(ctx, *lock->DB(), next);
  });
  // Inside its transaction's start, waiting on SQLite's lock (for up to its
  // 5 s busy time-out), the holding is taken back mid-write.
  EXPECT_TRUE(busy.WaitFor(writerName, std::chrono::seconds(60)));
  clock.Advance(base::seconds(121));
  // The second writer is granted meanwhile and waits on SQLite's lock too.
  base::Error second;
  std::thread other([&] {
    busy.Watch(otherName);
    second = t.Insert(t.Item(newPath));
  });
  EXPECT_TRUE(busy.WaitFor(otherName, std::chrono::seconds(60)));
  EXPECT_FALSE((*blocker)->Rollback());
  writer.join();
  other.join();
  EXPECT_FALSE(second) << second.Text();
  return {first, printed.Text()};
}

TEST(LockTimeOut, TakenBackDuringAVersionedUpdate) {
  TableFixture t("sqlite3");
  ASSERT_FALSE(t.Insert(t.Item("a")));
  const File before = t.Current("a");
  auto [err, printed] = TimeOutMidUpdate(t, "a", "b");
  EXPECT_TRUE(err.Is(base::DeadlineExceeded())) << err.Text();
  // Refused at the first statement after the time-out, inside the
  // transaction: the time-out came in the middle.
  EXPECT_NE(printed.find("updateItemFromMap error - update current: UPDATE files SET current = "
                         "false WHERE path = ? context deadline exceeded"),
            std::string::npos)
      << printed;
  ASSERT_EQ(t.Versions("a").size(), 1u);
  EXPECT_EQ(t.Current("a"), before);
  EXPECT_EQ(t.Current("b").FileID, 2);
}

TEST(Concurrency, WritersNeverShareAVersionKey) {
  TableFixture t("sqlite3");
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const std::string path = fmt::format("t{}/f{}", i, k);
        if (t.Insert(t.Item(path))) ++failures;
        if (k % 3 == 0) {
          auto got = t.s().getItemWithColumn(t.ctx(), "path", Value(path), "current");
          if (!got || !got->found || t.s().updateItem(t.ctx(), got->item)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::map<std::string, std::pair<int64_t, int>> byPath;  // file_id, current rows
  std::set<int64_t> keys;
  for (const auto& r : t.Rows()) {
    auto& [key, current] = byPath[r.Path];
    if (key == 0) key = r.FileID;
    EXPECT_EQ(key, r.FileID) << r.Path;
    if (r.Current) ++current;
  }
  for (const auto& [path, v] : byPath) {
    EXPECT_EQ(v.second, 1) << path;
    keys.insert(v.first);
  }
  EXPECT_EQ(byPath.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(keys.size(), byPath.size());
  EXPECT_EQ(*keys.begin(), 1);
  EXPECT_EQ(*keys.rbegin(), kThreads * kEach);
}

// The table after 1,000 rows written and versioned, with a writer that lost
// its lock in between.
TEST(Thousand, EveryPathHasExactlyOneCurrentRow) {
  TableFixture t("sqlite3");
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(t.Insert(t.Item(fmt::format("d{}/f{}", i % 10, i))));
  base::ManualClock clock(base::Time::SystemNow());
  base::Context ctx = base::WithClock(t.ctx(), clock);
  auto lost = t.s().DB->RWGetDB(0, ctx, "lost", base::seconds(120));
  ASSERT_TRUE(lost);
  clock.Advance(base::seconds(121));
  for (const auto& r : t.Rows()) {
    if (r.ID % 2 == 0) {
      ASSERT_FALSE(t.s().updateItem(t.ctx(), r));
    }
  }
  EXPECT_TRUE(t.s().updateItemWithDB(ctx, *lost->DB(), t.Current("d0/f0")));
  // And one taken back in the middle of its write.
  auto [midErr, midPrinted] = TimeOutMidUpdate(t, "d2/f2", "d2/new");
  EXPECT_TRUE(midErr.Is(base::DeadlineExceeded())) << midErr.Text();
  EXPECT_NE(midPrinted.find("updateItemFromMap error - update current:"), std::string::npos)
      << midPrinted;
  auto lock = t.s().DB->ReadGetDB(0, t.ctx(), "check", std::nullopt);
  ASSERT_TRUE(lock);
  auto bad = lock->DB()->QueryRow(t.ctx(),
                                  "SELECT COUNT(*) FROM (SELECT path FROM files GROUP BY path "
                                  "HAVING SUM(CASE WHEN current THEN 1 ELSE 0 END) != 1)");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->AsInt(), 0);
  auto total = lock->DB()->QueryRow(t.ctx(), "SELECT COUNT(*) FROM files");
  ASSERT_TRUE(total);
  EXPECT_EQ(total->AsInt(), 1501);
  auto keys = lock->DB()->QueryRow(t.ctx(), "SELECT COUNT(DISTINCT file_id) FROM files");
  EXPECT_EQ(keys->AsInt(), 1001);
  EXPECT_EQ(t.Versions("d2/f2").size(), 1u);  // not versioned before; the lost write left nothing
  lock->Release();
  ExpectShellSchema(t.dbPath());
}

}  // namespace
}  // namespace mervox::files
