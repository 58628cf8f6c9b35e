// The reads of the table "files".
#include <fmt/format.h>

#include "base/output.hpp"
#include "mervox/fileinfo/statsdb.hpp"
#include "mervox/files/server.hpp"

namespace mervox::files {

namespace {

// Joins the rows for the error about several parent rows; no rows give "[]fileinfo.File{}".
std::string RowsText(const std::vector<File>& rows) {
  std::string s = "[]fileinfo.File{";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ", ";
    s += fileinfo::GoString(rows[i]);
  }
  s += '}';
  return s;
}

}  // namespace

// Takes no lock itself: the caller passes the connection of a lock it holds, so that the lookup
// and a write after it can share one lock. The column, current and condition strings become SQL
// text, so they must be fixed names; only id and args are bound. No match is not an error but
// found = false.
base::Result<Found> Server::getItemFromDBWithColumnAndWhere(
    const base::Context& ctx, Queryer& db, std::string_view columnName, const Value& id,
    std::string_view currentName, std::string_view andWhereString, const std::vector<Value>& args) {
  const std::string extra = andWhereString.empty() ? "" : fmt::format("AND {}", andWhereString);
  // Without a current name the history rows match as well, and as the query has no order, the
  // caller can't count on which version comes back.
  const std::string query =
      currentName.empty()
          ? fmt::format("SELECT * FROM {} WHERE {} = ? {}", tableName(), columnName, extra)
          : fmt::format("SELECT * FROM {} WHERE {} = ? AND {} = true {}", tableName(), columnName,
                        currentName, extra);
  std::vector<Value> params;
  params.reserve(args.size() + 1);
  // The id goes first because its placeholder comes first. For path "a" in group 1 the text reads
  // path = ? AND current = true AND group_id = ?, and the values are "a", 1.
  params.push_back(id);
  params.insert(params.end(), args.begin(), args.end());
  Found out;
  auto got = db.Get(ctx, out.item, query, params);
  if (!got) {
    base::Println("getItemWithColumn error:", query, id.String(), got.error().Text());
    return got.error();
  }
  out.found = *got;
  if (!out.found) out.item = File{};
  return out;
}

// The read lock ends with the call, so the row may be outdated by the time it is used. A caller
// that writes on the strength of it must look again under its write lock, as updateWalkItem does.
base::Result<Found> Server::getItemWithColumnAndWhere(const base::Context& ctx,
                                                      std::string_view columnName, const Value& id,
                                                      std::string_view currentName,
                                                      std::string_view andWhereString,
                                                      const std::vector<Value>& args) {
  auto lock = read(ctx, "getItemWithColumnAndWhere");
  if (!lock) return lock.error();
  return getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), columnName, id, currentName,
                                         andWhereString, args);
}

// Sets no group condition, so rows of other groups with the same value match too.
base::Result<Found> Server::getItemWithColumn(const base::Context& ctx, std::string_view columnName,
                                              const Value& id, std::string_view currentName) {
  return getItemWithColumnAndWhere(ctx, columnName, id, currentName, "", {});
}

base::Result<std::vector<File>> Server::selectItemsWithDB(const base::Context& ctx, Queryer& db,
                                                          const Builder& sb,
                                                          std::string_view selectString) {
  auto [query, params] = sb.Select(selectString);
  return db.Select<File>(ctx, query, params);
}

base::Result<std::vector<File>> Server::selectItems(const base::Context& ctx, const Builder& sb,
                                                    std::string_view selectString) {
  auto lock = read(ctx, "selectItems");
  if (!lock) return lock.error();
  return selectItemsWithDB(ctx, *lock->DB(), sb, selectString);
}

// Counts in the database, with the builder's conditions alone deciding what is counted, history
// rows included unless they are excluded there.
base::Result<int64_t> Server::selectItemsCount(const base::Context& ctx, const Builder& sb) {
  auto lock = read(ctx, "selectItemsCount");
  if (!lock) return lock.error();
  auto [query, params] = sb.Select("COUNT(id)");
  auto v = lock->DB()->QueryRow(ctx, query, params);
  if (!v) return v.error();
  // The count may arrive signed or unsigned; another type is reported as a data error, not taken
  // as zero.
  if (v->IsInt()) return v->AsInt();
  if (v->IsUint()) return static_cast<int64_t>(v->AsUint());
  return base::Error(base::ErrorKind::Data, "selectItemsCount: not a count: " + v->String());
}

// Rows marked deleted are counted too, as long as they are current.
base::Result<int64_t> Server::selectCurrentItemsCount(const base::Context& ctx) {
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  return selectItemsCount(ctx, sb);
}

