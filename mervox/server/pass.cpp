#include "mervox/server/pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include "base/output.hpp"
#include "base/path.hpp"
#include "base/select.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/download/item_list_reader.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/download/shown.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/conflict.hpp"
#include "mervox/fileinfo/confined.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"

namespace mervox::server {

using download::Shown;

namespace {

constexpr char kCheckStatus[] = "5 of 6 - Check for files to download ...";
constexpr char kWaitStatus[] = "6 of 6 - Wait for all files to download ...";
constexpr char kConnecting[] = "Connecting ...";

// The stored current row of a path.
base::Result<files::Found> StoredRow(const base::Context& ctx, const PassInputs& in,
                                     const std::string& path, int64_t groupID) {
  return in.getItemWithColumnAndWhereFunc(ctx, "path", Value(path), in.itemCurrentDBName,
                                          "group_id = ?", {Value(groupID)});
}

// Why a record's path must never reach the disk, "" when it may. (A link
// or non-folder along a clean path is the local state: CannotBePlaced.)
std::string Refusal(const File& rec) { return fileinfo::CheckServicePath(rec.Path); }

// A record this machine cannot hold: skipped, and kept in the engine's
// skips while the service has it live, so that later passes are given it
// again and the statistics count it.
void NoteCannotPlace(const std::string& walkPath, files::ServiceSkips* skips, const File& rec,
                     const std::string& why) {
  base::Println("Skip service item - cannot be placed here:",
                Shown(base::JoinPath(walkPath, rec.Path)), Shown(why));
  if (!skips) return;
  if (rec.Deleted)
    skips->Clear(rec.Path);
  else
    skips->Skip(rec);
}

// A file the folder has no room for: skipped like the above, and kept as
// waiting for space until a pass places it.
void NoteNoRoom(const std::string& walkPath, files::ServiceSkips* skips, files::SpaceWaits* waits,
                const File& rec, const std::string& why) {
  NoteCannotPlace(walkPath, skips, rec, why);
  if (waits && !rec.Deleted) waits->Wait(rec);
}

// A write that ran out of space (of the folder's file system, or of the
// staging area's).
bool OutOfSpace(const base::Error& err) { return err.Errnum() == ENOSPC || err.Errnum() == EDQUOT; }

// A name the file system itself refuses (too long for it, bytes it does not
// take, a name it reserves).
bool RefusedName(const base::Error& err) {
  const int e = err.Errnum();
  return e == ENAMETOOLONG || e == EILSEQ || e == EINVAL;
}

// Whether a local file may go because the service deleted it (rec): only
// while it still is what its stored row says (same size and hash, hashed on
// the very descriptor that the removal checks again). A file below a folder
// the service deleted goes only as the version the service had when it
// deleted the folder: a change of this device the service has not confirmed
// yet (sent or not), or a version the service took after the deletion, is a
// write concurrent with the delete and stays; its own record, later in the
// list, says what the service holds. Each file kept so that is given to
// kept (names that are never synced are not).
// With a replacement's time (a service file over a local folder), a row
// must also be confirmed, at a time not after the replacement's: content the
// service took later, or has not confirmed, is none the replacing device had.
fileinfo::MayRemove MatchesRow(const base::Context& ctx, const PassInputs& in, const File& rec,
                               std::function<void(const std::string&)> kept = {},
                               std::optional<base::Time> replacedAt = std::nullopt) {
  return [&ctx, &in, rec, kept = std::move(kept), replacedAt](const std::string& rel, int fd,
                                                              const struct stat& st) {
    const std::string full = base::JoinPath(in.walkPath, rel);
    auto keep = [&](const char* why) {
      base::Println(why, Shown(full));
      if (kept && !fileinfo::CheckSkipFile(rel)) kept(rel);
      return false;
    };
    auto row = StoredRow(ctx, in, rel, rec.GroupID);
    if (!row || !row->found || row->item.IsDir || row->item.Deleted)
      return keep("Local item kept - not known to the service:");
    if (replacedAt && (row->item.ServerUpdatedAt.IsZero() ||
                       row->item.LocalUpdatedAt.After(row->item.ServerUpdatedAt) ||
                       row->item.ServerUpdatedAt.After(*replacedAt)))
      return keep("Local item kept - not had by the device that replaced its folder:");
    if (static_cast<int64_t>(st.st_size) != row->item.Size)
      return keep("Local item kept - it changed since the last sync:");
    if (rel != rec.Path) {
      if (row->item.LocalUpdatedAt.After(row->item.ServerUpdatedAt))
        return keep("Local item kept - its change is not confirmed by the service yet:");
      if (row->item.ServerUpdatedAt.After(rec.ServerUpdatedAt))
        return keep("Local item kept - the service took it after deleting its folder:");
    }
    auto h = filehash::FileHashFd(fd, full, row->item.Name);
    if (!h || h->fileHash != row->item.Hash || h->size != row->item.Size)
      return keep("Local item kept - it changed since the last sync:");
    return true;
  };
}

struct Removal {
  bool was = false;   // the item was on disk
  bool gone = false;  // nothing is left at the path
};

// Removes what the service deleted (or replaced by another kind of item),
// as far as the local content is known; kept is given each file that stays
// as a change the service has not seen (MatchesRow).
Removal RemoveDeleted(const base::Context& ctx, const PassInputs& in, const File& rec,
                      std::function<void(const std::string&)> kept = {},
                      std::optional<base::Time> replacedAt = std::nullopt) {
  Removal r;
  if (auto p = fileinfo::OpenParent(in.walkPath, rec.Path)) {
    struct stat st {};
    r.was = !fileinfo::LstatAt(*p, st);
  }
  // The agent's own folders (the configuration folder of a watched home
  // folder) are never synced: a deletion above them leaves them whole.
  const auto own = confdir::OwnEntries::Below(in.walkPath);
  auto gone = fileinfo::RemoveTreeAt(
      in.walkPath, rec.Path, MatchesRow(ctx, in, rec, std::move(kept), replacedAt),
      [&own](const std::string& rel) { return own.Contains(rel); });
  if (!gone) {
    // A file where the path needs a folder: the item is not here.
    if (gone.error().Errnum() == ENOTDIR) return {false, true};
    base::Println("Delete local item error:", Shown(base::JoinPath(in.walkPath, rec.Path)),
                  Shown(gone.error().Text()));
    return {};
  }
  if (!*gone) {
    base::Println("Delete local item - kept local changes:",
                  Shown(base::JoinPath(in.walkPath, rec.Path)));
    return {r.was, false};
  }
  r.gone = true;
  return r;
}

// Whether the file open as fd still holds the content that was hashed.
fileinfo::MayRemove HoldsContent(const File& hashed) {
  return [hashed](const std::string&, int fd, const struct stat& st) {
    if (static_cast<int64_t>(st.st_size) != hashed.Size) return false;
    auto h = filehash::FileHashFd(fd, hashed.Path, hashed.Name);
    return h && h->fileHash == hashed.Hash && h->size == hashed.Size;
  };
}

// Whether nothing is at rel below root (a file on the way counts as
// nothing there).
bool AbsentHere(const std::string& root, const std::string& rel) {
  auto p = fileinfo::OpenParent(root, rel);
  if (!p) return p.error().Errnum() == ENOENT || p.error().Errnum() == ENOTDIR;
  struct stat st {};
  return fileinfo::LstatAt(*p, st).Errnum() == ENOENT;
}

base::Error SetTimes(const PassInputs& in, const File& rec) {
  auto p = fileinfo::OpenParent(in.walkPath, rec.Path);
  if (!p) return p.error();
  return fileinfo::UtimesAt(*p, rec.ChangeTime, rec.ModTime);
}

// What one pass put in place or removed, shared with its downloader's
// workers (which may finish an item after the pass has returned): each
// placed item's row goes to the table at once, and the folders that items
// went into or were removed from are noted for the end of the pass.
class Placements {
 public:
  explicit Placements(StoreConfirmedItemFunc store) : store_(std::move(store)) {}
  base::Error Placed(const base::Context& ctx, const File& rec, const download::CommitFunc& commit) {
    if (!store_) {
      auto placed = commit();
      return placed ? base::Error() : placed.error();
    }
    bool placed = false;
    base::Error err = store_(ctx, rec.GroupID, rec.Path, [&]() -> base::Result<File> {
      auto st = commit();
      if (!st) return st.error();
      placed = true;
      return ConfirmedRow(rec, *st);
    });
    if (err && placed)
      base::Println("downloadFile - placed item not recorded:", Shown(rec.Path), Shown(err.Text()));
    if (placed) {
      std::string dir = base::DirName(rec.Path);
      if (dir == ".") dir.clear();
      std::lock_guard lk(mu_);
      if (!dir.empty()) dirs_.insert({rec.GroupID, dir});
    }
    return err;
  }
  // A folder the pass removed an item from (the service deleted it).
  void Removed(int64_t groupID, const std::string& dir) {
    std::lock_guard lk(mu_);
    if (!dir.empty()) dirs_.insert({groupID, dir});
  }
  std::set<std::pair<int64_t, std::string>> Dirs() {
    std::lock_guard lk(mu_);
    return dirs_;
  }

