// files: the engine record of one folder's sync run and its table "files".
//
// Server holds the folder's lock store (DB, database id 0) and the table's
// description (DBStruct: record File, table "files", index field "ID"). Every
// operation on the table is one of its methods: the schema and the versioned
// writes (table.cpp) and the queries (queries.cpp). The rows of one path are
// its versions: exactly one current row per path and group, all with the same
// file_id, older ones kept as history until deleteAllNotCurrent. Operations
// take a named lock request of the store and release it on every way out;
// those whose name ends in "WithDB" run on a handle the caller already holds.
// The two transactional writes begin with BEGIN IMMEDIATE on the holding's own
// connection, which refuses to begin or commit once the holding has been taken
// back, so a version key is never handed out twice. A Server may be used from
// any number of threads; the store serialises them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/fileinfo/stability.hpp"
#include "mervox/fileinfo/stats.hpp"
#include "mervox/files/mounts.hpp"
#include "mervox/files/safe_points.hpp"
#include "mervox/files/space_waits.hpp"
#include "mervox/network/network_down.hpp"
#include "mervox/upload/upload.hpp"
#include "mervox/walk/walk.hpp"
#include "rowsmith/dblocker/dblocker.hpp"
#include "rowsmith/dbstruct/dbstruct.hpp"
#include "rowsmith/selectbuilder/selectbuilder.hpp"
#include "rowsmith/sqldb/sqldb.hpp"

namespace mervox::files {

class RowHandOver;

using fileinfo::File;
using rowsmith::selectbuilder::Builder;
using rowsmith::sqldb::Conn;
using rowsmith::sqldb::Queryer;
using rowsmith::structs::Value;

// Removes every version of one path (the upload client's deleteDBPathFunc).
using DeleteDBPathFunc = upload::DeleteDBPathFunc;
// Sends one item to the service (the upload client's Item).
using ProcessItemFunc = std::function<base::Error(
    const base::Context& ctx, const DeleteDBPathFunc& deleteDBPathFunc,
    const network::NetworkDownCh& networkDownCh, const std::string& authToken, const std::string& url,
    const std::string& fullPath, const File& record)>;

// A single-row read.
struct Found {
  bool found = false;
  File item;
};

struct Timestamps {
  base::Time dirsTS;
  base::Time filesTS;
};

// The live service records that the download pass left unplaced because
// this machine cannot hold them (a name or path too long for the file
// system, a type it cannot hold, ...), by path; a path's newer record
// replaces its older one. They have no row, so the engine keeps them here:
// the download-list cursors stay below them, so that every pass is given
// them again (to try once more), and the local statistics count them as the
// service does, so that they never look like a mismatch. Kept with the
// folder's database (Server::keepSkips), so that a new engine run starts
// with them: the list would not give them to it again. Any thread.
class ServiceSkips {
 public:
  // Writes one change to where the set is kept: the record now skipped at
  // path, or none when the path is no longer skipped.
  using KeepFunc = std::function<void(const std::string& path, const File* record)>;
  // Starts from the records an earlier run kept; each later change is handed
  // to keep (outside the set's lock, one change at a time).
  void Restore(std::vector<File> kept, KeepFunc keep);
  void Skip(const File& record);
  // The path was applied, or the service has no live item there any more.
  void Clear(const std::string& path);
  std::vector<File> All() const;
  // A record whose downloaded content did not match its hash: remembered
  // until the service's record of the path changes (or Clear), so that the
  // same content is not fetched and checked again at every pass.
  void NoteMismatch(const File& record);
  bool KnownMismatch(const File& record) const;

