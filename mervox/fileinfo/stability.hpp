// fileinfo/stability: the check that a file has stopped changing before it is
// read into a record and hashed.
//
// getItemFileInfo reads an item, waits until two readings of its size agree
// and, with stabilityCheck, until it has been quiet for a while and is not
// smaller than its stored version. Every wait runs on the context's clock and
// ends with the context's error when the context ends. A file whose times lie
// in the future counts as quiet once the check has watched it for its quiet
// time. A file that never settles (one that keeps growing or changing) is
// given up after readyLimit and reported as not ready, without error. An item of
// any other kind than a regular file (a folder, a link, a pipe, a socket, a
// device) is returned at once, without waiting. Stateless but for the
// SettledFiles a caller hands it; any number of checks may run at once.
//
// A file whose size readings were taken once need not be read again while it
// is the file they were taken of: the size readings are skipped for a file
// whose link status (size, modification and change times, inode and device)
// is the one a SettledFiles holds for its path, and, without an entry there,
// for one whose stored row holds its size and both its times. A row holds a
// reading the check let through (or the status of a file the agent wrote
// whole itself, after its download), and any write, truncation, change of
// mode or rename onto the path gives the file a new change time; the quiet
// time, checked as always, keeps that true on a file system whose times are
// coarse. The row has no inode or device: there the change time tells a file
// put in place of another apart. Any other file is read as before.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/fileinfo/fs.hpp"

namespace mervox::fileinfo {

// How long one item may hold the check before it is reported as not ready,
// at the least; readyLimit gives a large file more.
inline constexpr base::Duration kReadyLimit = base::seconds(60);

struct [[nodiscard]] ItemFileInfo {
  bool exists = false;
  std::optional<FileInformation> info;
  base::Error err;
  bool notReady = false;  // exists, but did not settle within kReadyLimit
};

// The files the checks of one sync cycle let through after reading their
// size, each with the link status it was let through with, by absolute path.
// Thread-safe; shared by the checks of the cycle's phases.
class SettledFiles {
 public:
  enum class Seen { kNot, kSame, kChanged };
  // Whether path was let through, and if so whether fi is still its reading.
  Seen Look(const std::string& path, const FileInformation& fi) const;
  void Remember(const std::string& path, const FileInformation& fi);
  void Clear();
  size_t Size() const;

 private:
  struct Status {
    int64_t size = 0;
    base::Time modTime, changeTime;
    bool hasChangeTime = false;
    uint64_t dev = 0, ino = 0;
    bool operator==(const Status&) const = default;
  };
  static Status Of(const FileInformation& fi);
  mutable std::mutex mu_;
  std::unordered_map<std::string, Status> byPath_;
};

// settled: where the check looks for and keeps the files it let through
// (none: it keeps nothing and looks only at dbFile).
ItemFileInfo getItemFileInfo(const base::Context& ctx, const std::string& path, const File* dbFile,
                             bool stabilityCheck, SettledFiles* settled = nullptr);
ItemFileInfo getItemFileInfo(const base::Context& ctx, FileSystem& fs, const std::string& path,
                             const File* dbFile, bool stabilityCheck,
                             SettledFiles* settled = nullptr);

// True when the row holds fi's size and both its times (a change time there
// is): the row was written from a reading of this very file.
bool rowMatches(const FileInformation& fi, const File& dbFile);

// Reads the link status of path; a missing path is read again every 250 ms,
// five reads in all, and then gives no information and no error.
base::Result<std::optional<FileInformation>> getFI(const base::Context& ctx, FileSystem& fs,
                                                   const std::string& path);

struct [[nodiscard]] SizeCheck {
  bool ok = false;
  int64_t endSize = 0;
  base::Error err;
  bool limited = false;  // the next wait would have ended after limitAt
};
// Waits until two readings of the size agree (or one agrees with startSize).
SizeCheck sizeCheck(const base::Context& ctx, FileSystem& fs, const std::string& path,
                    int64_t startSize, const FileInformation& inFI,
                    std::optional<base::Time> limitAt = std::nullopt);

// The quiet time a file of this size needs since its last change, divided by
// the quiet-time scale (at least 1 ms).
base::Duration quietTime(int64_t size);
// Divides every quiet time by scale (>= 1; 1, the default, leaves them as
// they are). For the whole process: the agent sets it from its engine time
// scale, with which tests run two agents against each other without waiting
// ten seconds after each file they write.
void SetQuietTimeScale(int64_t scale);
// The wait between two size readings of a file of this size.
base::Duration sizeWait(int64_t size);
// How long the check may take for an item whose first reading had this size:
// kReadyLimit, or twice what a settled file of that size needs (two size
// waits and its quiet time), whichever is longer. Taken from the first
// reading, so a file that keeps growing is still given up.
base::Duration readyLimit(int64_t size);
// The quiet-time test, against the time now. A modification or change time
// after now counts as quiet once the quiet time has passed since firstSeen
// (when the check first read the item); without firstSeen it never does.
bool timeOK(const FileInformation& fi, base::Time now,
            std::optional<base::Time> firstSeen = std::nullopt);
// The stored-size test: without a row the file is not empty, with one it is
// not smaller than the row.
bool sizeOK(const FileInformation& fi, const File* dbFile);

}  // namespace mervox::fileinfo
