#include "platform/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform::walk {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder `name` beneath parentFd and lists its names in byte-wise
// order. On success *dirFd owns the folder's descriptor.
base::Error ListDir(int parentFd, const std::string& name, const std::string& path, Fd& dirFd,
                    std::vector<std::string>& names, bool followLink) {
  int fd = ::openat(parentFd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  dirFd.fd = fd;
  // fdopendir takes over the descriptor it is given: hand it a copy, so the
  // folder's own descriptor stays open for fstatat and openat below it.
  int listFd = ::dup(fd);
  if (listFd < 0) return base::Error::Errno(errno, "open", path);
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    int e = errno;
    ::close(listFd);
    return base::Error::Errno(e, "open", path);
  }
  base::Error err;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) err = base::Error::Errno(errno, "readdirent", path);
      break;
    }
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // std::string compares with char_traits<char>::compare, which is memcmp:
  // byte-wise, whatever the sign of char.
  std::sort(names.begin(), names.end());
  return err;
}

base::Error Visit(int parentFd, const std::string& name, const std::string& path, const Info& info,
                  const WalkFunc& fn, bool followLink = false) {
  if (!info.IsDir()) return fn(path, &info, {});
  if (auto err = fn(path, &info, {})) return err;

  Fd dirFd;
  std::vector<std::string> names;
  if (auto err = ListDir(parentFd, name, path, dirFd, names, followLink)) {
    if (auto e = fn(path, &info, err)) return e;
    if (dirFd.fd < 0) return {};
    // A listing that broke off part way: go on with the names read.
  }
  for (const std::string& n : names) {
    const std::string child = Join(path, n);
    Info ci;
    ci.name = n;
    if (::fstatat(dirFd.fd, n.c_str(), &ci.st, AT_SYMLINK_NOFOLLOW) != 0) {
      base::Error err = base::Error::Errno(errno, "lstat", child);
      if (auto e = fn(child, nullptr, err); e && !e.Is(SkipDir())) return e;
      continue;
    }
    if (auto err = Visit(dirFd.fd, n, child, ci, fn)) {
      if (!ci.IsDir() || !err.Is(SkipDir())) return err;
    }
  }
  return {};
}

}  // namespace

const base::Error& SkipDir() {
  static const base::Error& e = *new base::Error(base::Error::New("skip this directory"));
  return e;
}

bool IsPermissionError(const base::Error& err) {
  return err.IsKind(base::ErrorKind::Permission) ||
         err.Text().find("permission denied") != std::string::npos;
}

base::Error Walk(const std::string& root, const WalkFunc& fn) {
  Info info;
  std::string::size_type slash = root.find_last_of('/');
  info.name = slash == std::string::npos ? root : root.substr(slash + 1);
  if (::fstatat(AT_FDCWD, root.c_str(), &info.st, AT_SYMLINK_NOFOLLOW) != 0) {
    base::Error err = base::Error::Errno(errno, "lstat", root);
    base::Error e = fn(root, nullptr, err);
    return e.Is(SkipDir()) ? base::Error() : e;
  }
  // The root is the folder it names, also through a link; nothing below it
  // is reached through one.
  const bool rootLink = S_ISLNK(info.st.st_mode);
  if (rootLink && ::stat(root.c_str(), &info.st) != 0) {
    base::Error err = base::Error::Errno(errno, "stat", root);
    base::Error e = fn(root, nullptr, err);
    return e.Is(SkipDir()) ? base::Error() : e;
  }
  base::Error err = Visit(AT_FDCWD, root, root, info, fn, rootLink);
  return err.Is(SkipDir()) ? base::Error() : err;
}

}  // namespace platform::walk
