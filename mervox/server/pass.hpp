// mervox/server: the download pass, which brings the service's changes to a
// watched folder.
//
// Start asks the service for the records changed since the folder's
// cursors, weighs each against its stored row and the disk, removes, makes
// or queues for download what the service has newer, marks the parents of
// every changed item for a rescan and waits for the downloads. A file it
// placed (its hash checked) and a folder it made are recorded at once as the
// service's confirmed item, with the times they have on disk, and the
// folders they went into, or that it removed items from, keep the times
// these changes gave them, also in a pass that left records unapplied: only
// a change the agent did not make counts as local, and a deletion made a
// moment after a download is recorded like any other. It reaches the table
// only through the callbacks of PassInputs.
//
// A record that cannot be applied (its download fails, its local file is
// being changed, a rule meets an error) does not stop the others: it is
// logged and left, the next pass is given the whole list, and the pass ends
// with an error naming how many records were left once the rest is done
// (records left because their local file changed meanwhile only ask for a
// rescan: that change is sent first).
//
// A record this machine cannot hold (a name longer than the file system
// takes, a path of PATH_MAX bytes or more, a type other than file or folder,
// a negative size, a size above the free space or unlike its content's, a
// name the file system refuses, a user's symbolic link or special file at
// or along its path), and a name the agent never syncs (CheckSkipFile), is
// skipped with one "Skip service item - cannot be placed here:" line:
// nothing on disk is touched, no row is stored and no deletion is recorded
// for it, and the engine's skips keep it asked for in later passes and
// counted in the statistics (files::ServiceSkips). A file for which the
// folder has no room (by its size, or because a write ran out of space) is
// skipped the same way and also kept as waiting for space
// (files::SpaceWaits), which the folder's status names.
//
// Safety: a record whose path is not a clean relative path is refused with
// one "refused service path:" line and skipped; it never fails the pass. Local
// content the service has not seen survives: a file the service deleted is
// removed only while it still has its stored row's hash and size (a folder
// only as far as everything in it does), and a local file that differs from
// its row gets a conflict copy before a download replaces it.
//
// Thread-safety: one pass runs on its caller's task; the pass's helpers
// (list request, list reader, downloader) end when Start returns.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/download/downloader.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/files/server.hpp"
#include "mervox/network/network_down.hpp"

namespace mervox::server {

using fileinfo::File;
using rowsmith::structs::Value;

using SetNowDirParentFunc =
    std::function<base::Error(const base::Context&, int64_t groupID, const std::string& dir)>;
using GetItemWithColumnAndWhereFunc = std::function<base::Result<files::Found>(
    const base::Context&, std::string_view column, const Value& id, std::string_view currentName,
    std::string_view andWhere, const std::vector<Value>& args)>;
using UpdateSameHashServerItemFunc = std::function<base::Error(
    const base::Context&, const std::string& fullPath, const File& row, const File& record)>;
using DeleteAllFunc = std::function<base::Error(const base::Context&)>;
using StoreConfirmedItemFunc =
    std::function<base::Error(const base::Context&, int64_t groupID, const std::string& path,
                              const files::Server::PlaceFunc& place)>;
using TakeDirTimesFunc = std::function<base::Error(const base::Context&, int64_t groupID,
                                                   const std::string& dir, base::Time modTime,
                                                   base::Time changeTime)>;
using StoreDeletionFunc = std::function<base::Error(const base::Context&, const File& record)>;
// Asks that the next pass be given the whole list (records were left unapplied).
using NeedWholeListFunc = std::function<void()>;

struct PassInputs {
  base::Context ctx = base::Context::Background();
  SetNowDirParentFunc setNowDirParentFunc;
  GetItemWithColumnAndWhereFunc getItemWithColumnAndWhereFunc;
  std::string itemCurrentDBName;
  UpdateSameHashServerItemFunc updateSameHashServerItemFunc;
  DeleteAllFunc deleteAllFunc;
  // Records a file the pass placed or a folder it made as the service's
  // confirmed item; none: such items are left to the walk.
  StoreConfirmedItemFunc storeConfirmedItemFunc;
  // Takes a folder's times after the pass's own changes in it onto its row.
  TakeDirTimesFunc takeDirTimesFunc;
  // Records that an item the service deleted is gone here too (its live
  // row becomes the service's confirmed deletion); none: left to the check.
  StoreDeletionFunc storeDeletionFunc;
  // Records the service's deletion of a folder that stays here for changes
  // below it the service has not seen, so that the walk sends the folder
  // again; none: such a folder is left as it is.
  StoreDeletionFunc storeDeletionOfKeptFolderFunc;
  NeedWholeListFunc needWholeListFunc;
  // The records left unplaced; none: not kept.
  std::shared_ptr<files::ServiceSkips> skips;
  // Of those, the ones that wait for free space; none: not kept.
  std::shared_ptr<files::SpaceWaits> spaceWaits;
  network::NetworkDownCh networkDownCh{1};
  std::string downloadFileBaseURL;
  std::string downloadListURL;
  base::Chan<std::string> statusCh{1};
  std::string authToken;
  int64_t groupID = 0;
  std::string walkPath;
  base::Time dirsTS;
  base::Time filesTS;
  download::DownloadOptions downloadOptions;
  // The most bytes of download list taken (download::ListSpoolLimit of the
  // items the statistics announced); 0: no limit.
  int64_t listSpoolLimit = 0;
};

// The table callbacks bound to an engine record.
void BindTable(PassInputs& in, files::Server& s);

struct [[nodiscard]] PassResult {
  bool rescanRequired = false;
  base::Error err;
};

// One download pass.
PassResult Start(const PassInputs& in);

struct [[nodiscard]] ItemResult {
  bool isUpdated = false;
  base::Error err;
  // The error ends the pass (the table was emptied); other item errors are
  // logged and the pass goes on with the next record.
  bool endsPass = false;
  // Why the record cannot be placed on this machine; the pass skips it.
  std::string cannotPlace = {};
  // The item was on disk and the pass removed it (the service deleted it).
  bool removed = false;
};

// Why this machine cannot hold the record below root, "" when it can. Looks
// at the disk without changing it.
std::string CannotBePlaced(const std::string& root, const File& rec);
// The part of it that only waits: the file is larger than the free space
// below root ("" when it fits, or is no file).
std::string NoRoomFor(const std::string& root, const File& rec);

// One record of the list against its stored row.
ItemResult updateServerItem(const base::Context& ctx, const PassInputs& in,
                            download::Client& downloader, const File& serverItem);

// Brings the service's state of one item to the disk.
ItemResult replaceLocalWithServerItem(const base::Context& ctx, const PassInputs& in,
                                      download::Client& downloader, const std::string& fullPath,
                                      bool dbItemExists, const File& dbItem,
                                      const File& serverItem);

// The row of an item the pass put in place: the service's record with the
// times and mode that the item has on disk, confirmed (its local change time
// is the service's time).
File ConfirmedRow(const File& serverItem, const struct stat& placed);

// "5 of 6 - Check for files to download - 1,000 of 2,500 (40%)".
std::string ProgressText(int64_t handled, int64_t total);
// 1234567 as "1,234,567".
std::string Commas(int64_t n);
// The fields in which two records differ, for the log.
std::string DiffText(const File& record, const File& row);

}  // namespace mervox::server
