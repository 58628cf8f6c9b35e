// files/mounts: the drives mounted in a watched folder, and the one that
// holds it, as this and earlier engine runs have seen them.
//
// A drive that is unmounted leaves its mount point behind as an ordinary
// folder (empty, or holding whatever was put there before the mount); to the
// stored-row check every item of the drive would then look deleted. MountWatch
// knows every mount point below the watched folder and the mount that holds
// the folder (the nearest mount point at or above it), and names the first
// watched place that is no longer a mount, so that the check can hold instead
// of recording deletions. A place that is a mount again counts as available
// whatever device number it now has: a drive mounted again is given a new
// one (every tmpfs, NFS and FUSE mount, many USB disks), within a run as
// across runs and boots, and the hold is there so that nothing is deleted,
// not to pin a number. (A drive with other content mounted in its place is
// met by the checks of the items themselves.)
//
// The mount points are kept across runs in a MountMemory (the folder's own
// database), so that a drive that is already unmounted when the agent starts
// (a reboot without the drive) is still known.
//
// When a remembered mount point is forgotten: only once its directory no
// longer exists AND no live row lies below it. The directory of a mount point
// cannot be removed while a drive is mounted there, and with no live row
// below it forgetting cannot turn any of the drive's items into a deletion
// (at most the mount point's own folder row, the user's removal of an empty
// folder). Every other unmounted place stays held, shown to the user, until
// the drive is mounted again: a directory that is still there may be a
// placeholder of a drive that comes back, and items below a removed mount
// point may be the only copies left of a drive that failed. Without live rows
// below it a place that still exists stays held too: whatever would be synced
// into it (its placeholder, or the service's items after a table rebuild)
// would be hidden by the drive once it is back, and then look deleted.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rowsmith/structs/record.hpp"

namespace mervox::files {

// One place on disk as the check sees it.
struct Place {
  bool exists = false;
  bool isDir = false;
  bool mountRoot = false;  // the root of a mount
  uint64_t dev = 0;
};

// Where MountWatch looks: the system's mount table and statx by default.
struct MountSource {
  std::function<std::string()> mountInfo;              // the text of /proc/self/mountinfo
  std::function<Place(const std::string& path)> look;  // never follows a final link
  static MountSource System();
};

// A remembered mount point: one inside the folder (Path relative to it), or
// the one that holds the folder (Holder; Path absolute).
struct MountMark {
  int64_t ID = 0;
  std::string Path;
  bool Holder = false;
  friend bool operator==(const MountMark& a, const MountMark& b) {
    return a.Path == b.Path && a.Holder == b.Holder;
  }
};
ROWSMITH_RECORD(MountMark, ROWSMITH_FIELD(ID, R"(rowsmith_access:"hidden")"),
                ROWSMITH_FIELD(Path, R"(db:"path")"), ROWSMITH_FIELD(Holder, R"(db:"holder")"));

// Where the marks live across runs, and the rows they protect.
class MountMemory {
 public:
  virtual ~MountMemory() = default;
  virtual base::Result<std::vector<MountMark>> Load() = 0;
  // Replaces the stored marks by these.
  virtual base::Error Store(const std::vector<MountMark>& marks) = 0;
  // Whether a live row (current, not deleted) lies strictly below the
  // folder-relative path; "" asks for any live row of the folder.
  virtual base::Result<bool> LiveBelow(const std::string& rel) = 0;
};

class MountWatch {
 public:
  explicit MountWatch(MountSource source = MountSource::System());

  // The full path of the first watched place that is unavailable, "" when
  // the folder and every mount point known below it are mounts as they were.
  // The memory is loaded at the first call; mount points met for the first
  // time are added to it, and forgotten ones removed (see above). An error
  // of the memory is returned, and the call can be made again.
  base::Result<std::string> Unavailable(const std::string& absRoot, MountMemory& memory);

 private:
  base::Result<std::string> Look(const std::string& absRoot, const std::string& root,
                                 MountMemory& memory);
  std::vector<MountMark> Marks() const;

  MountSource source_;
  std::mutex mu_;
  bool loaded_ = false;
  bool changed_ = false;  // the marks differ from the memory's
  std::optional<std::string> holder_;
  // The folder itself as first seen in this run.
  struct Seen {
    uint64_t dev = 0;
    bool mountRoot = false;
  };
  std::optional<Seen> root_;
  // Mount point below the folder (relative path) -> its device, once seen
  // mounted in this run.
  std::map<std::string, std::optional<uint64_t>> below_;
};

// The mount points of a mountinfo text that lie strictly below root, with the
// text's octal escapes undone.
std::vector<std::string> MountPointsBelow(std::string_view mountinfo, const std::string& root);

}  // namespace mervox::files