 private:
  std::mutex writeMu_;  // orders the changes handed to keep_
  mutable std::mutex mu_;
  std::map<std::string, File> byPath_;
  std::map<std::string, File> mismatches_;
  KeepFunc keep_;
};

// The service version a path had in its current row when the rows were
// reset (the table "base_versions"): the version its local changes are made
// on until the service confirms the row again.
struct BaseVersion {
  int64_t GroupID = 0;
  std::string Path;
  base::Time ServerUpdatedAt;
  std::string Hash;
  bool IsDir = false;
  bool Deleted = false;
};

// The statements that make the tables kept beside "files" (when missing).
std::vector<std::string> KeptTableStatements();

struct Server {
  std::shared_ptr<rowsmith::dblocker::Store> DB;
  rowsmith::dbstruct::Struct DBStruct;
  // The drives mounted in the folder, and the mount that holds it, as this
  // and earlier runs have seen them (kept in the table "mounts").
  std::shared_ptr<MountWatch> mounts = std::make_shared<MountWatch>();
  // What the download pass could not place here; serverTimestamps and
  // SelectGroupStats take it into account.
  std::shared_ptr<ServiceSkips> skips = std::make_shared<ServiceSkips>();
  // The items (folders included) the service's statistics announced at the
  // start of the latest cycle; -1 before the first. The download pass takes
  // a list only of a size in proportion to it.
  std::shared_ptr<std::atomic<int64_t>> announcedItems = std::make_shared<std::atomic<int64_t>>(-1);
  // When this engine run began (the system's time, as the database stamps
  // its rows): a row stored earlier that the service never confirmed was
  // left by an earlier run. Zero: no row counts as left so.
  base::Time runStartedAt;
  // Of those, the files that only wait for free space; the idle loop shows
  // them and looks for room.
  std::shared_ptr<SpaceWaits> spaceWaits = std::make_shared<SpaceWaits>();
  // The files the current cycle's stability checks let through after
  // reading their sizes (phase 1 to phase 4): a later check of the cycle
  // does not wait on them again while they are unchanged.
  std::shared_ptr<fileinfo::SettledFiles> settled = std::make_shared<fileinfo::SettledFiles>();
  // Where the process may be ended (the engine run's; none outside one): the
  // phases that wait in a hold are at a safe point meanwhile.
  std::shared_ptr<SafePoints> safePoints;
  // The folder the stored-row check spools rows in (the folder's staging
  // folder, wholly the agent's); empty: the temporary folder.
  std::string spoolDir;

  // The download-list cursors come from the newest service times of the
  // rows. Once a path's rows were dropped (a conflict), or a download pass
  // left records it was given unapplied, those cursors could pass over the
  // records the folder still needs: the next pass then asks for the whole
  // list. Shared by copies of the record; any thread.
  void NeedWholeList() const { wholeList_->store(true); }
  bool TakeWholeListNeeded() const { return wholeList_->exchange(false); }
  // A file became a folder after this cycle's walk: what the folder holds
  // has no rows yet, and only a walk finds it. The cycle runs again.
  void NeedWalkAgain() const { walkAgain_->store(true); }
  bool TakeWalkAgainNeeded() const { return walkAgain_->exchange(false); }

  // The current-row marker's column ("current"); empty when the record has none.
  std::string itemCurrentDBName() const;
  // The version-key column named by the marker ("file_id"), else the index
  // field's column.
  std::string itemIndexDBName() const;

  // Schema.
  base::Error createTable(const base::Context& ctx);
  base::Error addIndexes(const base::Context& ctx);

  // Versioned writes.
  base::Error insertItemWithDB(const base::Context& ctx, Conn& db, const File& item);
  base::Error updateItem(const base::Context& ctx, const File& item);
  base::Error updateItemWithDB(const base::Context& ctx, Conn& db, const File& item);
  base::Error deleteAll(const base::Context& ctx);
  base::Error deleteAllWithDB(const base::Context& ctx, Conn& db);
  base::Error deleteAllNotCurrent(const base::Context& ctx);
  base::Error deletePath(const base::Context& ctx, const std::string& path);
  base::Error deleteCurrentLocalItem(const base::Context& ctx,
                                     const ProcessItemFunc& processItemFunc,
                                     const network::NetworkDownCh& networkDownCh,
                                     const std::string& authToken, const std::string& uploadURL,
                                     const std::string& rootPath, const File& dbItem);
  base::Error deleteCurrentLocalDir(const base::Context& ctx,
                                    const ProcessItemFunc& processItemFunc,
                                    const network::NetworkDownCh& networkDownCh,
                                    const std::string& authToken, const std::string& uploadURL,
                                    const std::string& rootPath, const std::string& path);
  base::Error setAllNowLocalAndNilServerUpdatedAt(const base::Context& ctx);

