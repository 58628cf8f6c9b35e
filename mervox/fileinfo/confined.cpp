/*
 * Makes changes below a root folder through directory descriptors, so that a symbolic link on the
 * way stops the step. A relative path is checked as text, then OpenParent walks it folder by
 * folder and gives a Parent: the last folder, held open, and the final name. The other functions
 * act on that pair and do not resolve the leading folders again. Changes of mode and times need a
 * path, so they go through /proc/self/fd and depend on /proc being mounted. Tree removal recurses
 * in the same way and asks two callbacks what may go.
 */
#include "mervox/fileinfo/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "mervox/fileinfo/fs.hpp"

namespace mervox::fileinfo {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed first; OpenParent relies on this to drop each folder as it
// steps into the next. Without the self check, a move onto itself would close the descriptor and
// keep its dead number.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

std::string Parent::Full() const { return base::JoinPath(dir, leaf); }

// Judges the text alone and stops at the first reason found. For "a/" the second round starts at
// 2, the length of the path, where substr gives an empty element, so a trailing slash is refused.
std::string CheckServicePath(std::string_view path) {
  if (path.empty()) return "empty path";
  // The system calls get c_str(), which ends at a NUL, so they would act on a shorter name than
  // the one checked here.
  if (path.find('\0') != std::string_view::npos) return "NUL in path";
  if (path.front() == '/') return "absolute path";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view elem = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty()) return "empty path element";
    if (elem == ".") return "\".\" path element";
    if (elem == "..") return "\"..\" path element";
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
}

base::Error RefusedPath(std::string_view path, std::string_view why) {
  return base::Error(base::ErrorKind::Invalid,
                     fmt::format("refused service path: {}: {}", base::Quote(path), why));
}

mode_t SafePermBits(uint32_t modeWord) { return PermBits(modeWord) & 01777; }

mode_t CurrentUmask() {
  // umask() can only be read by setting it, which would race with every
  // other thread that creates a file: the kernel shows it in the status.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    // One byte is held back for the terminator that strstr needs.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = '\0';
      // The newline ties the match to the start of a line. Adding 7 skips "\nUmask:", strtoul
      // skips the blank after it, and base 8 turns "0022" into 022.
      if (const char* at = std::strstr(buf, "\nUmask:")) {
        unsigned long v = std::strtoul(at + 7, nullptr, 8);
        return static_cast<mode_t>(v & 0777);
      }
    }
  }
  return 022;
}

// The owner's bits are added after the mask, so the mask cannot take them away again. A file with
// 0444 under mask 022 stays 0444 at first and becomes 0644 with the owner's 0600.
mode_t ServicePermBits(uint32_t modeWord, bool isDir) {
  const mode_t own = isDir ? S_IRWXU : (S_IRUSR | S_IWUSR);
  return ((SafePermBits(modeWord) & ~CurrentUmask()) | own) & 01777;
}

namespace {

// Splits "a/b/c.txt" into a, b and c.txt. As the loop also runs when start equals the length, the
// result has at least one element, which the call of back() in OpenParent needs.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Opens the folder `name` in dirFd without following a link.
base::Result<UniqueFd> OpenDirAt(int dirFd, const std::string& name, const std::string& shown) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Saved at once, because the fstatat below may overwrite errno.
  const int e = errno;
  // With O_DIRECTORY and O_NOFOLLOW together, a link can show up as either code, so the entry is
  // looked at again to choose the right message.
  if (e == ELOOP || e == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return base::Error(base::ErrorKind::Invalid,
                         fmt::format("{} is a symbolic link", base::Quote(shown)));
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("{} is not a folder", base::Quote(shown)), ENOTDIR);
  }
  return base::Error::Errno(e, "open", shown);
}

}  // namespace

