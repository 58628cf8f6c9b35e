// walk: phases 2 and 3 of a sync cycle, the walk of the watched folder for
// new and changed items and the wait for their uploads.
//
// Start walks the tree (platform/walk: folders before their entries, entries
// in byte order, links never followed but a root that is one) on a walker
// task and hands every entry but the root and the agent's own files
// (confdir/own) to the walk rule, which records it and feeds the upload pool;
// a counter task counts the folders of the whole tree for the progress text.
// A folder that cannot be opened for lack of access is handed to the rule and
// its contents skipped; a root that cannot be opened holds the phase in the
// permissions lock until it can be read (the walk then starts again) or ctx
// ends. Names that are not valid UTF-8 are skipped
// with one escaped line. For every folder the rule stores as new or changed,
// Start marks that folder's parent and ancestors through setNowDirParentFunc.
// When the walk is done Start waits for the pool (phase 3).
//
// Start returns only once its counter and walker tasks have ended; the pool's
// uploads run on under ctx after a quiet end on ErrConnection. Not reentrant
// per folder; different folders may walk at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/network_down.hpp"
#include "mervox/upload/upload.hpp"

namespace mervox::walk {

using fileinfo::File;
using FilePtr = std::shared_ptr<const File>;
// Directory records the rule stored as new or changed; shared, read only.
using DirUpdateCh = base::Chan<FilePtr>;

// What the walk rule decided for one entry.
struct ItemResult {
  bool skipDir = false;  // do not enter this folder
  FilePtr f;             // the entry's disk record, if any
  base::Error err;       // ends the walk (ErrConnection: quietly)
};

// (ctx, statusCh, uploader, dbDirUpdateCh, groupID, fullPath, dirPath, itemPath)
using ItemUpdateFunc = std::function<ItemResult(
    const base::Context& ctx, const base::Chan<std::string>& statusCh, upload::Client& uploader,
    const DirUpdateCh& dbDirUpdateCh, int64_t groupID, const std::string& fullPath,
    const std::string& dirPath, const std::string& itemPath)>;

// Marks a folder and its ancestors as locally changed.
using SetNowDirParentFunc =
    std::function<base::Error(const base::Context& ctx, int64_t groupID, const std::string& dir)>;

struct [[nodiscard]] Result {
  bool isDBUpdated = false;
  base::Error err;
};

Result Start(const base::Context& ctx, const ItemUpdateFunc& itemUpdateFunc,
             const upload::DeleteDBPathFunc& deleteDBPathFunc,
             const SetNowDirParentFunc& setNowDirParentFunc,
             const network::NetworkDownCh& networkDownCh,
             const base::Chan<std::string>& statusCh, const std::string& authToken,
             const std::string& remoteUploadURL, int64_t groupID, const std::string& walkPath);

// "2 of 6 - Scan 1,234 of 5,678 local dirs (21%)"; 0 % while the total is 0.
std::string ProgressText(int64_t dirCount, int64_t totalDirCount);

// "1 of 6 - Check for changes to local dirs and files - 8 of 10 (80%)": the
// stored-row check's progress in phase scanID ("1" or "4").
std::string CheckProgressText(std::string_view scanID, int64_t count, int64_t total);

// 1234567 -> "1,234,567".
std::string Thousands(int64_t n);
// The share n of total in whole per cent, cut toward zero; 0 for a total of 0.
int64_t Percent(int64_t n, int64_t total);

}  // namespace mervox::walk
