// Whether this machine can hold a service record at all: a record it cannot
// hold is skipped by the download pass, never taken for an error of the
// list.
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "mervox/download/shown.hpp"
#include "mervox/fileinfo/confined.hpp"
#include "mervox/fileinfo/fs.hpp"
#include "mervox/server/pass.hpp"

namespace mervox::server {

namespace {

// The longest name the folder's file system takes, in bytes.
size_t NameMax(const std::string& root) {
  errno = 0;
  long n = ::pathconf(root.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : size_t{NAME_MAX};
}

}  // namespace

std::string NoRoomFor(const std::string& root, const File& rec) {
  if (rec.Deleted || rec.IsDir || rec.Size <= 0) return "";
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0) return "";
  const unsigned long long avail =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  if (static_cast<unsigned long long>(rec.Size) > avail)
    return fmt::format("a size of {} bytes, above the {} bytes free here", rec.Size, avail);
  return "";
}

std::string CannotBePlaced(const std::string& root, const File& rec) {
  if (!rec.Deleted) {
    if (rec.Size < 0) return fmt::format("negative size {}", rec.Size);
    if (const uint32_t other = rec.Mode & fileinfo::kModeType & ~fileinfo::kModeDir; other != 0)
      return fmt::format("a type this machine cannot hold (mode bits {:#x})", other);
  }
  // Lengths in bytes (of UTF-8), as the file system counts them.
  const size_t nameMax = NameMax(root);
  for (size_t start = 0; start <= rec.Path.size();) {
    size_t slash = rec.Path.find('/', start);
    if (slash == std::string::npos) slash = rec.Path.size();
    if (slash - start > nameMax)
      return fmt::format("a name of {} bytes, longer than the file system's limit of {}",
                         slash - start, nameMax);
    start = slash + 1;
  }
  const std::string full = base::JoinPath(root, rec.Path);
  if (full.size() >= PATH_MAX)
    return fmt::format("a path of {} bytes, {} or more", full.size(), PATH_MAX);

  if (std::string why = NoRoomFor(root, rec); !why.empty()) return why;

  // A user's link or special file at or along the path stays as it is.
  auto parent = fileinfo::OpenParent(root, rec.Path);
  if (!parent) {
    // A file where the path needs a folder: nothing the service deleted can
    // be below it, so a deletion is met as that of an absent item.
    if (rec.Deleted && parent.error().Errnum() == ENOTDIR) return "";
    if (parent.error().Kind() == base::ErrorKind::Invalid) return parent.error().Text();
    return "";  // a missing folder is made; other failures are the pass's to meet
  }
  struct stat st {};
  if (!fileinfo::LstatAt(*parent, st)) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link is at the path";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "a special file is at the path";
  }

  return "";
}

}  // namespace mervox::server