base::Result<bool> Server::selectAnyZeroServerUpdatedAt(const base::Context& ctx) {
  auto lock = read(ctx, "selectItems");
  if (!lock) return lock.error();
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  // A row holds the zero time until the service has confirmed it.
  sb.AddWhereColumn("server_updated_at", Value(base::Time()));
  sb.SetLimit(1);
  auto rows = selectItemsWithDB(ctx, *lock->DB(), sb, "*");
  if (!rows) return rows.error();
  if (rows->size() != 1) return false;
  base::Stdout().Write(fmt::format("zero server item: {} \n", fileinfo::GoString(rows->front())));
  return true;
}

// Finds direct children only: for "d" it gives "d/sub" but not "d/sub/deep", whose dir is "d/sub".
// Deleted children are included. The rows are read from db as the caller steps through them, so
// the caller keeps its lock until it has closed them.
base::Result<rowsmith::sqldb::Rows> Server::selectCurrentDirsAtPathWithDB(
    const base::Context& ctx, Queryer& db, const std::string& dirPath) {
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn("dir", Value(dirPath));
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  auto [query, params] = sb.Select("*");
  return db.Query(ctx, query, params);
}

// Meant for items inside a folder: an item at the root has an empty Dir, and updateScanDirsItem
// leaves the call out for it. Passes only when exactly one current row for the parent exists in
// the item's group and is not deleted.
base::Error Server::selectCheckIfParentExists(const base::Context& ctx, const File& localItem) {
  auto lock = rw(ctx, "parentDirCheck");
  if (!lock) return lock.error();
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn("group_id", Value(localItem.GroupID));
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  sb.AddWhereColumn("path", Value(localItem.Dir));
  // The order only shapes the list in the error below, since more than one row is refused.
  sb.OrderByAscending("updated_at");
  auto rows = selectItemsWithDB(ctx, *lock->DB(), sb, "*");
  if (!rows) {
    return rows.error().Wrap(fmt::format("updateLocalItem - select parent dir error: {} {}",
                                         localItem.Path, rows.error().Text()));
  }
  if (rows->empty()) {
    base::Stdout().Write(
        fmt::format("updateLocalItem error - parent dir does not exist (groupID {}): {} {} \n",
                    localItem.GroupID, localItem.Path, localItem.Dir));
    return base::Error::Format("updateLocalItem error - parent dir does not exist: {}",
                               localItem.Path);
  }
  if (rows->size() > 1) {
    return base::Error::Format(
        "updateLocalCheckParent error - parent dir multiple rows check failure - reset all and "
        "restart: {} {}",
        localItem.Path, RowsText(*rows));
  }
  // One row is left at this point, so front() is the parent.
  if (rows->front().Deleted) {
    base::Stdout().Write(
        fmt::format("updateLocalItem error - parent dir has been deleted: {} \n", localItem.Path));
    return base::Error::Format("updateLocalItem error - parent dir has been deleted: {}",
                               localItem.Path);
  }
  return {};
}

// writeMu_ is taken before mu_ here and in Skip and Clear, and that order must stay. The kept
// records are merged in by path without calling keep_, which is set only after them.
void ServiceSkips::Restore(std::vector<File> kept, KeepFunc keep) {
  std::lock_guard w(writeMu_);
  std::lock_guard lk(mu_);
  for (File& f : kept) byPath_[f.Path] = std::move(f);
  keep_ = std::move(keep);
}

// Changes the map under mu_, then calls keep_ with only writeMu_ held: readers such as All don't
// wait for it, yet the calls arrive in the order of the map's changes.
void ServiceSkips::Skip(const File& record) {
  std::lock_guard w(writeMu_);
  {
    std::lock_guard lk(mu_);
    auto it = byPath_.find(record.Path);
    // Every pass gives the record again: only a new one is kept again.
    if (it != byPath_.end() && it->second.ServerUpdatedAt == record.ServerUpdatedAt &&
        it->second.Deleted == record.Deleted)
      return;
    byPath_[record.Path] = record;
  }
  if (keep_) keep_(record.Path, &record);
}

// A noted mismatch goes in any case, but keep_ hears of the removal, as a null record, only if the
// path had a skipped one.
void ServiceSkips::Clear(const std::string& path) {
  std::lock_guard w(writeMu_);
  {
    std::lock_guard lk(mu_);
    mismatches_.erase(path);
    if (byPath_.erase(path) == 0) return;
  }
  if (keep_) keep_(path, nullptr);
}

// Held in memory only: keep_ is not told, and Restore brings no mismatches back.
void ServiceSkips::NoteMismatch(const File& record) {
  std::lock_guard lk(mu_);
  mismatches_[record.Path] = record;
}

