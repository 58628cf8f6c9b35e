#include "platform/confdir/confdir.hpp"

#include <sys/stat.h>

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

}  // namespace platform::confdir
