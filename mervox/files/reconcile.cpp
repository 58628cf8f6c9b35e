// The per-item rules that turn what is on disk into rows and uploads.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "base/output.hpp"
#include "base/select.hpp"
#include "mervox/files/server.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"

namespace mervox::files {

namespace {

// "drwxr-xr-x": the type letter and the nine permission bits.
std::string ModeText(uint32_t mode) {
  std::string s;
  s += (mode & fileinfo::kModeDir) ? 'd' : (mode & fileinfo::kModeSymlink) ? 'L' : '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

// The fields in which two records of one path differ, for the log.
std::string Difference(const File& was, const File& now) {
  std::vector<std::string> d;
  auto add = [&](const char* name, const std::string& a, const std::string& b) {
    if (a != b) d.push_back(fmt::format("{}: {} -> {}", name, a, b));
  };
  add("IsDir", was.IsDir ? "true" : "false", now.IsDir ? "true" : "false");
  add("Size", std::to_string(was.Size), std::to_string(now.Size));
  add("ModTime", was.ModTime.FormatRFC3339Nano(), now.ModTime.FormatRFC3339Nano());
  add("ChangeTime", was.ChangeTime.FormatRFC3339Nano(), now.ChangeTime.FormatRFC3339Nano());
  add("Mode", ModeText(was.Mode), ModeText(now.Mode));
  add("Deleted", was.Deleted ? "true" : "false", now.Deleted ? "true" : "false");
  std::string out = "{";
  for (size_t i = 0; i < d.size(); ++i) out += (i ? ", " : "") + d[i];
  return out + "}";
}

bool Pending(const File& row) { return row.LocalUpdatedAt.After(row.ServerUpdatedAt); }

void TakeRowIdentity(File& f, const File& row) {
  f.ID = row.ID;
  f.FileID = row.FileID;
  f.Current = row.Current;
  f.GroupID = row.GroupID;
  f.CreatedAt = row.CreatedAt;
}

// True while the item at fullPath is still the one read as f: the same kind,
// size, modification and change time.
bool StillOnDisk(const std::string& fullPath, const File& f) {
  struct stat st {};
  if (::lstat(fullPath.c_str(), &st) != 0) return false;
  if (f.IsDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (!f.IsDir && st.st_size != f.Size) return false;
  if (base::Time::FromTimespec(st.st_mtim) != f.ModTime) return false;
  return f.ChangeTime.IsZero() || base::Time::FromTimespec(st.st_ctim) == f.ChangeTime;
}

// True when the folder dir (relative to root) is no longer there, or a file
// took its place: nothing below it is either. A link there is the user's
// and says nothing about what lies below.
bool FolderGone(const std::string& rootPath, const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::lstat(fileinfo::JoinPath(rootPath, dir).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode);
}

// The new version written changes only the times or mode of a confirmed
// version (its content is that version's): no version of its own.
bool ContentUnchanged(const File& written, const std::optional<File>& before) {
  return before && !written.IsDir && !written.Deleted && !before->IsDir && !before->Deleted &&
         !before->ServerUpdatedAt.IsZero() && !Pending(*before) && written.Hash == before->Hash &&
         written.Size == before->Size;
}

// True when row is the version written (the one whose upload was tried).
bool SameVersion(const File& row, const File& written) {
  return row.LocalUpdatedAt == written.LocalUpdatedAt && row.Hash == written.Hash &&
         row.Size == written.Size && row.ModTime == written.ModTime &&
         row.IsDir == written.IsDir && row.Deleted == written.Deleted;
}

}  // namespace

base::Error Server::restoreBeforeUpload(const base::Context& ctx, const File& written,
                                        const std::optional<File>& before) {
  auto lock = rw(ctx, "updateItemFromMap");
  if (!lock) return lock.error();
  auto now = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(written.Path),
                                             itemCurrentDBName(), "group_id = ?",
                                             {Value(written.GroupID)});
  if (!now) return now.error();
  // Changed again since: that newer version is kept and sent in its turn.
  if (!now->found || !SameVersion(now->item, written)) return {};
  if (before) return updateItemWithDB(ctx, *lock->DB(), *before);
  const std::string del = fmt::format("delete from {} where id = ?", tableName());
  if (auto r = lock->DB()->Exec(ctx, del, {Value(now->item.ID)}); !r) return r.error();
  return {};
}

upload::ItemFailureFunc Server::leaveForNextCycle(const base::Chan<std::string>& statusCh,
                                                  const std::string& fullPath, const File& written,
                                                  std::optional<File> before) const {
  // A copy of the record: the pool's uploads may outlive the rule's caller.
  return [self = *this, statusCh, fullPath, written, before = std::move(before)](
             const base::Context& ctx, const base::Error& err) mutable {
    if (err.Is(upload::ErrConflictTimesOnly()) && ContentUnchanged(written, before)) {
      // The service holds a newer version made on the one this change kept
      // the content of: the change is taken as that version (its times as
      // they are on disk, nothing pending), so that the download puts the
      // service's version in place as over known content, without a copy.
      base::Println("upload conflict over times or mode only - the service's version is taken:",
                    fullPath);
      File settled = written;
      settled.LocalUpdatedAt = before->LocalUpdatedAt;
      if (auto rerr = self.restoreBeforeUpload(ctx, written, settled))
        base::Println("upload conflict - row not restored:", fullPath, rerr.Text());
      self.NeedWholeList();
      return;
    }
    if (err.Is(upload::ErrConflictGivenUp())) {
      // Said once already; the row goes back quietly.
      (void)self.restoreBeforeUpload(ctx, written, before);
      return;
    }
    if (err.Is(upload::ErrConflictLeft()) || err.Is(upload::ErrConflictTimesOnly())) {
      base::Println("upload conflict - left for the next cycle:", fullPath, err.Text());
      if (auto rerr = self.restoreBeforeUpload(ctx, written, before))
        base::Println("upload conflict - row not restored:", fullPath, rerr.Text());
      self.NeedWholeList();
      return;
    }
    base::Println("upload failed - left for the next cycle:", fullPath, err.Text());
    network::SetStringCh(statusCh,
                         fmt::format("upload failed - left for the next cycle: {}", fullPath));
    if (auto rerr = self.restoreBeforeUpload(ctx, written, before))
      base::Println("upload failed - row not restored:", fullPath, rerr.Text());
  };
}

base::Error Server::updateScanDirsItem(const base::Context& ctx,
                                       const base::Chan<std::string>& statusCh,
                                       bool zeroServerUpdatedAt,
                                       const network::NetworkDownCh& networkDownCh,
                                       const std::string& authToken, const std::string& uploadURL,
                                       const std::string& rootPath, const File& dbItem) {
  const std::string fullPath = fileinfo::JoinPath(rootPath, dbItem.Path);
  if (dbItem.Path.empty())
    return base::Error::Format("error - empty path: {} {} {}", fullPath, rootPath, dbItem.Path);
  const ProcessItemFunc upload = upload::Item;
  const upload::DeleteDBPathFunc deleteDBPath = [this](const base::Context& c,
                                                       const std::string& p) {
    return deletePath(c, p);
  };

  // An item whose folder is gone is gone too, at once: the look for an item
  // in the middle of a rename waits about a second before it counts an item
  // as missing, which a removed folder would cost once for every row in it.
  fileinfo::NewResult n;
  if (!FolderGone(rootPath, dbItem.Dir))
    n = fileinfo::New(ctx, fullPath, dbItem.Dir, &dbItem, true, settled.get());
  if (n.err) {
    if (fileinfo::IsTypeError(n.err)) {
      // A stored item replaced by a link or a pipe: such items are never
      // synced, and recording a deletion for them would remove the
      // service's copy. The row stays as it is.
      base::Println("Skip item - type is not a file or dir:", fullPath);
      return {};
    }
    network::PermissionsCheckLock(ctx, statusCh, fullPath, n.err);
    return n.err;
  }
  if (n.notReady) {
    // Still being written: looked at again in the next cycle.
    base::Println("local item not ready - next cycle:", fullPath);
    return {};
  }
  if (!n.ok || !n.file) {
    if (auto err = deleteCurrentLocalItem(ctx, upload, networkDownCh, authToken, uploadURL,
                                          rootPath, dbItem))
      return err.Wrap(fmt::format("updateLocalItem localItemExists error: {}", err.Text()));
    return {};
  }

  File f = std::move(*n.file);
  TakeRowIdentity(f, dbItem);
  if (f.Equal(dbItem, false)) {
    if (zeroServerUpdatedAt || !Pending(dbItem)) return {};
  } else {
    base::Println("local item changed:", fullPath, Difference(dbItem, f));
  }

  if (f.IsDir) {
    base::Println("subdir dir entry updated:", fullPath);
    if (auto err = setNowDirParentsLocalUpdatedAt(ctx, f.GroupID, f.Dir))
      return err.Wrap(
          fmt::format("updateLocalItem resetLocalDirParentsLocalUpdatedAt error: {}", err.Text()));
  }
  if (f.IsDir && dbItem.IsDir) return updateSameHashScanDirsItem(ctx, fullPath, dbItem, f);

  if (!f.IsDir && dbItem.IsDir) {
    base::Println("local dir has been replaced by a file:", fullPath);
    if (auto err = deleteCurrentLocalItem(ctx, upload, networkDownCh, authToken, uploadURL,
                                          rootPath, dbItem))
      return err.Wrap(fmt::format("updateLocalItem deleteLocalDir error: {}", err.Text()));
    if (auto err = f.AddHash(fullPath)) {
      network::PermissionsCheckLock(ctx, statusCh, fullPath, err);
      return err.Wrap(fmt::format("updateLocalItem addHash error: {}", err.Text()));
    }
    f.LocalUpdatedAt = ctx.clock().Now();
    if (auto err = updateItem(ctx, f))
      return err.Wrap(fmt::format("updateLocalItem updateItem error: {}", err.Text()));
    if (auto err = upload::Item(ctx, deleteDBPath, networkDownCh, authToken, uploadURL, fullPath, f))
      return err.Wrap(fmt::format("updateLocalItem uploadFileEntry error: {}", err.Text()));
    return {};
  }

  if (!f.IsDir) {
    if (auto err = f.AddHash(fullPath)) {
      network::PermissionsCheckLock(ctx, statusCh, fullPath, err);
      return err.Wrap(fmt::format("updateLocalItem addHash error: {}", err.Text()));
    }
  }
  if (!f.Dir.empty()) {
    if (auto err = selectCheckIfParentExists(ctx, f))
      return err.Wrap(fmt::format("updateLocalItem updateLocalCheckParent error: {}", err.Text()));
  }
  // The new version keeps the service time of the version it was made on:
  // the upload carries it, and the service takes the change over that
  // version only. Without it a version of another device that this one was
  // told of but never got (its download failed, or the user edited the file
  // meanwhile) would be overwritten without a copy.
  // A row whose time a reset took has it kept beside it.
  f.ServerUpdatedAt = dbItem.ServerUpdatedAt;
  if (auto err = takeBaseVersion(ctx, f))
    return err.Wrap(fmt::format("updateLocalItem baseVersion error: {}", err.Text()));
  f.LocalUpdatedAt = ctx.clock().Now();
  // A file that became a folder: the row keeps no modification time, so
  // that the next check finds the folder changed and the walk enters it;
  // the files it holds have no rows, and nothing but a walk finds them.
  File stored = f;
  if (f.IsDir && !dbItem.IsDir) {
    stored.ModTime = base::Time();
    NeedWalkAgain();
  }
  if (auto err = updateItem(ctx, stored))
    return err.Wrap(fmt::format("updateLocalItem updateItem error: {}", err.Text()));
  const upload::ItemOptions options{.contentUnchanged = ContentUnchanged(f, dbItem)};
  if (auto err = upload::ItemWith(ctx, deleteDBPath, networkDownCh, authToken, uploadURL, fullPath,
                                  f, options)) {
    // Refused for this item alone: the row goes back to its stored version,
    // so the next cycle finds the change again, and the check goes on.
    if (upload::IsItemFailure(err)) {
      leaveForNextCycle(statusCh, fullPath, stored, dbItem)(ctx, err);
      return {};
    }
    return err.Wrap(fmt::format("updateLocalItem uploadFileEntry error: {}", err.Text()));
  }
  return {};
}

base::Error Server::updateSameHashScanDirsItem(const base::Context& ctx,
                                               const std::string& fullPath, const File& dbItem,
                                               const File& f) {
  if (f.Path.empty())
    return base::Error::Format("error - empty path: {} {} {}", fullPath, dbItem.Path, f.Path);
  if (f.Mode == dbItem.Mode) return {};
  base::Println("updateSameHashScanDirsItem - update dbItem to new mode:", fullPath,
                ModeText(dbItem.Mode), ModeText(f.Mode));
  File row = dbItem;
  row.Mode = f.Mode;
  row.ChangeTime = f.ChangeTime;
  row.ModTime = f.ModTime;
  row.LocalUpdatedAt = ctx.clock().Now();
  if (auto err = setNowDirParentsLocalUpdatedAt(ctx, row.GroupID, row.Dir)) return err;
  return updateItem(ctx, row);
}

walk::ItemResult Server::updateWalkItem(const base::Context& parentCtx,
                                        const base::Chan<std::string>& statusCh,
                                        upload::Client& uploader,
                                        const walk::DirUpdateCh& dbDirUpdateCh, int64_t groupID,
                                        const std::string& fullPath, const std::string& dirPath,
                                        const std::string& itemPath) {
  // Named variables, not a structured binding: the lambdas below capture the
  // context, and clang 14 cannot capture a structured binding.
  auto scoped = base::WithCancel(parentCtx);
  base::Context ctx = scoped.first;
  base::ScopedCancel done(scoped.second);
  walk::ItemResult out;
  if (itemPath.empty()) {
    out.err = base::Error::Format("error - empty path: {} {} {}", fullPath, dirPath, itemPath);
    return out;
  }

  // The row is read, the item settled and hashed without the table's lock:
  // the stability check of a big file alone can outlast the lock's time-out,
  // and a holder whose lock was taken back may write nothing. The exclusive
  // lock "WalkItemUpdate" is taken for the write only, after checking that
  // neither the row nor the item changed meanwhile.
  auto row = getItemWithColumnAndWhere(ctx, "path", Value(itemPath), itemCurrentDBName(),
                                       "group_id = ?", {Value(groupID)});
  if (!row) {
    out.err = row.error();
    return out;
  }
  const File* dbFile = row->found ? &row->item : nullptr;

  // An item that is not settled, or that changed while it was read, is left
  // for a later look: its folder is marked as locally changed, so the next
  // walk enters it again (the root's entries are always looked at). A folder
  // left so is not entered now.
  auto leaveForLater = [&](bool isDir) {
    if (!dirPath.empty()) {
      File mark;
      mark.GroupID = groupID;
      mark.Dir = dirPath;
      (void)base::SendCtx(ctx, dbDirUpdateCh, walk::FilePtr(std::make_shared<const File>(mark)));
    }
    out.skipDir = isDir;
  };
  // Runs write under the exclusive lock when the path's current row is still
  // the one read above and the item on disk still the one read as disk.
  // False: nothing was written.
  auto writeIfUnchanged = [&](const File& disk,
                              const std::function<base::Error(Conn&)>& write) -> base::Result<bool> {
    auto lock = DB->RWGetDB(0, ctx, "WalkItemUpdate", DB->DefaultTimeout());
    if (!lock) return lock.error();
    auto now = getItemFromDBWithColumnAndWhere(ctx, *lock->DB(), "path", Value(itemPath),
                                               itemCurrentDBName(), "group_id = ?",
                                               {Value(groupID)});
    if (!now) return now.error();
    const bool sameRow =
        now->found == (dbFile != nullptr) && (!now->found || now->item.ID == dbFile->ID);
    if (!sameRow || !StillOnDisk(fullPath, disk)) {
      base::Println("updateWalkItem - item changed while it was checked, next cycle:", fullPath);
      return false;
    }
    if (auto err = write(*lock->DB())) return err;
    return true;
  };
  // Hands a stored record on: to the pool, and for a folder to the walk,
  // which marks its ancestors. No lock is held: the hand-over waits for a
  // free worker.
  auto handOver = [&](File f) {
    auto shared = std::make_shared<const File>(std::move(f));
    // A refused hand-over leaves the row's local change pending. An upload
    // the service refuses for this item alone puts the row back as it was
    // and leaves the item for the next cycle; the walk goes on.
    std::optional<File> before;
    if (dbFile) before = *dbFile;
    // An item found as the version the service confirmed before the rows
    // were reset has nothing to send.
    if (Pending(*shared)) {
      const upload::ItemOptions options{.contentUnchanged = ContentUnchanged(*shared, before)};
      (void)uploader.AddFile(fullPath, shared,
                             leaveForNextCycle(statusCh, fullPath, *shared, std::move(before)),
                             options);
    }
    if (shared->IsDir) (void)base::SendCtx(ctx, dbDirUpdateCh, walk::FilePtr(shared));
    out.f = shared;
  };
  // Stores f as the path's new version (insert: its first) and hands it on.
  auto store = [&](File f, bool insert) {
    auto written = writeIfUnchanged(f, [&](Conn& db) {
      return insert ? insertItemWithDB(ctx, db, f) : updateItemWithDB(ctx, db, f);
    });
    if (!written) {
      out.err = written.error();
      return;
    }
    if (!*written) {
      leaveForLater(f.IsDir);
      return;
    }
    handOver(std::move(f));
  };

  if (fileinfo::CheckSkipFile(fullPath)) {
    if (dbFile) base::Println("error: updateWalkItem - permissions error:", fullPath);
    return out;
  }

  fileinfo::NewResult n = fileinfo::New(ctx, fullPath, dirPath, dbFile, true, settled.get());
  if (n.err) {
    if (fileinfo::IsTypeError(n.err)) {
      base::Println("Skip item - type is not a file or dir:", fullPath);
      return out;
    }
    network::PermissionsCheckLock(ctx, statusCh, fullPath, n.err);
    base::Println("updateWalkItem get file info error:", n.err.Text());
    out.err = n.err;
    return out;
  }
  if (n.notReady) {
    // Still being written: found again once it has settled.
    base::Println("updateWalkItem - item not ready, next cycle:", fullPath);
    leaveForLater(false);
    return out;
  }
  if (!n.ok || !n.file) {
    base::Println(dbFile ? "updateWalkItem - these is an existing dbFile but cannot get local file "
                           "info:"
                         : "updateWalkItem - no existing dbFile and cannot get local file info:",
                  fullPath);
    out.err = network::ErrConnection();
    return out;
  }

  File f = std::move(*n.file);
  f.GroupID = groupID;
  f.Current = true;

  if (!dbFile) {
    if (!f.IsDir) {
      if (auto err = f.AddHash(fullPath)) {
        network::PermissionsCheckLock(ctx, statusCh, fullPath, err);
        out.err = err;
        return out;
      }
    }
    f.LocalUpdatedAt = ctx.clock().Now();
    // No row, but a version kept from before the rows were reset: the item
    // is that version when it holds its content (its row is confirmed
    // again), else a change made on it.
    auto kept = baseVersion(ctx, groupID, itemPath);
    if (!kept) {
      out.err = kept.error();
      return out;
    }
    if (*kept) {
      f.ServerUpdatedAt = (*kept)->ServerUpdatedAt;
      if (!(*kept)->Deleted && (*kept)->IsDir == f.IsDir && (*kept)->Hash == f.Hash)
        f.LocalUpdatedAt = f.ServerUpdatedAt;
    }
    store(std::move(f), true);
    return out;
  }

  if (f.Equal(*dbFile, false)) {
    out.f = std::make_shared<const File>(f);
    if (Pending(*dbFile)) {
      if (f.IsDir && !dbFile->ServerUpdatedAt.IsZero()) {
        base::Println("walk - change dir item entry LocalUpdatedAt to ServerUpdateAt:",
                      fullPath);
        File cleared = *dbFile;
        cleared.LocalUpdatedAt = cleared.ServerUpdatedAt;
        // Not cleared when the folder changed meanwhile: the walk enters it
        // now in any case, and the next walk does again.
        auto written = writeIfUnchanged(f, [&](Conn& db) {
          return updateItemWithDB(ctx, db, cleared);
        });
        if (!written) out.err = written.error();
      }
      return out;
    }
    out.skipDir = f.IsDir;
    return out;
  }

  if (!f.IsDir) {
    if (auto err = f.AddHash(fullPath)) {
      network::PermissionsCheckLock(ctx, statusCh, fullPath, err);
      out.err = err;
      return out;
    }
  }
  if (!dbFile->ServerUpdatedAt.IsZero()) f.ServerUpdatedAt = dbFile->ServerUpdatedAt;
  if (auto err = takeBaseVersion(ctx, f)) {
    out.err = err;
    return out;
  }
  TakeRowIdentity(f, *dbFile);
  f.LocalUpdatedAt = ctx.clock().Now();
  store(std::move(f), false);
  return out;
}

}  // namespace mervox::files