base::Result<Parent> OpenParent(const std::string& root, std::string_view rel, int createMode) {
  if (std::string why = CheckServicePath(rel); !why.empty()) return RefusedPath(rel, why);
  // The root is opened without O_NOFOLLOW and may itself be a link to a folder; the rule against
  // links starts with the first element below it.
  int r = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (r < 0) return base::Error::Errno(errno, "open", root);
  UniqueFd cur(r);
  std::vector<std::string> elems = Elements(rel);
  std::string shown = root;
  // Stops before the last element: for "a/b/c.txt" it opens a and b and leaves c.txt as the leaf.
  // A path of one element skips the loop, and the parent is the root.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    shown = base::JoinPath(shown, elems[i]);
    auto next = OpenDirAt(cur.get(), elems[i], shown);
    // EEXIST means that someone else made the folder in between. Either way it is opened with the
    // same flags as before, so a link that turned up under the name is still refused.
    if (!next && next.error().Errnum() == ENOENT && createMode >= 0) {
      if (::mkdirat(cur.get(), elems[i].c_str(), static_cast<mode_t>(createMode) & 01777) != 0 &&
          errno != EEXIST)
        return base::Error::Errno(errno, "mkdir", shown);
      next = OpenDirAt(cur.get(), elems[i], shown);
    }
    if (!next) return next.error();
    cur = std::move(*next);
  }
  Parent p;
  p.fd = std::move(cur);
  p.dir = shown;
  p.leaf = elems.back();
  return p;
}

