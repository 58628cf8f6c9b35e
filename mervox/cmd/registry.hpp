// mervox/cmd/registry: the watched folders of a running agent.
//
// The registry keeps one record per folder path in the Store's map `m` and
// runs, per folder, a restart loop that starts one engine run after the other
// (copying the run's status texts into the folder's status queue) and a
// status collector that moves each new text into the record and wakes a
// waiting "ping" through the Store's updateCh. It also forwards the machine's
// sleep and wake notices to every folder, names each folder's database file
// and stops folders (Cancel, DeleteDB).
//
// The engine itself is reached through the Handlers entry `newEngine`, the
// notices through `sleepNotifier`. All waits use the Store's clock. Lock
// order: the Store's lock, then a record's lock. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/cmd/watchdir.hpp"

namespace mervox::cmd {

class Store;

inline constexpr base::Duration kRestartWait = base::seconds(2);
inline constexpr base::Duration kCancelWait = base::seconds(2);
// The status collector's pause after each text it takes (real time).
inline constexpr std::chrono::milliseconds kCollectorPause{1};

// "systray-<group id><name-safe path>.db" (version 1, the only one in use).
std::string GetDBName(int64_t groupID, const std::string& path, int version);
// The name-safe form of a path (dots and slashes to dashes, accented letters
// spelled in ASCII, blanks and & _ = + : to dashes, everything else but
// ASCII letters, digits and dashes dropped, runs of dashes made one).
std::string NameSafe(const std::string& path);

// Starts every folder of "conf.yaml" once a login is stored. While the
// service cannot be reached it lists the file's folders with the status
// "Connecting..." (records without an engine) and tries again every 2
// seconds until the service answers. Returns any other error of the wait;
// nothing when ctx ended first.
base::Error AddWatchDirs(Store& s, const base::Context& ctx);

// Registers and starts one folder; nothing happens for an empty path or a
// path the registry already holds. False in those cases.
bool AddNewWatchDir(Store& s, const base::Context& parent, const base::Chan<bool>& sleepWakeCh,
                    const std::string& authToken, int64_t groupID, const std::string& name,
                    const std::string& path);

// The folder's status collector: moves each new text of the folder's status
// queue into the record and offers one wake-up on the Store's updateCh.
void WatchDirStatusCollector(Store& s, base::Context folderCtx, std::shared_ptr<WatchDir> wd);

// Marks the folder stopped, ends its engine and waits 2 seconds holding the
// record's lock.
void Cancel(Store& s, WatchDir& wd);
// Cancel, then (holding the record's lock) waits 2 seconds and removes the
// folder's database with its -wal, -shm and -journal files.
void DeleteDB(Store& s, WatchDir& wd, const std::string& confDir);

}  // namespace mervox::cmd