  // The resets take the rows' service times (setAllNowLocalAndNilServerUpdatedAt,
  // deleteAll); each first keeps the time of every current row in
  // "base_versions" (kept.cpp). A change recorded for a row that lost its
  // time, or an item the walk finds without a row, then carries the kept
  // time: the service tells by it whether the change was made on the version
  // it holds. A kept time goes once the path's current row holds it or a
  // later one again (at the start of a cycle).
  base::Error rememberBaseVersionsWithDB(const base::Context& ctx, Queryer& db);
  base::Error dropConfirmedBaseVersionsWithDB(const base::Context& ctx, Queryer& db);
  base::Result<std::optional<BaseVersion>> baseVersion(const base::Context& ctx, int64_t groupID,
                                                       const std::string& path);
  // Sets item's service time to the kept one when it has none.
  base::Error takeBaseVersion(const base::Context& ctx, File& item);
  // Current, not deleted rows stored before this run that the service never
  // confirmed and that no reset took a time from: items whose upload did not
  // go through before the earlier run ended (a kill between the row and the
  // service's answer), parents before what is in them.
  base::Result<std::vector<File>> selectUnconfirmedNotReset(const base::Context& ctx);
  // Sends each such row again while the disk still holds it as stored
  // (phase 1, before the rows are checked).
  base::Error resendUnconfirmed(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                                const network::NetworkDownCh& networkDownCh,
                                const std::string& authToken, const std::string& uploadURL,
                                const std::string& absPath);
  // Current rows of local deletions that the service has not confirmed,
  // deepest paths first (what is in a folder before the folder).
  base::Result<std::vector<File>> selectUnconfirmedDeletions(const base::Context& ctx);
  // Sends each such deletion again while its path is still absent (phase 1
  // of every cycle): a deletion whose upload failed or was cut off is
  // otherwise never sent again, as the check below looks at live rows only.
  base::Error resendDeletions(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                              const network::NetworkDownCh& networkDownCh,
                              const std::string& authToken, const std::string& uploadURL,
                              const std::string& absPath);
  // Reads the skipped service records kept by earlier runs into skips and
  // keeps every later change of them (the table "service_skips").
  base::Error keepSkips(const base::Context& ctx);
  base::Error setNowDirParentsLocalUpdatedAt(const base::Context& ctx, int64_t groupID,
                                             const std::string& dirPath);
  // Takes the service's times, mode and deletion onto a stored row whose
  // content the service has too (same_hash.cpp); a new mode is also given
  // to the file (never set-user-id or set-group-id bits).
  base::Error updateSameHashServerItem(const base::Context& ctx, const std::string& fullPath,
                                       const File& dbItem, const File& f);
  // Puts an item of the download pass in place (place) and records the
  // record place gives as the path's current row, in one step under the
  // table's lock (placed.cpp): a new path gets a new FileID, a known one
  // keeps its identity. Nothing is recorded when place fails.
  using PlaceFunc = std::function<base::Result<File>()>;
  base::Error storeConfirmedItem(const base::Context& ctx, int64_t groupID,
                                 const std::string& path, const PlaceFunc& place);
  // Records the service's deletion record as the path's current row, when
  // the path has a live one (the download pass found the item gone, or
  // removed it): a deleted version confirmed at the record's service time.
  base::Error storeConfirmedDeletion(const base::Context& ctx, const File& record);
  // Records the service's deletion of a folder that stays here because it
  // holds changes the service has not seen (live rows stay below it): the
  // walk then finds the folder as an item the service lacks and sends it
  // again, so those changes have their folders on the service.
  base::Error storeDeletionOfKeptFolder(const base::Context& ctx, const File& record);
  // Takes a folder's times as they are on disk after the download pass's
  // own changes in it onto its current row, when the row is marked as
  // locally changed (so the walk still enters it); otherwise nothing.
  base::Error takeDirTimes(const base::Context& ctx, int64_t groupID, const std::string& dir,
                           base::Time modTime, base::Time changeTime);

  // Queries.
  base::Result<Found> getItemWithColumnAndWhere(const base::Context& ctx,
                                                std::string_view columnName, const Value& id,
                                                std::string_view currentName,
                                                std::string_view andWhereString,
                                                const std::vector<Value>& args);
  base::Result<Found> getItemWithColumn(const base::Context& ctx, std::string_view columnName,
                                        const Value& id, std::string_view currentName);
  base::Result<Found> getItemFromDBWithColumnAndWhere(const base::Context& ctx, Queryer& db,
                                                      std::string_view columnName, const Value& id,
                                                      std::string_view currentName,
                                                      std::string_view andWhereString,
                                                      const std::vector<Value>& args);
  base::Result<std::vector<File>> selectItems(const base::Context& ctx, const Builder& sb,
                                              std::string_view selectString);
  base::Result<std::vector<File>> selectItemsWithDB(const base::Context& ctx, Queryer& db,
                                                    const Builder& sb,
                                                    std::string_view selectString);
  base::Result<int64_t> selectItemsCount(const base::Context& ctx, const Builder& sb);
  base::Result<int64_t> selectCurrentItemsCount(const base::Context& ctx);
  base::Result<bool> selectAnyZeroServerUpdatedAt(const base::Context& ctx);
  base::Result<rowsmith::sqldb::Rows> selectCurrentDirsAtPathWithDB(const base::Context& ctx,
                                                                    Queryer& db,
                                                                    const std::string& dirPath);
  base::Error selectCheckIfParentExists(const base::Context& ctx, const File& localItem);
  base::Result<fileinfo::Stats> SelectGroupStats(const base::Context& ctx);
  base::Result<Timestamps> serverTimestamps(const base::Context& ctx);
  Builder timestampSB() const;

