// Rows for what the download pass itself put on disk: a file it placed and
// checked, or a folder it made, is recorded at once as the service's
// confirmed item, so that nothing the agent did counts as a local change and
// a deletion the user makes right after is recorded like any other.
#include "base/output.hpp"
#include "mervox/files/server.hpp"

namespace mervox::files {

base::Error Server::storeConfirmedItem(const base::Context& ctx, int64_t groupID,
                                       const std::string& path, const PlaceFunc& place) {
  // Held across the placement itself: the item is on disk only together
  // with its row, so no check can meet it without one.
  auto lock = rw(ctx, "storeConfirmedItem");
  if (!lock) return lock.error();
  auto row = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(path),
                                             itemCurrentDBName(), "group_id = ?", {Value(groupID)});
  if (!row) return row.error();
  auto placed = place();
  if (!placed) return placed.error();
  File f = *placed;
  f.Current = true;
  f.GroupID = groupID;
  if (!row->found) return insertItemWithDB(ctx, *lock->DB(), f);
  f.ID = row->item.ID;
  f.FileID = row->item.FileID;
  f.CreatedAt = row->item.CreatedAt;
  return updateItemWithDB(ctx, *lock->DB(), f);
}

base::Error Server::storeConfirmedDeletion(const base::Context& ctx, const File& record) {
  // A folder with live rows below it stays as it is: the check finds it
  // gone and records those rows' deletions with the folder's.
  if (record.IsDir) {
    auto below = liveRowsBelow(ctx, record.Path);
    if (!below) return below.error();
    if (*below) return {};
  }
  auto lock = rw(ctx, "storeConfirmedDeletion");
  if (!lock) return lock.error();
  auto row = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(record.Path),
                                             itemCurrentDBName(), "group_id = ?",
                                             {Value(record.GroupID)});
  if (!row) return row.error();
  if (!row->found || row->item.Deleted) return {};
  File f = row->item;
  f.Deleted = true;
  f.ServerUpdatedAt = record.ServerUpdatedAt;
  f.LocalUpdatedAt = record.ServerUpdatedAt;
  return updateItemWithDB(ctx, *lock->DB(), f);
}

base::Error Server::storeDeletionOfKeptFolder(const base::Context& ctx, const File& record) {
  auto lock = rw(ctx, "storeDeletionOfKeptFolder");
  if (!lock) return lock.error();
  auto row = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(record.Path),
                                             itemCurrentDBName(), "group_id = ?",
                                             {Value(record.GroupID)});
  if (!row) return row.error();
  if (!row->found || row->item.Deleted || !row->item.IsDir) return {};
  File f = row->item;
  f.Deleted = true;
  f.ServerUpdatedAt = record.ServerUpdatedAt;
  f.LocalUpdatedAt = record.ServerUpdatedAt;
  return updateItemWithDB(ctx, *lock->DB(), f);
}

base::Error Server::takeDirTimes(const base::Context& ctx, int64_t groupID, const std::string& dir,
                                 base::Time modTime, base::Time changeTime) {
  auto lock = rw(ctx, "takeDirTimes");
  if (!lock) return lock.error();
  auto row = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(dir),
                                             itemCurrentDBName(), "group_id = ?", {Value(groupID)});
  if (!row) return row.error();
  if (!row->found || !row->item.IsDir || row->item.Deleted) return {};
  // Only a folder that is marked for the walk: the walk enters it and finds
  // whatever else changed in it, so taking over its times hides nothing.
  if (!row->item.LocalUpdatedAt.After(row->item.ServerUpdatedAt)) return {};
  if (row->item.ModTime == modTime && row->item.ChangeTime == changeTime) return {};
  File f = row->item;
  f.ModTime = modTime;
  f.ChangeTime = changeTime;
  return updateItemWithDB(ctx, *lock->DB(), f);
}

}  // namespace mervox::files
