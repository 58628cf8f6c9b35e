// files/space_waits: the service's files that wait for free space here.
//
// A download pass that meets a file its folder has no room for (its size is
// above the free space, or a write ran out of it) skips it, as it skips what
// this machine cannot hold; unlike those, such a file is only waiting. While
// any waits, the idle loop shows why in the status (never "Up to date") and
// ends its cycle as soon as the folder's file system has room for one of
// them again, so that the next pass fetches them. Kept for one engine run.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "mervox/fileinfo/fileinfo.hpp"

namespace mervox::files {

class SpaceWaits {
 public:
  // The record could not be written here for want of space.
  void Wait(const fileinfo::File& record);
  // The path was placed, or it is no longer waiting (deleted, placeable).
  void Clear(const std::string& path);
  size_t Count() const;
  // The status text while files wait, "" when none wait.
  std::string Status(const std::string& walkPath) const;
  // True when the file system of walkPath has room for the smallest file
  // that waits.
  bool RoomAgain(const std::string& walkPath) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> sizes_;  // path -> size
};

// The status text for n files that wait for space in walkPath.
std::string NoSpaceStatus(size_t n, const std::string& walkPath);

}  // namespace mervox::files