 private:
  StoreConfirmedItemFunc store_;
  std::mutex mu_;
  std::set<std::pair<int64_t, std::string>> dirs_;
};

// The folders that received placed items or lost removed ones keep the
// times these changes gave them, so the next check does not take the agent's
// own changes for the user's (a folder whose deletion from another device is
// still on its way would otherwise be sent back live once its items'
// deletions were applied, and come back on every device). Every such folder
// was marked for the walk by this pass, which takeDirTimes requires:
// whatever else changed in it is still found.
void TakeOwnDirTimes(const PassInputs& in, Placements& placements) {
  if (!in.takeDirTimesFunc) return;
  for (const auto& [groupID, dir] : placements.Dirs()) {
    auto p = fileinfo::OpenParent(in.walkPath, dir);
    if (!p) continue;
    struct stat st {};
    if (fileinfo::LstatAt(*p, st) || !S_ISDIR(st.st_mode)) continue;
    if (auto err = in.takeDirTimesFunc(in.ctx, groupID, dir, base::Time::FromTimespec(st.st_mtim),
                                       base::Time::FromTimespec(st.st_ctim)))
      base::Println("download - folder times not recorded:",
                    Shown(base::JoinPath(in.walkPath, dir)), Shown(err.Text()));
  }
}

}  // namespace

File ConfirmedRow(const File& rec, const struct stat& st) {
  File row = rec;
  row.ID = 0;
  row.FileID = 0;
  row.Current = true;
  row.CreatedAt = base::Time();
  row.UpdatedAt = base::Time();
  row.Name = base::BaseName(rec.Path);
  row.Dir = base::DirName(rec.Path);
  if (row.Dir == ".") row.Dir.clear();
  row.IsDir = S_ISDIR(st.st_mode);
  row.Size = row.IsDir ? 0 : static_cast<int64_t>(st.st_size);
  row.Mode = fileinfo::ModeWord(st.st_mode);
  row.ModTime = base::Time::FromTimespec(st.st_mtim);
  row.ChangeTime = base::Time::FromTimespec(st.st_ctim);
  row.Deleted = false;
  row.LocalUpdatedAt = rec.ServerUpdatedAt;
  return row;
}

std::string Commas(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string ProgressText(int64_t handled, int64_t total) {
  int64_t pct = 0;
  if (total > 0)
    pct = static_cast<int64_t>(
        std::trunc(static_cast<double>(handled) / static_cast<double>(total) * 100.0));
  return fmt::format("5 of 6 - Check for files to download - {} of {} ({}%)", Commas(handled),
                     Commas(total), pct);
}

std::string DiffText(const File& a, const File& b) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& x, const std::string& y) {
    if (x == y) return;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {} != {}", name, x, y);
  };
  add("Path", Shown(a.Path), Shown(b.Path));
  add("Hash", Shown(a.Hash), Shown(b.Hash));
  add("Size", std::to_string(a.Size), std::to_string(b.Size));
  add("Mode", fmt::format("{:o}", a.Mode), fmt::format("{:o}", b.Mode));
  add("IsDir", a.IsDir ? "true" : "false", b.IsDir ? "true" : "false");
  add("Deleted", a.Deleted ? "true" : "false", b.Deleted ? "true" : "false");
  add("ModTime", a.ModTime.FormatRFC3339Nano(), b.ModTime.FormatRFC3339Nano());
  add("ServerUpdatedAt", a.ServerUpdatedAt.FormatRFC3339Nano(),
      b.ServerUpdatedAt.FormatRFC3339Nano());
  add("LocalUpdatedAt", a.LocalUpdatedAt.FormatRFC3339Nano(), b.LocalUpdatedAt.FormatRFC3339Nano());
  return out.empty() ? "no difference" : out;
}

