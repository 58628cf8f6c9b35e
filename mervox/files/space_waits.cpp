/*
 * Keeps a map from path to size for files held back by lack of space, and turns it into a status
 * text or a yes/no answer about the disk. Each access to the map takes mu_, which is released
 * again before a text is formatted or the file system is asked.
 */
#include "mervox/files/space_waits.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>

namespace mervox::files {

std::string NoSpaceStatus(size_t n, const std::string& walkPath) {
  return fmt::format(
      "Not enough free space.  Cannot download {} {} into ({}).  Please free some space.", n,
      n == 1 ? "file" : "files", walkPath);
}

void SpaceWaits::Wait(const fileinfo::File& record) {
  std::lock_guard lk(mu_);
  sizes_[record.Path] = record.Size;
}

void SpaceWaits::Clear(const std::string& path) {
  std::lock_guard lk(mu_);
  sizes_.erase(path);
}

size_t SpaceWaits::Count() const {
  std::lock_guard lk(mu_);
  return sizes_.size();
}

std::string SpaceWaits::Status(const std::string& walkPath) const {
  const size_t n = Count();
  return n == 0 ? std::string() : NoSpaceStatus(n, walkPath);
}

bool SpaceWaits::RoomAgain(const std::string& walkPath) const {
  int64_t smallest = 0;
  {
    std::lock_guard lk(mu_);
    if (sizes_.empty()) return false;
    smallest = sizes_.begin()->second;
    for (const auto& [path, size] : sizes_) smallest = std::min(smallest, size);
  }
  struct statvfs vfs {};
  if (::statvfs(walkPath.c_str(), &vfs) != 0) return false;
  const unsigned long long avail =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  // A file needs a name too: no free inode is no room, whatever its size.
  if (vfs.f_files > 0 && vfs.f_favail == 0) return false;
  // Strictly more is needed: 4096 free bytes do not admit a waiting file of 4096. A negative size
  // counts as 0, since the cast would make it huge.
  return avail > static_cast<unsigned long long>(std::max<int64_t>(smallest, 0));
}

}  // namespace mervox::files
