/*
 * Translates what stat and lstat report into a portable mode word and a FileInformation, and
 * provides both calls behind the FileSystem interface. ModeWord and PermBits mirror each other for
 * the permission, setuid, setgid and sticky bits; the item's type survives in the mode word but
 * not in the result of PermBits.
 */
#include "mervox/fileinfo/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace mervox::fileinfo {

uint32_t ModeWord(mode_t m) {
  uint32_t w = static_cast<uint32_t>(m) & kModePerm;
  // The type is a number within S_IFMT, not a set of flags, so it is compared as a whole.
  switch (m & S_IFMT) {
    case S_IFREG:
      // A regular file gets no type bit, which is how New recognises one.
      break;
    case S_IFDIR:
      w |= kModeDir;
      break;
    case S_IFLNK:
      w |= kModeSymlink;
      break;
    case S_IFBLK:
      w |= kModeDevice;
      break;
    case S_IFCHR:
      // A character device carries both bits, so a test for kModeDevice finds it too.
      w |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      w |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      w |= kModeSocket;
      break;
    default:
      w |= kModeIrregular;
      break;
  }
  if (m & S_ISUID) w |= kModeSetuid;
  if (m & S_ISGID) w |= kModeSetgid;
  if (m & S_ISVTX) w |= kModeSticky;
  return w;
}

mode_t PermBits(uint32_t word) {
  mode_t m = static_cast<mode_t>(word & kModePerm);
  if (word & kModeSetuid) m |= S_ISUID;
  if (word & kModeSetgid) m |= S_ISGID;
  if (word & kModeSticky) m |= S_ISVTX;
  return m;
}

FileInformation FromStat(const struct stat& st, std::string name) {
  FileInformation fi;
  fi.name = std::move(name);
  fi.mode = ModeWord(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modTime = base::Time::FromTimespec(st.st_mtim);
  fi.changeTime = base::Time::FromTimespec(st.st_ctim);
  fi.hasChangeTime = true;
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  return fi;
}

namespace {

class RealFS final : public FileSystem {
 public:
  base::Result<FileInformation> Lstat(const std::string& path) override {
    struct stat st {};
    // lstat describes a link itself; Stat below describes its target.
    if (::lstat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "lstat", path);
    return FromStat(st, BaseName(path));
  }
  base::Result<FileInformation> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "stat", path);
    return FromStat(st, BaseName(path));
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  // The object is not destroyed, so references stay valid during process exit.
  static RealFS* fs = new RealFS();
  return *fs;
}

}  // namespace mervox::fileinfo
