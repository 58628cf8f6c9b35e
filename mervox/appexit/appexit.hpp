// mervox/appexit: the guards that tie the agent's life to the tray app.
//
// The parent watch (PID) ends the agent with status 0 when the process that
// started it is gone. The single-instance hand-over (CloneWithLockFile) makes
// a newly started copy take over from an older one through the file
// "mervox.lock": the newest copy wins. The hand-over is used only on macOS
// before 13; on Linux it is built and tested but never selected.
//
// Waits use the clock of the context passed in; the exits and the process
// queries can be replaced for tests. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/appexit.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace mervox::appexit {

// Whether a process with the id exists. An id below 1 never does (on Linux
// kill(0, 0) would address our own process group); a process that exists but
// may not be signalled counts; a zombie (ended, not yet reaped) does not.
bool ProcessExists(int64_t pid);

struct PIDOptions {
  base::Duration interval = base::seconds(2);
  std::function<bool(int64_t)> exists = ProcessExists;
  std::function<void(int)> exit = [](int status) { base::Exit(status); };
};

// With an id that is set and not 0: prints "Exit when the following process
// id (pid) exits: <id>" and starts the watcher, which checks every interval
// (the first check one interval after the call) and, when the process is gone
// or ctx has ended, calls cancel and ends the process with status 0. Returns
// at once.
void PID(const base::Context& ctx, base::CancelFunc cancel, const int64_t* pid,
         PIDOptions opts = {});

// Whether another process runs an executable of the same base name as ours.
base::Result<bool> CheckIfClone(const base::Context& ctx);
// The same test for a given name: true at the second process of that name.
base::Result<bool> CountsTwoProcessesNamed(const std::string& name);

struct LockOptions {
  base::Duration hold = base::seconds(2);  // how long a new copy holds the file
  base::Duration poll = base::seconds(1);  // how often a running copy looks for it
  std::function<base::Result<bool>(const base::Context&)> checkIfClone = CheckIfClone;
  std::function<void(int)> exit = [](int status) { base::Exit(status); };
};

// The hand-over: not a clone → a stale lock file is removed; a lock file that
// exists now → "start lock exit", status 0; otherwise the file is created,
// held for `hold`, removed, and a watcher ends this copy with "lock exit",
// status 1, as soon as a newer copy creates it. Errors of the clone test and
// of creating the file are returned.
base::Error CloneWithLockFile(const base::Context& ctx, const std::string& lockPath,
                              LockOptions opts = {});

}  // namespace mervox::appexit
