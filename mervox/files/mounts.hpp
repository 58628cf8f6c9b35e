// files/mounts: the drives mounted in a watched folder as one engine run has
// seen them.
//
// A drive that is unmounted leaves its mount point behind as an ordinary
// folder (empty, or holding whatever was put there before the mount); to the
// stored-row check every item of the drive would then look deleted. MountWatch
// remembers the watched folder's own device and every mount point below it
// that the run has met, and names the first one that is no longer what was
// seen (unmounted, gone, or another device there), so that the check can
// hold instead of recording deletions. The memory lasts for one engine run.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervox::files {

class MountWatch {
 public:
  // The full path of the first watched place that is unavailable, "" when
  // the folder and every mount point seen below it are as they were. Mount
  // points met for the first time are remembered.
  std::string Unavailable(const std::string& absRoot);

 private:
  struct Seen {
    uint64_t dev = 0;
    bool mountRoot = false;
  };
  std::mutex mu_;
  std::optional<Seen> root_;
  std::map<std::string, uint64_t> below_;  // mount point -> its device
};

// The mount points of a mountinfo text that lie strictly below root, with the
// text's octal escapes undone.
std::vector<std::string> MountPointsBelow(std::string_view mountinfo, const std::string& root);

}  // namespace mervox::files