void BindTable(PassInputs& in, files::Server& s) {
  in.setNowDirParentFunc = [&s](const base::Context& ctx, int64_t g, const std::string& dir) {
    return s.setNowDirParentsLocalUpdatedAt(ctx, g, dir);
  };
  in.getItemWithColumnAndWhereFunc = [&s](const base::Context& ctx, std::string_view column,
                                          const Value& id, std::string_view currentName,
                                          std::string_view andWhere,
                                          const std::vector<Value>& args) {
    return s.getItemWithColumnAndWhere(ctx, column, id, currentName, andWhere, args);
  };
  in.itemCurrentDBName = s.itemCurrentDBName();
  in.updateSameHashServerItemFunc = [&s](const base::Context& ctx, const std::string& fullPath,
                                         const File& row, const File& rec) {
    return s.updateSameHashServerItem(ctx, fullPath, row, rec);
  };
  in.deleteAllFunc = [&s](const base::Context& ctx) { return s.deleteAll(ctx); };
  in.storeConfirmedItemFunc = [&s](const base::Context& ctx, int64_t g, const std::string& path,
                                    const files::Server::PlaceFunc& place) {
    return s.storeConfirmedItem(ctx, g, path, place);
  };
  in.takeDirTimesFunc = [&s](const base::Context& ctx, int64_t g, const std::string& dir,
                             base::Time modTime, base::Time changeTime) {
    return s.takeDirTimes(ctx, g, dir, modTime, changeTime);
  };
  in.storeDeletionFunc = [&s](const base::Context& ctx, const File& rec) {
    return s.storeConfirmedDeletion(ctx, rec);
  };
  in.storeDeletionOfKeptFolderFunc = [&s](const base::Context& ctx, const File& rec) {
    return s.storeDeletionOfKeptFolder(ctx, rec);
  };
  in.needWholeListFunc = [&s] { s.NeedWholeList(); };
  in.skips = s.skips;
  in.listSpoolLimit = download::ListSpoolLimit(s.announcedItems->load());
  in.spaceWaits = s.spaceWaits;
}

