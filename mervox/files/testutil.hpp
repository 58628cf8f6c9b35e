// files/testutil: fixtures of the package's tests (not linked into the
// library): a Server over a fresh database of a driver ("sqlite3": a file in
// a temporary folder, "postgres": a fresh schema of the test server), the
// table made as the engine makes it, and a few row helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/output.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "mervox/files/server.hpp"
#include "rowsmith/sqldb/pgtest.hpp"

namespace mervox::files::testutil {

using fileinfo::testutil::TempDir;

// SQLite syncs every commit to disk; the tests keep their database files in
// memory-backed /dev/shm where it exists, so that syncing costs nothing.
inline std::string FastDir() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
}

class TableFixture {
 public:
  explicit TableFixture(const std::string& driver,
                        std::optional<base::Duration> timeout = base::seconds(120))
      : driver_(driver) {
    std::string dsn = dir_.Join("systray-1-test.db");
    if (driver == "postgres") {
      auto fresh = rowsmith::sqldb::pgtest::FreshSchema();
      EXPECT_TRUE(fresh) << fresh.error().Text();
      dsn = fresh ? *fresh : "";
    }
    dsn_ = dsn;
    auto store = rowsmith::dblocker::Store::New(storeCtx_, driver, dsn, timeout, false);
    EXPECT_TRUE(store) << store.error().Text();
    server_.DB = store ? *store : nullptr;
    server_.DBStruct = FilesStruct();
    EXPECT_FALSE(server_.createTable(ctx_)) << "createTable";
    EXPECT_FALSE(server_.addIndexes(ctx_)) << "addIndexes";
  }
  ~TableFixture() { stopStore_(); }

  Server& s() { return server_; }
  const base::Context& ctx() const { return ctx_; }
  const std::string& dbPath() const { return dsn_; }
  bool pg() const { return driver_ == "postgres"; }

  // A new record of a file or folder, as the walk would make it.
  File Item(const std::string& path, bool dir = false, int64_t size = 10) const {
    File f;
    f.GroupID = 1;
    f.Current = true;
    f.IsDir = dir;
    f.Path = path;
    f.Name = fileinfo::BaseName(path);
    f.Dir = fileinfo::DirName(path);
    if (f.Dir == ".") f.Dir.clear();
    f.Size = dir ? 0 : size;
    f.Mode = dir ? (fileinfo::kModeDir | 0755) : 0644;
    f.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
    f.LocalUpdatedAt = base::Time::Date(2024, 3, 5, 4, 8);
    // A JSONB column on PostgreSQL takes no empty text.
    if (pg()) f.Metadata = "{}";
    return f;
  }

  base::Error Insert(const File& f) {
    auto lock = server_.DB->RWGetDB(0, ctx_, "test insert", server_.DB->DefaultTimeout());
    if (!lock) return lock.error();
    return server_.insertItemWithDB(ctx_, *lock->DB(), f);
  }

  // Every row, in id order.
  std::vector<File> Rows() {
    auto lock = server_.DB->ReadGetDB(0, ctx_, "test rows", std::nullopt);
    EXPECT_TRUE(lock);
    if (!lock) return {};
    auto rows = lock->DB()->Select<File>(ctx_, "SELECT * FROM files ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<File>{};
  }
  std::vector<File> Versions(const std::string& path) {
    std::vector<File> out;
    for (auto& r : Rows())
      if (r.Path == path) out.push_back(r);
    return out;
  }
  // The one current row of a path (a test failure when there is not exactly one).
  File Current(const std::string& path) {
    std::vector<File> cur;
    for (auto& r : Versions(path))
      if (r.Current) cur.push_back(r);
    EXPECT_EQ(cur.size(), 1u) << path;
    return cur.empty() ? File{} : cur.front();
  }

 private:
  std::string driver_;
  TempDir dir_{FastDir()};
  std::string dsn_;
  base::Context ctx_ = base::Context::Background();
  std::pair<base::Context, base::CancelFunc> store_ = base::WithCancel(base::Context::Background());
  base::Context storeCtx_ = store_.first;
  base::CancelFunc stopStore_ = store_.second;
  Server server_;
};

using fileinfo::testutil::Printed;

}  // namespace mervox::files::testutil
