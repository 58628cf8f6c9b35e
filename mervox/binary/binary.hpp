// mervox/binary: replaces the agent's own executable when the service
// publishes another one for this platform and channel.
//
// Update compares the content hash the service publishes under the metadata
// key ("linux-amd64", "linux-arm64", "beta-" before them on the beta
// channel) with the hash of the running executable (/proc/self/exe). When
// they differ it downloads "<base>/mervox-<platform>" (https, or http only
// for a loopback host) into a new file beside the executable (O_EXCL, 0755),
// hashes that very descriptor and renames it over the executable only when
// the hash is the published one; then the process ends with status 1, so
// that the app starts the new executable. Nothing else is ever moved, so a
// failure leaves the old executable as it was; the new file never outlives
// the call.
//
// When the file at the executable's path is no longer the running program
// (/proc/self/exe reads "PATH (deleted)": the app's updater or a package
// upgrade put a new file there), Update says so once and marks the agent for
// a restart (ReplacedOnDisk): the engine ends the process with status 1 once
// its cycle is over, and the app starts the new file. A running executable
// that cannot be found or hashed is said once per run too; none of these
// ends a cycle, which only the service's answer may do.
//
// No published entry for our key means "no update published", and an
// executable we cannot replace (its folder or itself not writable, as with a
// package manager's install) means "self-update not possible": one line per
// engine run each, no download, no error.
//
// A published hash is tried at most once per run (UpdateAttempts), within
// UpdateOptions::timeout; a failed attempt is said once and the cycle goes
// on syncing.
//
// Thread-safety: one Update at a time per process (the engine's cycle).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/stats.hpp"

namespace mervox::binary {

inline constexpr base::Duration kUpdateTimeout = base::seconds(600);
inline constexpr int64_t kStallLimit = 120;
// The largest executable taken.
inline constexpr int64_t kMaxExecutableBytes = int64_t{1} << 30;

// "amd64" or "arm64" (aarch64 counts as arm64); the machine's name otherwise.
std::string Processor();
// "linux-" and the processor.
std::string Platform();
// The platform, after "beta-" on the beta channel.
std::string MetadataKey(bool runBeta);

// What one engine run has said already, so each notice comes once per run.
struct RunNotices {
  std::mutex mu;
  bool noUpdateSaid = false;
  bool notPossibleSaid = false;
  bool noOwnHashSaid = false;
};

// The published hashes this process has tried to install (shared by the
// engines of all folders): each is tried once per run, so that one that
// never installs (its download fails its check, stalls, trickles, is
// redirected) costs one bounded attempt and one line, not every cycle.
struct UpdateAttempts {
  std::mutex mu;
  std::set<std::string> tried;  // metadata key and hash
};

struct UpdateOptions {
  // The executable to check and replace; empty: the running one.
  std::string executablePath;
  // Ends the process after a replacement.
  std::function<void(int)> exit;
  // The once-per-run notices; null: a notice is printed every time.
  RunNotices* notices = nullptr;
  // The run's attempts: a hash tried before is not tried again, and a failed
  // attempt is said ("self-update failed:") and not returned, so that the
  // cycle goes on syncing. Null: every call tries, and returns its failure.
  UpdateAttempts* attempts = nullptr;
  // The most the whole check may take (hashing and download).
  base::Duration timeout = kUpdateTimeout;
};

// Removes what an interrupted update left beside the executable at path
// (regular files of this user named ".mervox-update-" and ten letters or
// digits); gives how many. Called once at the start of a run.
int RemoveLeftoverUpdates(const std::string& exePath);

base::Error Update(const base::Context& ctx, bool runBeta, const std::string& binBaseURL,
                   const fileinfo::StatsV2& stats, const UpdateOptions& options = {});

// The running executable's absolute path.
base::Result<std::string> ExecutablePath();

// What /proc/self/exe names: the path, and whether the kernel marks the file
// as gone from it (" (deleted)": replaced or removed since the start).
struct RunningExecutable {
  std::string path;
  bool deleted = false;
};
base::Result<RunningExecutable> ReadRunningExecutable(const std::string& link = "/proc/self/exe");

// The content hash of the executable at path, as filehash::FileHash gives it.
// Update asks for it at every cycle, and hashing a program of many MB each
// time would be most of an unchanged cycle's work: the last hash is kept with
// the file's device, inode, size and modification and change times, and given
// again while the file still shows the same ones (any write changes the
// change time, a replacement the inode). Safe from any thread.
base::Result<filehash::Hashed> ExecutableHash(const std::string& path);

// True once Update found the executable replaced on disk by another file.
bool ReplacedOnDisk();

}  // namespace mervox::binary