ItemResult replaceLocalWithServerItem(const base::Context& ctx, const PassInputs& in,
                                      download::Client& downloader, const std::string& fullPath,
                                      bool dbItemExists, const File& dbItem, const File& rec) {
  const std::string shown = Shown(fullPath);
  if (fileinfo::CheckSkipFile(fullPath)) {
    base::Println("invalid item type:", shown);
    return {false, base::Error::Format("invalid item type: {}", shown)};
  }
  // Most items of a pass are not on disk yet: a path that is not there is
  // known at once, without the record reader's repeated looks for an item
  // that may be in the middle of a rename (a second per item).
  bool absent = false;
  if (auto p = fileinfo::OpenParent(in.walkPath, rec.Path); !p) {
    // A file where the path needs a folder (only a deletion comes here so).
    absent = p.error().Errnum() == ENOENT || p.error().Errnum() == ENOTDIR;
  } else {
    struct stat st {};
    absent = fileinfo::LstatAt(*p, st).Errnum() == ENOENT;
  }
  fileinfo::NewResult local;
  if (!absent)
    local = fileinfo::New(ctx, fullPath, rec.Dir, dbItemExists ? &dbItem : nullptr, true);
  if (local.err) {
    network::PermissionsCheckLock(ctx, in.statusCh, fullPath, local.err);
    return {false, local.err};
  }
  if (local.notReady) {
    // Someone is writing the file right now: it is not replaced or removed;
    // the rescan looks at it again once it has settled.
    base::Println("Warning: skipping local item that is still changing - rescan file parent dirs:",
                  shown);
    return {true, {}};
  }
  bool localExists = local.ok && local.file.has_value();

  if (rec.Deleted) {
    ItemResult r;
    Removal gone{false, !localExists};
    if (dbItemExists || localExists) {
      base::Println("Delete local item:", shown);
      gone = RemoveDeleted(ctx, in, rec);
      r.removed = gone.was && gone.gone;
    }
    // The service's deletion is now this folder's state too: the row says so
    // at once, confirmed, as a placed item's does. Left live, it would count
    // as an item never confirmed (and, once the item is found missing, be
    // sent back as a change of this device's own).
    if (gone.gone && dbItemExists && !dbItem.Deleted && in.storeDeletionFunc)
      if (auto err = in.storeDeletionFunc(ctx, rec)) return {false, err, false, {}, r.removed};
    return r;
  }

  // Another kind of item at the path than the service's: the local one goes
  // first. A file that is what its row says (or a folder whose every file
  // is) is the version the service replaced; other content is kept as a
  // conflict copy (of the file, or of the folder with what is left in it).
  if (localExists && local.file->IsDir != rec.IsDir) {
    base::Println(rec.IsDir ? "Local file replaced by a service folder:"
                            : "Local folder replaced by a service file:",
                  shown);
    if (!rec.IsDir) {
      // What is left of the folder holds content the device that replaced
      // it never had: it is moved aside under a conflict copy name, so that
      // both it and the service's file are kept (the copy is new for the
      // next walk; the rows left below the file are looked at by the scan).
      Removal gone = RemoveDeleted(ctx, in, rec, {}, rec.ServerUpdatedAt);
      if (!gone.gone) {
        auto parent = fileinfo::OpenParent(in.walkPath, rec.Path);
        if (!parent) return {false, parent.error()};
        auto moved = fileinfo::MoveFolderAsideAt(parent->fd.get(), parent->dir, parent->leaf,
                                                 ctx.clock().Now());
        if (!moved) {
          base::Println("Conflict copy error - file not placed:", shown,
                        Shown(moved.error().Text()));
          return {false, moved.error()};
        }
        base::Println("Local changes kept as a conflict copy:", shown, Shown(*moved));
      }
    } else {
      File f = *local.file;
      if (auto err = f.AddHash(fullPath)) {
        network::PermissionsCheckLock(ctx, in.statusCh, fullPath, err);
        return {false, err};
      }
      f.Path = rec.Path;
      const bool known = dbItemExists && !dbItem.Deleted && !dbItem.IsDir &&
                         f.Hash == dbItem.Hash && f.Size == dbItem.Size &&
                         !dbItem.LocalUpdatedAt.After(dbItem.ServerUpdatedAt);
      if (!known) {
        auto parent = fileinfo::OpenParent(in.walkPath, rec.Path);
        if (!parent) return {false, parent.error()};
        auto copy = f.CreateConflictCopyAt(parent->fd.get(), parent->dir, parent->leaf,
                                           ctx.clock().Now());
        if (copy.err || !copy.OK) {
          base::Error err =
              copy.err ? copy.err : base::Error::Format("conflict copy not made: {}", shown);
          base::Println("Conflict copy error - folder not made:", shown, Shown(err.Text()));
          return {false, err};
        }
        base::Println("Local changes kept as a conflict copy:", shown, Shown(copy.outPath));
      }
      auto gone = fileinfo::RemoveTreeAt(in.walkPath, rec.Path, HoldsContent(f));
      if (!gone) return {false, gone.error()};
      if (!*gone) {
        // Changed again meanwhile: looked at by the rescan, and the record
        // is given again in a later pass.
        base::Println("Warning: skipping local item that is still changing - rescan file parent "
                      "dirs:",
                      shown);
        return {true, {}};
      }
    }
    localExists = false;
  }

  if (rec.IsDir) {
    const bool noRow = !dbItemExists || dbItem.Deleted;
    if (localExists) {
      if (noRow)
        if (auto err = SetTimes(in, rec)) return {false, err};
      return {false, {}};
    }
    // Made and recorded in one step, like a placed file.
    std::string refused;
    auto make = [&]() -> base::Result<struct stat> {
      if (auto err = fileinfo::MkdirAllAt(in.walkPath, rec.Path, rec.Mode)) {
        if (RefusedName(err)) {
          refused = "the file system refuses the name: " + err.Text();
          return err;
        }
        base::Println("Warning: dir creation error:", shown, Shown(err.Text()));
      }
      if (auto err = SetTimes(in, rec)) return err;
      auto p = fileinfo::OpenParent(in.walkPath, rec.Path);
      if (!p) return p.error();
      struct stat st {};
      if (auto err = fileinfo::LstatAt(*p, st)) return err;
      if (!S_ISDIR(st.st_mode))
        return base::Error::Format("{} is not a folder", Shown(fullPath));
      return st;
    };
    if (auto err = downloader.Placed(ctx, rec, make)) {
      if (!refused.empty()) return {false, {}, false, refused};
      return {false, err};
    }
    return {true, {}};
  }

  std::shared_ptr<File> localItem;
  if (localExists) {
    File f = *local.file;
    if (auto err = f.AddHash(fullPath)) {
      network::PermissionsCheckLock(ctx, in.statusCh, fullPath, err);
      return {false, err};
    }
    if (f.Hash == rec.Hash) {
      if (!dbItemExists) {
        base::Println(
            "Warning: skipping download of existing local item with no database entry - rescan "
            "file parent dirs:",
            shown);
        return {true, {}};
      }
      if (dbItem.Deleted) {
        base::Println(
            "Warning: skipping download of existing local item with deleted database entry - "
            "rescan file parent dirs:",
            shown);
        return {true, {}};
      }
      return {f.Hash != dbItem.Hash, {}};
    }
    base::Println("File hash change detected:", shown);
    // Content the service has not seen (edited since the last sync, or never
    // synced) is kept as a conflict copy before the download replaces it. A
    // row that still waits for the service to confirm it holds such a change
    // too, even when the disk matches it: its upload has not gone through.
    const bool known = dbItemExists && !dbItem.Deleted && f.Hash == dbItem.Hash &&
                       f.Size == dbItem.Size &&
                       !dbItem.LocalUpdatedAt.After(dbItem.ServerUpdatedAt);
    if (!known) {
      auto parent = fileinfo::OpenParent(in.walkPath, rec.Path);
      if (!parent) return {false, parent.error()};
      auto copy =
          f.CreateConflictCopyAt(parent->fd.get(), parent->dir, parent->leaf, ctx.clock().Now());
      if (copy.err || !copy.OK) {
        base::Error err =
            copy.err ? copy.err : base::Error::Format("conflict copy not made: {}", shown);
        base::Println("Conflict copy error - download skipped:", shown, Shown(err.Text()));
        return {false, err};
      }
      base::Println("Local changes kept as a conflict copy:", shown, Shown(copy.outPath));
    }
    localItem = std::make_shared<File>(std::move(f));
  }
  base::Println("Download file:", shown);
  (void)downloader.AddFile(localItem, rec.GroupID, in.walkPath, std::make_shared<File>(rec));
  return {true, {}};
}