base::Error LstatAt(const Parent& p, struct stat& st) {
  if (::fstatat(p.fd.get(), p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Error::Errno(errno, "lstat", p.Full());
  return {};
}

base::Error MkdirAllAt(const std::string& root, std::string_view rel, uint32_t modeWord) {
  // Every folder that has to be made gets this mode, not just the last; folders already there keep
  // theirs.
  const mode_t mode = ServicePermBits(modeWord, true);
  auto p = OpenParent(root, rel, static_cast<int>(mode));
  if (!p) return p.error();
  if (::mkdirat(p->fd.get(), p->leaf.c_str(), mode) == 0) return {};
  const int e = errno;
  // Only a real folder under the name turns EEXIST into success. A file or a link there gives the
  // error saved in e, since fstatat may have changed errno.
  if (e == EEXIST) {
    struct stat st {};
    if (::fstatat(p->fd.get(), p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return {};
  }
  return base::Error::Errno(e, "mkdir", p->Full());
}

namespace {

// A descriptor of the item itself (O_PATH, never through a final link), for
// the changes that Linux offers only by path.
base::Result<UniqueFd> OpenItem(const Parent& p) {
  int fd = ::openat(p.fd.get(), p.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Error::Errno(errno, "open", p.Full());
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::Error::Errno(errno, "stat", p.Full());
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so links have to be turned away
  // here.
  if (S_ISLNK(st.st_mode))
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("{} is a symbolic link", base::Quote(p.Full())));
  return f;
}

// The kernel leads this entry straight to the open item, even if its name has been changed since.
// The path holds only while the descriptor is open.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

timespec ToTimespec(base::Time t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.Unix());
  ts.tv_nsec = static_cast<long>(t.Nanosecond());
  return ts;
}

}  // namespace

base::Error ChmodAt(const Parent& p, uint32_t modeWord) {
  auto f = OpenItem(p);
  if (!f) return f.error();
  struct stat st {};
  // The type is read from the same descriptor that is changed, so the owner's bits chosen for a
  // file or a folder fit that very item.
  if (::fstat(f->get(), &st) != 0) return base::Error::Errno(errno, "stat", p.Full());
  if (::chmod(ProcPath(f->get()).c_str(), ServicePermBits(modeWord, S_ISDIR(st.st_mode))) != 0)
    return base::Error::Errno(errno, "chmod", p.Full());
  return {};
}

base::Error UtimesAt(const Parent& p, base::Time atime, base::Time mtime) {
  auto f = OpenItem(p);
  if (!f) return f.error();
  timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  // The flags must stay 0: the /proc entry is itself a link that has to be followed to reach the
  // item.
  if (::utimensat(AT_FDCWD, ProcPath(f->get()).c_str(), ts, 0) != 0)
    return base::Error::Errno(errno, "utimes", p.Full());
  return {};
}

// A link is removed itself, not its target. A folder needs AT_REMOVEDIR and must be empty, and a
// missing item is an error here, unlike in RemoveTreeAt.
base::Error RemoveAt(const Parent& p) {
  struct stat st {};
  if (auto err = LstatAt(p, st)) return err;
  if (::unlinkat(p.fd.get(), p.leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return base::Error::Errno(errno, "remove", p.Full());
  return {};
}

namespace {

// Device and inode tie both looks to one file. The change time is compared as well, because
// setting the modification time back moves it.
bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Removes `leaf` of dirFd (relative path rel) as far as allowed; true when it is gone.
base::Result<bool> RemoveEntry(int dirFd, const std::string& dirShown, const std::string& leaf,
                               const std::string& rel, const MayRemove& mayRemove,
                               const KeepDir& keepDir, int depth) {
  // An entry that someone else removed meanwhile counts as gone. A false lets the walk go on with
  // the other entries, while an error ends it at all levels.
  const std::string shown = base::JoinPath(dirShown, leaf);
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return base::Error::Errno(errno, "lstat", shown);
  }
  if (S_ISREG(st.st_mode)) {
    int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return true;
      return base::Error::Errno(errno, "open", shown);
    }
    UniqueFd f(fd);
    struct stat opened {};
    if (::fstat(f.get(), &opened) != 0) return base::Error::Errno(errno, "stat", shown);
    // An empty callback counts as a refusal, so no file goes without consent.
    if (!mayRemove || !mayRemove(rel, f.get(), opened)) return false;
    // The name must still be the file that was judged, unchanged since.
    struct stat now {};
    if (::fstatat(dirFd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      return base::Error::Errno(errno, "lstat", shown);
    }
    struct stat after {};
    if (::fstat(f.get(), &after) != 0) return base::Error::Errno(errno, "stat", shown);
    // The first comparison shows a change while the callback ran, the second whether the name
    // still leads to that file.
    if (!SameState(opened, after) || !SameState(after, now)) return false;
    if (::unlinkat(dirFd, leaf.c_str(), 0) != 0) {
      if (errno == ENOENT) return true;
      return base::Error::Errno(errno, "remove", shown);
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return false;  // links, pipes, devices stay
  // Each level holds a descriptor and a stack frame, so the depth is bounded; a folder beyond it
  // counts as kept.
  if (depth > 4096) return false;
  // Asked for the starting folder too. A kept folder also keeps every folder above it, up to the
  // start.
  if (keepDir && keepDir(rel)) return false;  // stays with all it holds
  auto sub = OpenDirAt(dirFd, leaf, shown);
  if (!sub) {
    if (sub.error().Errnum() == ENOENT) return true;
    return sub.error();
  }
  // The names are collected first, so that removals do not disturb a running readdir and no
  // directory stream stays open during the recursion.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor given to fdopendir, so it gets a duplicate; the original is
    // still needed for the entries below.
    int dup = ::fcntl(sub->get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::Error::Errno(errno, "dup", shown);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      return base::Error::Errno(errno, "opendir", shown);
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  bool allGone = true;
  for (const std::string& n : names) {
    auto gone =
        RemoveEntry(sub->get(), shown, n, base::JoinPath(rel, n), mayRemove, keepDir, depth + 1);
    if (!gone) return gone.error();
    allGone = allGone && *gone;
  }
  if (!allGone) return false;
  if (::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return true;
    if (errno == ENOTEMPTY || errno == EEXIST) return false;  // something new came in
    return base::Error::Errno(errno, "remove", shown);
  }
  return true;
}

}  // namespace

base::Result<bool> RemoveTreeAt(const std::string& root, std::string_view rel,
                                const MayRemove& mayRemove, const KeepDir& keepDir) {
  // No createMode is given, so a folder missing on the way shows as ENOENT, and then rel cannot
  // exist either.
  auto p = OpenParent(root, rel);
  if (!p) {
    if (p.error().Errnum() == ENOENT) return true;
    return p.error();
  }
  return RemoveEntry(p->fd.get(), p->dir, p->leaf, std::string(rel), mayRemove, keepDir, 0);
}

}  // namespace mervox::fileinfo