  // The mounts of the folder (mounts_table.cpp): the first watched place
  // that is not available (mounts.hpp), "" when all are. The remembered
  // mount points are read from and written to the table "mounts", which is
  // made when missing.
  base::Result<std::string> mountUnavailable(const base::Context& ctx, const std::string& absRoot);
  base::Result<std::vector<MountMark>> loadMounts(const base::Context& ctx);
  base::Error storeMounts(const base::Context& ctx, const std::vector<MountMark>& marks);
  // Whether a current, not deleted row lies strictly below the path ("":
  // anywhere).
  base::Result<bool> liveRowsBelow(const base::Context& ctx, const std::string& rel);

  // Local changes (scan.cpp, reconcile.cpp). Phases 1 and 4: every current
  // row that is not deleted, folder by folder, against the disk. A watched
  // folder found empty while live rows exist, or a drive mounted in it (or
  // holding it) that is no longer mounted, also one seen in an earlier run,
  // holds the phase instead of recording deletions, until the folder holds
  // entries or the drive is back.
  base::Error scanDirs(const base::Context& ctx, bool isFirstWalkNotDone, const std::string& scanID,
                       int64_t totalFileCount, const network::NetworkDownCh& networkDownCh,
                       const base::Chan<std::string>& statusCh, const std::string& authToken,
                       const std::string& remoteUploadURL, const std::string& walkPath);
  base::Error startLocalDBCrawler(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                                  bool zeroServerUpdatedAt,
                                  const network::NetworkDownCh& networkDownCh,
                                  RowHandOver& updateFileCh, const std::string& authToken,
                                  const std::string& uploadURL, const std::string& absPath,
                                  const std::string& dirPath);
  // The stored-row rule: one row against the disk; uploads synchronously.
  base::Error updateScanDirsItem(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                                 bool zeroServerUpdatedAt,
                                 const network::NetworkDownCh& networkDownCh,
                                 const std::string& authToken, const std::string& uploadURL,
                                 const std::string& rootPath, const File& dbItem);
  // A folder against its folder row: only a change of mode is taken over.
  base::Error updateSameHashScanDirsItem(const base::Context& ctx, const std::string& fullPath,
                                         const File& dbItem, const File& f);
  // The walk rule: one entry met on disk against its row. The row is read,
  // the item settled and hashed without a lock; the exclusive lock
  // "WalkItemUpdate" is held only for the write, which is made only while
  // the row and the item are still the ones read (else the item is left
  // for the next walk).
  walk::ItemResult updateWalkItem(const base::Context& parentCtx,
                                  const base::Chan<std::string>& statusCh,
                                  upload::Client& uploader, const walk::DirUpdateCh& dbDirUpdateCh,
                                  int64_t groupID, const std::string& fullPath,
                                  const std::string& dirPath, const std::string& itemPath);

  // After an upload the service refused for the item alone: puts the path's
  // version from before the attempt back as its current row (before: none,
  // for a new item, whose row is removed), so the next cycle finds the
  // change again. Nothing is done when the current row is no longer the one
  // written.
  base::Error restoreBeforeUpload(const base::Context& ctx, const File& written,
                                  const std::optional<File>& before);
  // The pool's handler of such a failure: prints "upload failed - left for
  // the next cycle:" with the path and the error, shows it as the status and
  // restores the row.
  upload::ItemFailureFunc leaveForNextCycle(const base::Chan<std::string>& statusCh,
                                            const std::string& fullPath, const File& written,
                                            std::optional<File> before) const;

  // The statement dialect of the store's driver ("mock" is SQLite in memory).
  std::string dialect() const;
  const std::string& tableName() const { return DBStruct.Name; }
  // The release function ends the holding on every way out.
  base::Result<rowsmith::dblocker::Lock> rw(const base::Context& ctx, std::string_view tag);
  base::Result<rowsmith::dblocker::Lock> read(const base::Context& ctx, std::string_view tag);

 private:
  std::shared_ptr<std::atomic<bool>> wholeList_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> walkAgain_ = std::make_shared<std::atomic<bool>>(false);
};

// "-rw-r--r--": a dash and the nine permission letters of the low 9 bits.
std::string PermText(uint32_t mode);

// The table description of the engine: an empty File, "files", "ID".
rowsmith::dbstruct::Struct FilesStruct();

}  // namespace mervox::files