namespace {
// A service record at the place of one of the agent's own files (a copy
// another device uploaded before such files were kept out): left alone.
ItemResult SkipOwn(const PassInputs& in, const File& rec) {
  base::Println("Skip service item - the agent's own file:",
                Shown(base::JoinPath(in.walkPath, rec.Path)));
  return {false, {}};
}
}  // namespace

ItemResult updateServerItem(const base::Context& ctx, const PassInputs& in,
                            download::Client& downloader, const File& rec) {
  if (std::string why = Refusal(rec); !why.empty()) {
    base::Println("refused service path:", rec.Path.empty() ? "\"\"" : Shown(rec.Path), Shown(why));
    return {false, {}};
  }
  const std::string fullPath = base::JoinPath(in.walkPath, rec.Path);
  const std::string shown = Shown(fullPath);
  auto found = StoredRow(ctx, in, rec.Path, rec.GroupID);
  if (!found) return {false, found.error()};
  const bool exists = found->found;
  const File& row = found->item;

  // 1. The service's time is the row's: nothing new.
  if (exists && row.ServerUpdatedAt == rec.ServerUpdatedAt) return {false, {}};
  // A name this agent never syncs (another client's .DS_Store, an editor's
  // backup or swap file) is skipped like a record it cannot hold: nothing
  // on disk or in the table is touched, and it does not fail the pass. Its
  // deletion only ends its skip.
  if (fileinfo::CheckSkipFile(rec.Path)) {
    if (!rec.Deleted) return {false, {}, false, "a name that is never synced"};
    if (in.skips) in.skips->Clear(rec.Path);
    return {false, {}};
  }
  // A record this machine cannot hold touches nothing, whatever its row.
  if (std::string why = CannotBePlaced(in.walkPath, rec); !why.empty())
    return {false, {}, false, why};
  // Nor one whose content was fetched before and did not match it: it is
  // fetched again once the service's record changes.
  if (in.skips && in.skips->KnownMismatch(rec))
    return {false, {}, false, "its content did not match its hash when it was fetched"};
  if (in.skips) in.skips->Clear(rec.Path);
  if (in.spaceWaits) in.spaceWaits->Clear(rec.Path);
  // 2. The same content: take the service's times and mode onto the row.
  if (exists && row.Deleted == rec.Deleted && row.IsDir == rec.IsDir && row.Hash == rec.Hash)
    return {false, in.updateSameHashServerItemFunc(ctx, fullPath, row, rec)};
  // 3. The service is newer than the local change.
  if (exists && rec.ServerUpdatedAt.After(row.LocalUpdatedAt)) {
    ItemResult r = replaceLocalWithServerItem(ctx, in, downloader, fullPath, true, row, rec);
    if (r.err)
      base::Printf("UpdateServerItem Server file is newest error ({}): {} \n", shown,
                   Shown(r.err.Text()));
    return r;
  }
  // 4. A first run: a row never confirmed, whose file the service deleted.
  if (exists && row.ServerUpdatedAt.IsZero() && row.Path == rec.Path && row.Size == rec.Size &&
      row.Mode == rec.Mode && row.Hash == rec.Hash && !row.IsDir && !rec.IsDir && rec.Deleted &&
      !row.Deleted) {
    base::Println(
        "updateServerItem - first run and file with this hash has been deleted on the server:",
        shown);
    ItemResult r;
    const Removal gone = RemoveDeleted(ctx, in, rec);
    r.removed = gone.was && gone.gone;
    r.err = in.updateSameHashServerItemFunc(ctx, fullPath, row, rec);
    return r;
  }
  // A folder the service deleted while its row is newer: a folder's row is
  // marked newer by changes below it (among them the removals this agent
  // made for the service's own deletions a moment ago), which says nothing
  // about the folder itself. The deletion is applied as far as the content
  // matches its rows, so every file the service has not seen stays; throwing
  // every row away instead would bring the deleted folders back.
  if (exists && row.IsDir && !row.Deleted && rec.IsDir && rec.Deleted) {
    base::Println("updateServerItem - folder deleted on the server, local changes below it kept:",
                  shown);
    return replaceLocalWithServerItem(ctx, in, downloader, fullPath, true, row, rec);
  }
  // A local deletion newer than the service's live item. The deletion was
  // sent when it was recorded; the service keeps an item that changed
  // through another device since the version deleted here (a write
  // concurrent with a delete wins). A file of other content, or a file
  // where a folder was deleted here, is put in place as the service has it
  // (whatever stands at the path now is kept as a conflict copy). The same
  // content (a newer service time from a change of times alone) means the
  // deletion has not reached the service yet (its request failed): it is
  // sent again at the next cycle's start, and the record waits. So does a
  // folder the service keeps: what it keeps below it comes with its own
  // records. None of these is a reason to throw every row away, which would
  // forget the other deletions still waiting to be sent (a rename's old
  // name would come back beside the new one).
  if (exists && row.Deleted && !rec.Deleted) {
    if (rec.IsDir || (!row.IsDir && row.Hash == rec.Hash && row.Size == rec.Size)) {
      base::Println("updateServerItem - local deletion not yet taken by the service - left:",
                    shown);
      return {false, {}};
    }
    base::Println("updateServerItem - the service kept another version over a local deletion:",
                  shown);
    ItemResult r = replaceLocalWithServerItem(ctx, in, downloader, fullPath, true, row, rec);
    if (r.err)
      base::Printf("UpdateServerItem Server file is newest error ({}): {} \n", shown,
                   Shown(r.err.Text()));
    return r;
  }
  // A local folder with changes below it that the service has not seen,
  // and a file another device put in its place: the folder's row is newer
  // only by those changes. The file is placed as over a folder (what the
  // replacing device had goes, the rest is kept aside as a copy of the
  // folder); throwing every row away instead finds the same folder again in
  // the next cycle, for ever.
  if (exists && row.IsDir && !row.Deleted && !rec.IsDir && !rec.Deleted) {
    base::Println("updateServerItem - a file from the service over a folder changed here:",
                  shown);
    ItemResult r = replaceLocalWithServerItem(ctx, in, downloader, fullPath, true, row, rec);
    if (r.err)
      base::Printf("UpdateServerItem Server file is newest error ({}): {} \n", shown,
                   Shown(r.err.Text()));
    return r;
  }
  // 5. The local state is newer than the service's.
  if (exists) {
    base::Printf(
        "error: updateServerItem local db item is newer than the server item - delete all and "
        "retry: ({}): {} \n",
        shown, DiffText(rec, row));
    if (auto err = in.deleteAllFunc(ctx)) {
      base::Println("updateserver DeleteAll error:", Shown(err.Text()));
      return {false, err};
    }
    return {false,
            base::Error::Format("updateServerItem Local db item is newer than the server item: {}",
                                shown),
            true};
  }
  // 6. A new item.
  if (!rec.Deleted) {
    ItemResult r = replaceLocalWithServerItem(ctx, in, downloader, fullPath, false, File{}, rec);
    if (r.err)
      base::Printf("UpdateServerItem Local db item does not exist error ({}): {} \n", shown,
                   Shown(r.err.Text()));
    return r;
  }
  // 7. A deletion of something never stored.
  return {false, {}};
}

