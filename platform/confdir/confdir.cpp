/*
 * Turns environment values into one folder path, creates that folder with its parents, and
 * tightens the modes of the folder and of regular files directly in it. The steps share no state,
 * so the caller hands the path from one to the next. MakeDirs has to run before MakePrivate on a
 * new system, because MakePrivate opens the folder and fails when it is missing. Failures come
 * back as values naming the operation and the path; a default-built base::Error means success.
 */
#include "platform/confdir/confdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::confdir {

base::Result<std::string> ConfDirPath(const char* xdgConfigHome, const char* home) {
  std::string base;
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
    base = xdgConfigHome;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    return base::Error(base::ErrorKind::Invalid,
                       "no usable configuration folder: neither XDG_CONFIG_HOME nor HOME is an "
                       "absolute path");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The loop above keeps a lone "/", so it is emptied here; otherwise the join would give
  // "//tidewell" and not "/tidewell".
  if (base == "/") base.clear();
  return base + "/" + std::string(kConfDirName);
}

base::Result<std::string> ConfDirPath() {
  return ConfDirPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

base::Error MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::Errno(ENOTDIR, "mkdir", path);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: with only /h present, /h/.config/tidewell recurses up to /h, then makes
    // .config, then tidewell. A parent's error is passed up unchanged and names that parent.
    if (auto err = MakeDirs(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::Errno(err, "mkdir", path);
  }
  return {};
}

base::Error MakePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::Errno(err, "stat", path);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::Errno(err, "chmod", path);
  }
  // From here on nobody else can add or swap an entry in the folder.
  DIR* d = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns fd, so closedir releases it and only this failure path
  // closes it directly.
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Error::Errno(err, "open", path);
  }
  base::Error first;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat fst;
    if (::fstatat(fd, e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(fst.st_mode) || (fst.st_mode & 077) == 0 || fst.st_uid != ::geteuid()) continue;
    // Owner and special bits are kept, so 0644 becomes 0600 and 0755 becomes 0700. The first
    // failure is remembered while the loop goes on to the remaining files.
    if (::fchmodat(fd, e->d_name, fst.st_mode & 07700, 0) != 0 && !first)
      first = base::Error::Errno(errno, "chmod", path + "/" + std::string(name));
  }
  ::closedir(d);
  return first;
}

}  // namespace platform::confdir
