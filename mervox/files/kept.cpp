// What the folder's database keeps beside "files" across resets and runs:
// the service version each path had before its rows were reset (the table
// "base_versions"), and the service records the download pass could not
// place here (the table "service_skips").
#include <fmt/format.h>

#include "base/output.hpp"
#include "mervox/files/server.hpp"
#include "rowsmith/structs/record.hpp"

namespace mervox::files {

ROWSMITH_RECORD(BaseVersion, ROWSMITH_FIELD(GroupID, R"(db:"group_id")"),
                ROWSMITH_FIELD(Path, R"(db:"path")"),
                ROWSMITH_FIELD(ServerUpdatedAt, R"(db:"server_updated_at")"),
                ROWSMITH_FIELD(Hash, R"(db:"hash")"), ROWSMITH_FIELD(IsDir, R"(db:"is_dir")"),
                ROWSMITH_FIELD(Deleted, R"(db:"deleted")"));

namespace {

constexpr char kBaseVersions[] = "base_versions";
constexpr char kSkips[] = "service_skips";

struct KeptSkip {
  std::string Path;
  std::string Record;
};
ROWSMITH_RECORD(KeptSkip, ROWSMITH_FIELD(Path, R"(db:"path")"),
                ROWSMITH_FIELD(Record, R"(db:"record")"));

}  // namespace

std::vector<std::string> KeptTableStatements() {
  return {
      fmt::format("CREATE TABLE IF NOT EXISTS {} (group_id BIGINT NOT NULL, path TEXT NOT NULL, "
                  "server_updated_at TIMESTAMP NOT NULL, hash TEXT, is_dir BOOL, deleted BOOL, "
                  "PRIMARY KEY (group_id, path))",
                  kBaseVersions),
      fmt::format("CREATE TABLE IF NOT EXISTS {} (path TEXT PRIMARY KEY, record TEXT NOT NULL)",
                  kSkips),
  };
}

base::Error Server::rememberBaseVersionsWithDB(const base::Context& ctx, Queryer& db) {
  // A path's versions only get later service times, so a kept time is only
  // ever replaced by a later one.
  const std::string keep = fmt::format(
      "INSERT INTO {0} (group_id, path, server_updated_at, hash, is_dir, deleted) "
      "SELECT group_id, path, server_updated_at, hash, is_dir, deleted FROM {1} "
      "WHERE {2} = ? AND server_updated_at > ? "
      "ON CONFLICT (group_id, path) DO UPDATE SET server_updated_at = excluded.server_updated_at, "
      "hash = excluded.hash, is_dir = excluded.is_dir, deleted = excluded.deleted "
      "WHERE excluded.server_updated_at > {0}.server_updated_at",
      kBaseVersions, tableName(), itemCurrentDBName());
  if (auto r = db.Exec(ctx, keep, {Value(true), Value(base::Time())}); !r) return r.error();
  return {};
}

base::Error Server::dropConfirmedBaseVersionsWithDB(const base::Context& ctx, Queryer& db) {
  const std::string drop = fmt::format(
      "DELETE FROM {0} WHERE EXISTS (SELECT 1 FROM {1} WHERE {1}.group_id = {0}.group_id AND "
      "{1}.path = {0}.path AND {1}.{2} = ? AND {1}.server_updated_at >= {0}.server_updated_at)",
      kBaseVersions, tableName(), itemCurrentDBName());
  if (auto r = db.Exec(ctx, drop, {Value(true)}); !r) return r.error();
  return {};
}

base::Result<std::optional<BaseVersion>> Server::baseVersion(const base::Context& ctx,
                                                             int64_t groupID,
                                                             const std::string& path) {
  auto lock = read(ctx, "baseVersion");
  if (!lock) return lock.error();
  auto rows = lock->DB()->Select<BaseVersion>(
      ctx, fmt::format("SELECT * FROM {} WHERE group_id = ? AND path = ?", kBaseVersions),
      {Value(groupID), Value(path)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<BaseVersion>();
  return std::optional<BaseVersion>(rows->front());
}

base::Error Server::takeBaseVersion(const base::Context& ctx, File& item) {
  if (!item.ServerUpdatedAt.IsZero()) return {};
  auto kept = baseVersion(ctx, item.GroupID, item.Path);
  if (!kept) return kept.error();
  if (*kept) item.ServerUpdatedAt = (*kept)->ServerUpdatedAt;
  return {};
}

base::Result<std::vector<File>> Server::selectUnconfirmedNotReset(const base::Context& ctx) {
  if (runStartedAt.IsZero()) return std::vector<File>();
  auto lock = read(ctx, "selectItems");
  if (!lock) return lock.error();
  // Rows of this run are left alone: their uploads run, or ended in this
  // run's view (a refusal restores the row; a failed cycle resets the rows).
  const std::string query = fmt::format(
      "SELECT * FROM {0} WHERE {1} = ? AND deleted = ? AND server_updated_at = ? AND "
      "created_at < ? AND NOT EXISTS "
      "(SELECT 1 FROM {2} WHERE {2}.group_id = {0}.group_id AND {2}.path = {0}.path) "
      "ORDER BY path",
      tableName(), itemCurrentDBName(), kBaseVersions);
  return lock->DB()->Select<File>(
      ctx, query, {Value(true), Value(false), Value(base::Time()), Value(runStartedAt)});
}

base::Result<std::vector<File>> Server::selectUnconfirmedDeletions(const base::Context& ctx) {
  auto lock = read(ctx, "selectItems");
  if (!lock) return lock.error();
  auto rows = lock->DB()->Select<File>(
      ctx,
      fmt::format("SELECT * FROM {} WHERE {} = ? AND deleted = ? ORDER BY path DESC", tableName(),
                  itemCurrentDBName()),
      {Value(true), Value(true)});
  if (!rows) return rows.error();
  std::erase_if(*rows, [](const File& row) {
    return !row.LocalUpdatedAt.After(row.ServerUpdatedAt);
  });
  return rows;
}

base::Error Server::keepSkips(const base::Context& ctx) {
  std::vector<File> kept;
  {
    auto lock = read(ctx, "serviceSkips");
    if (!lock) return lock.error();
    auto rows = lock->DB()->Select<KeptSkip>(
        ctx, fmt::format("SELECT path, record FROM {} ORDER BY path", kSkips));
    if (!rows) return rows.error();
    for (const KeptSkip& row : *rows) {
      auto f = fileinfo::FromJSON(row.Record);
      if (!f) {
        base::Println("kept skipped record not readable - asked for again:", row.Path,
                      f.error().Text());
        NeedWholeList();
        continue;
      }
      kept.push_back(std::move(*f));
    }
  }
  // The store, not the record: the writes come from the download pass's
  // workers, and may come after this run's record is gone.
  auto store = DB;
  skips->Restore(std::move(kept), [store, ctx](const std::string& path, const File* record) {
    auto lock = store->RWGetDB(0, ctx, "serviceSkips", store->DefaultTimeout());
    if (!lock) {
      base::Println("skipped record not kept:", path, lock.error().Text());
      return;
    }
    if (!record) {
      const std::string del = fmt::format("DELETE FROM {} WHERE path = ?", kSkips);
      if (auto r = lock->DB()->Exec(ctx, del, {Value(path)}); !r)
        base::Println("skipped record not dropped:", path, r.error().Text());
      return;
    }
    auto json = fileinfo::ToJSON(*record);
    if (!json) {
      // Kept for this run only.
      base::Println("skipped record not kept:", path, json.error().Text());
      return;
    }
    const std::string put = fmt::format(
        "INSERT INTO {} (path, record) VALUES (?, ?) ON CONFLICT (path) DO UPDATE SET record = "
        "excluded.record",
        kSkips);
    if (auto r = lock->DB()->Exec(ctx, put, {Value(path), Value(*json)}); !r)
      base::Println("skipped record not kept:", path, r.error().Text());
  });
  return {};
}

}  // namespace mervox::files