PassResult Start(const PassInputs& in) {
  const base::Context& ctx = in.ctx;
  const std::string shownRoot = Shown(in.walkPath);
  network::SetStringCh(in.statusCh, kCheckStatus);
  base::Println("5 of 6 - Check for files to download", shownRoot);
  // The agent's own files in the folder are never replaced by the service's.
  const auto own = confdir::OwnEntries::Below(in.walkPath);

  auto placements = std::make_shared<Placements>(in.storeConfirmedItemFunc);
  download::DownloadOptions options = in.downloadOptions;
  options.placed = [placements](const base::Context& c, const File& rec,
                                const download::CommitFunc& commit) {
    return placements->Placed(c, rec, commit);
  };
  // Workers may meet this after the pass has returned: the inputs are copied.
  options.cannotPlace = [walkPath = in.walkPath, skips = in.skips](const File& rec,
                                                                  const std::string& why) {
    NoteCannotPlace(walkPath, skips.get(), rec, why);
  };
  options.contentMismatch = [skips = in.skips](const File& rec) {
    if (skips) skips->NoteMismatch(rec);
  };
  options.noSpace = [walkPath = in.walkPath, skips = in.skips, waits = in.spaceWaits](
                        const File& rec, const std::string& why) {
    NoteNoRoom(walkPath, skips.get(), waits.get(), rec, why);
  };
  auto made = download::Client::New(ctx, in.statusCh, in.networkDownCh, in.authToken,
                                    in.downloadFileBaseURL, options);
  std::shared_ptr<download::Client> dl = made.client;
  // Every way out ends the downloader and, with it, the list request; the
  // list reader has a context of its own that ends here too.
  base::ScopedCancel endDownloader([dl] { dl->Cancel(); });
  auto [readerCtx, endReader] = base::WithCancel(ctx);
  base::ScopedCancel endReaderOnReturn(endReader);

  download::ItemListResult list =
      download::ItemList(made.ctx, in.networkDownCh, in.authToken, in.downloadListURL, in.groupID,
                         in.dirsTS, in.filesTS);
  std::shared_ptr<network::ReadCloser> body;
  {
    bool bodyOpen = true, errOpen = true;
    base::Error listErr;
    bool cancelled = false;
    while (!body && !listErr && !cancelled && (bodyOpen || errOpen)) {
      base::Select sel;
      if (bodyOpen)
        sel.Recv<std::shared_ptr<network::ReadCloser>>(
            list.body, [&](std::optional<std::shared_ptr<network::ReadCloser>> b) {
              if (b)
                body = *b;
              else
                bodyOpen = false;
            });
      if (errOpen)
        sel.Recv<base::Error>(list.err, [&](std::optional<base::Error> e) {
          if (e)
            listErr = *e ? *e : base::Error::New("download list: no body");
          else
            errOpen = false;
        });
      sel.Recv<std::shared_ptr<File>>(in.networkDownCh, [&](std::optional<std::shared_ptr<File>>) {
        network::SetStringCh(in.statusCh, kConnecting);
      });
      sel.Done(ctx, [&] { cancelled = true; });
      sel.Wait();
    }
    if (cancelled) {
      base::Println("download - parent context cancelled");
      if (body) (void)body->Close();
      return {false, ctx.Err()};
    }
    if (listErr || !body) {
      if (!listErr) listErr = base::Error::New("download list: no answer");
      base::Println("downloader DownloadItemList:", shownRoot, Shown(listErr.Text()));
      return {false, listErr};
    }
  }

  download::RowStream rows = download::SelectFromJSONWithCount(
      readerCtx, body, true, in.downloadOptions.stagingDir, in.listSpoolLimit);
  int64_t handled = 0, total = 0, failed = 0;
  bool rescanRequired = false;
  auto leftUnapplied = [&] {
    if (in.needWholeListFunc) in.needWholeListFunc();
  };
  // A download's failure: logged, and its record left for the next pass.
  auto noteReport = [&](const base::Error& e) {
    leftUnapplied();
    if (download::IsLocalChanged(e)) {
      base::Println("download skipped - the local file is being changed:", Shown(e.Text()));
      rescanRequired = true;
      return;
    }
    base::Println("downloader error:", shownRoot, Shown(e.Text()));
    ++failed;
  };
  std::string lastCheckedDir;
  bool haveLastChecked = false;
  // Folders the service deleted, in list order (parents first).
  std::vector<File> deletedDirs;
  bool countOpen = true, recordsOpen = true, endOpen = true, reportsOpen = true;
  for (;;) {
    enum class What { None, End, Report, Record, Cancelled } what = What::None;
    base::Error got;
    std::optional<File> record;
    base::Select sel;
    if (endOpen)
      sel.Recv<base::Error>(rows.end, [&](std::optional<base::Error> e) {
        if (!e) {
          endOpen = false;
          return;
        }
        what = What::End;
        got = *e;
      });
    if (reportsOpen)
      sel.Recv<base::Error>(made.errCh, [&](std::optional<base::Error> e) {
        if (!e) {
          reportsOpen = false;
          return;
        }
        what = What::Report;
        got = *e;
      });
    if (countOpen)
      sel.Recv<int64_t>(rows.count, [&](std::optional<int64_t> n) {
        if (n)
          total = *n;
        else
          countOpen = false;
      });
    if (recordsOpen)
      sel.Recv<File>(rows.records, [&](std::optional<File> r) {
        if (!r) {
          recordsOpen = false;
          return;
        }
        what = What::Record;
        record = std::move(r);
      });
    sel.Recv<std::shared_ptr<File>>(in.networkDownCh, [&](std::optional<std::shared_ptr<File>>) {
      network::SetStringCh(in.statusCh, kConnecting);
    });
    sel.Done(ctx, [&] { what = What::Cancelled; });
    sel.Wait();

    if (what == What::Cancelled) {
      base::Println("download - parent context cancelled");
      return {false, ctx.Err()};
    }
    if (what == What::End) {
      if (got) {
        base::Println("DownloadItemList error:", shownRoot, Shown(got.Text()));
        return {false, got};
      }
      break;
    }
    // The reader closes its queues without an end value only when it was
    // stopped: the list was not read to its end, so the pass did not happen.
    if (!endOpen) {
      base::Println("download - parent context cancelled");
      return {false, ctx.Err() ? ctx.Err() : base::Canceled()};
    }
    if (what == What::Report) {
      noteReport(got);
      continue;
    }
    if (what != What::Record) continue;

    ++handled;
    network::SetStringCh(in.statusCh, ProgressText(handled, total));
    ItemResult r = own.Contains(record->Path) ? SkipOwn(in, *record)
                                              : updateServerItem(made.ctx, in, *dl, *record);
    // A report taken while the record waited for a free worker: that
    // record was not handed over either.
    if (auto pending = dl->TakePendingReport()) noteReport(*pending);
    if (!r.cannotPlace.empty()) {
      if (!NoRoomFor(in.walkPath, *record).empty())
        NoteNoRoom(in.walkPath, in.skips.get(), in.spaceWaits.get(), *record, r.cannotPlace);
      else
        NoteCannotPlace(in.walkPath, in.skips.get(), *record, r.cannotPlace);
      continue;
    }
    if (r.err && !r.endsPass && OutOfSpace(r.err)) {
      NoteNoRoom(in.walkPath, in.skips.get(), in.spaceWaits.get(), *record, r.err.Text());
      continue;
    }
    if (r.err) {
      base::Println("UpdateServerItem error:", shownRoot, Shown(r.err.Text()));
      if (r.endsPass) return {false, r.err};
      if (auto err = ctx.Err()) return {false, err};
      leftUnapplied();
      ++failed;
      continue;
    }
    if (record->IsDir && record->Deleted) deletedDirs.push_back(*record);
    // A removal changed its folder as much as a placement: the folder is
    // marked for the walk, so that taking over its times hides nothing.
    if (r.isUpdated || r.removed) {
      if (r.removed) placements->Removed(record->GroupID, record->Dir);
      if (!record->Dir.empty() && (!haveLastChecked || record->Dir != lastCheckedDir)) {
        lastCheckedDir = record->Dir;
        haveLastChecked = true;
        const std::string full = base::JoinPath(in.walkPath, record->Path);
        base::Println("rescan item parent dirs:", Shown(full));
        if (auto err = in.setNowDirParentFunc(ctx, record->GroupID, record->Dir)) {
          base::Println("updateServerItem resetParent error:", Shown(full), Shown(err.Text()));
          return {false, err};
        }
      }
      if (r.isUpdated) rescanRequired = true;
    }
  }

  network::SetStringCh(in.statusCh, kWaitStatus);
  base::Println("6 of 6 - Wait for all files to download:", shownRoot);
  (void)dl->CloseAndWait(noteReport);
  if (auto err = ctx.Err()) return {false, err};
  // A deleted folder comes before the deletions of what was in it: once
  // theirs are applied (deepest first), what the folder's own record left
  // is looked at again. A folder gone here has its row confirmed. One that
  // stays for changes below it that the service has not seen (a write
  // concurrent with the deletion) is recorded as deleted on the service, so
  // that the walk sends it again and those changes have their folders there.
  // One that stays for items never synced keeps its row, and the times the
  // removals gave it, below.
  if (in.storeDeletionFunc) {
    for (auto it = deletedDirs.rbegin(); it != deletedDirs.rend(); ++it) {
      const std::string full = base::JoinPath(in.walkPath, it->Path);
      std::set<std::string> kept;
      const bool retried = !AbsentHere(in.walkPath, it->Path);
      if (retried)
        (void)RemoveDeleted(ctx, in, *it, [&kept](const std::string& rel) { kept.insert(rel); });
      const bool gone = AbsentHere(in.walkPath, it->Path);
      // What the second look removed changed the folder (or, when it went,
      // its parent): marked for the walk, and its times taken below.
      const std::string changed = gone ? it->Dir : it->Path;
      if (retried && !changed.empty()) {
        if (auto err = in.setNowDirParentFunc(ctx, it->GroupID, changed))
          base::Println("download - folder not marked for the walk:", Shown(full),
                        Shown(err.Text()));
        placements->Removed(it->GroupID, changed);
      }
      if (gone) {
        if (auto err = in.storeDeletionFunc(ctx, *it))
          base::Println("download - folder deletion not recorded:", Shown(full), Shown(err.Text()));
      } else if (!kept.empty() && in.storeDeletionOfKeptFolderFunc) {
        base::Println("Folder deleted on the service kept for the changes in it - sent again:",
                      Shown(full), Shown(*kept.begin()));
        if (auto err = in.storeDeletionOfKeptFolderFunc(ctx, *it))
          base::Println("download - folder deletion not recorded:", Shown(full), Shown(err.Text()));
      }
    }
  }
  // Whatever records were left: the changes the pass did make are its own,
  // and a folder it removed items from must not go back to the service as
  // the user's change (it would undo that folder's own deletion elsewhere).
  TakeOwnDirTimes(in, *placements);
  if (failed > 0) {
    base::Error err = base::Error::Format("download pass: {} of {} records not applied", failed,
                                          handled);
    base::Println("server start downloader.CloseAndWait error:", shownRoot, err.Text());
    return {false, err};
  }
  return {rescanRequired, {}};
}

}  // namespace mervox::server