// A record counts as known only if all five fields match. The same path and time with size 300
// instead of 100 is a new one.
bool ServiceSkips::KnownMismatch(const File& record) const {
  std::lock_guard lk(mu_);
  auto it = mismatches_.find(record.Path);
  if (it == mismatches_.end()) return false;
  const File& f = it->second;
  return f.ServerUpdatedAt == record.ServerUpdatedAt && f.Hash == record.Hash &&
         f.Size == record.Size && f.Deleted == record.Deleted && f.IsDir == record.IsDir;
}

// Returns copies, so callers can loop and query the database without holding mu_.
std::vector<File> ServiceSkips::All() const {
  std::lock_guard lk(mu_);
  std::vector<File> out;
  out.reserve(byPath_.size());
  for (const auto& [path, f] : byPath_) out.push_back(f);
  return out;
}

// One read lock covers the sums and the row lookups, so both see the same table. Rows of 0 and 100
// bytes with a skipped 300-byte version of the second give 100 - 100 + 300 = 300 bytes and still
// two items.
base::Result<fileinfo::Stats> Server::SelectGroupStats(const base::Context& ctx) {
  auto lock = read(ctx, "selectGroupStats");
  if (!lock) return lock.error();
  auto t = fileinfo::ServerUpdatedAtFromDB(ctx, 0, *lock->DB(), tableName(), itemCurrentDBName());
  if (!t) return t.error();
  auto stats = fileinfo::StatsFromDBWithServerUpdatedAt(0, ctx, *lock->DB(), tableName(),
                                                        itemCurrentDBName(), *t);
  if (!stats) return stats;
  // The service counts the items this machine could not place; so do we,
  // in place of the path's row where one is still live (a version placed
  // before).
  for (const File& f : skips->All()) {
    // A skipped deletion changes nothing, so a live row at its path stays counted.
    if (f.Deleted) continue;
    auto row = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(f.Path),
                                               itemCurrentDBName(), "", {});
    if (!row) return row.error();
    // A deleted row was not in the sums, so it must not be taken off them.
    if (row->found && !row->item.Deleted) {
      --stats->ItemsCount;
      if (row->item.IsDir)
        --stats->DirsCount;
      else
        stats->ItemsSizeSum -= row->item.Size;
    }
    ++stats->ItemsCount;
    if (f.IsDir)
      ++stats->DirsCount;
    else
      // Added as the service's sum would be, without overflowing on a
      // declared size at the edge of the range.
      stats->ItemsSizeSum = static_cast<int64_t>(static_cast<uint64_t>(stats->ItemsSizeSum) +
                                                 static_cast<uint64_t>(f.Size));
    // The time is only ever raised: a skipped record older than the newest row leaves it alone.
    if (f.ServerUpdatedAt.After(stats->ServerUpdatedAt))
      stats->ServerUpdatedAt = f.ServerUpdatedAt;
  }
  return stats;
}

// Finds the current row with the newest service time; callers add further conditions before they
// build the query.
Builder Server::timestampSB() const {
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  sb.OrderByDescending("server_updated_at");
  sb.SetLimit(1);
  return sb;
}

// Folders and files have separate cursors, each the newest service time among current rows of its
// kind, deleted ones included. With no such row the cursor is the zero time.
base::Result<Timestamps> Server::serverTimestamps(const base::Context& ctx) {
  auto lock = read(ctx, "itemTimestamps");
  if (!lock) {
    return lock.error().Wrap(fmt::format("itemTimestamps db error: {}", lock.error().Text()));
  }
  Timestamps out;
  for (bool dirs : {true, false}) {
    auto sb = timestampSB();
    sb.AddWhereColumn("is_dir", Value(dirs));
    sb.AddWhereColumn(itemCurrentDBName(), Value(true));
    auto rows = selectItemsWithDB(ctx, *lock->DB(), sb, "*");
    if (!rows) return rows.error();
    const base::Time t = rows->empty() ? base::Time() : rows->front().ServerUpdatedAt;
    (dirs ? out.dirsTS : out.filesTS) = t;
  }
  // Below every record left unplaced, so the list gives it again (the
  // service lists what is newer than the cursor).
  for (const File& f : skips->All()) {
    base::Time& ts = f.IsDir ? out.dirsTS : out.filesTS;
    // One step below the record's own time, because a cursor equal to it would leave the record
    // out of the list. A zero time stays zero.
    const base::Time below =
        f.ServerUpdatedAt.IsZero() ? base::Time() : f.ServerUpdatedAt.Add(base::Duration(-1));
    // Only lowers the cursor. With the newest file row at 8 March, a file skipped at 7 March pulls
    // it to just before 7 March, while one skipped at 9 March leaves it at the 8th.
    if (below.Before(ts)) ts = below;
  }
  return out;
}

}  // namespace mervox::files
