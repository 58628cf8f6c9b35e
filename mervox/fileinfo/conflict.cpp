/*
 * Copies regular files by way of a hidden temporary file in the target folder, which gets its
 * final name only when it is complete and synced. StageCopyAt makes the temporary; CommitStagedAt
 * or CopyInto then gives it the final name, replacing an existing item or refusing to. Conflict
 * copies build on this with names that hold a local time and a counter, and another function
 * recognises such names later. A folder is set aside by a rename alone. Temporaries left over from
 * an earlier run are found by the form of their name and their age, in a walk that stays below the
 * root.
 */
#include "mervox/fileinfo/conflict.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/output.hpp"
#include "base/strings.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/fileinfo/fs.hpp"

namespace mervox::fileinfo {

namespace {

// Owns one descriptor for the length of a scope and can be neither copied nor moved. The
// constructor makes no system call, so errno from a failed open can still be read after the -1 has
// been stored.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks it as closed, so that the destructor does not close the number again, which may belong
    // to another file by then.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Shared by CreateTemp and IsTempCopyName. After a change of the prefix or the length, temporaries
// made before it would no longer be recognised and would stay.
constexpr std::string_view kTempCopyPrefix = ".tidewell-copy-";
constexpr size_t kTempCopyRandom = 10;

// A hidden name in the folder that CheckSkipFile skips, so that the watcher
// and the walk never pick up a half-written copy.
base::Result<std::pair<std::string, int>> CreateTemp(int dirFd, const std::string& dir) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[kTempCopyRandom];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Error::New("conflict copy: no random bytes");
    std::string name(kTempCopyPrefix);
    // sizeof counts the closing NUL, so the divisor is 36: a byte of 200 gives index 20, the
    // letter u. A clash of names is caught by O_EXCL below, so the draw need not be perfectly
    // even.
    for (unsigned char c : rnd) name += kAlphabet[c % (sizeof kAlphabet - 1)];
    name += '~';
    // O_EXCL fails on any existing name, even a dangling link. Mode 0600 keeps the half-written
    // copy to its owner until StageCopyAt sets the final bits.
    int fd =
        ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(name, fd);
    // Only a taken name is worth another draw; other errors would come back with the next name
    // too.
    if (errno != EEXIST) return base::Error::Errno(errno, "open", JoinPath(dir, name));
  }
  return base::Error::Format("conflict copy: no free temporary name in {}", dir);
}

base::Error CopyAll(int in, int out, const std::string& src, const std::string& tmp,
                    int64_t& copied) {
  copied = 0;
  // In the kernel where the file system can (no copy through user space);
  // from the first refusal on, read and write.
  for (;;) {
    // With null offsets the call uses and advances the positions of both files. The loop below can
    // therefore carry on where this one stopped, and copied is not reset in between.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These four codes mean that this way of copying is not available for the two files. Others,
    // such as a full disk, would hit plain writes as well and end the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return base::Error::Errno(errno, "copy", tmp);
    break;
  }
  std::string buf(256 << 10, '\0');
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "read", src);
    }
    if (r == 0) return {};
    size_t off = 0;
    // write may take less than it was given, so off moves on by what was taken until the whole
    // block is out.
    while (off < static_cast<size_t>(r)) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(r) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Error::Errno(errno, "write", tmp);
      }
      off += static_cast<size_t>(w);
    }
    copied += r;
  }
}

}  // namespace

// Gives the name of a complete, synced temporary in the folder. From then on it belongs to the
// caller, who has to rename or remove it; after a failure it is removed here.
base::Result<std::string> StageCopyAt(const std::string& src, int dirFd, const std::string& dir) {
  // O_NOFOLLOW turns a link as the last element into ELOOP. O_NONBLOCK keeps the open of a pipe
  // from waiting for a writer, so that the type check below can refuse it.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) {
    if (errno == ELOOP) return base::Error::Format("copy file: source is a symbolic link: {}", src);
    return base::Error::Errno(errno, "open", src);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::Error::Errno(errno, "stat", src);
  if (!S_ISREG(st.st_mode))
    return base::Error::Format("copy file: source is not a regular file: {}", src);

  auto tmp = CreateTemp(dirFd, dir);
  if (!tmp) return tmp.error();
  const std::string tmpName = tmp->first;
  const std::string tmpPath = JoinPath(dir, tmpName);
  Fd out(tmp->second);
  bool keep = false;
  // Removes the temporary on each return between here and the end. It refers to keep instead of
  // copying it, so setting keep just before the last return is what saves the file.
  struct RemoveTmp {
    int dirFd;
    const std::string& name;
    bool& keep;
    ~RemoveTmp() {
      if (!keep) ::unlinkat(dirFd, name.c_str(), 0);
    }
  } cleanup{dirFd, tmpName, keep};

  int64_t copied = 0;
  if (auto err = CopyAll(in.get(), out.get(), src, tmpPath, copied)) return err;
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(out.get()) != 0) return base::Error::Errno(errno, "sync", tmpPath);
  struct stat after {};
  if (::fstat(in.get(), &after) != 0) return base::Error::Errno(errno, "stat", src);
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return base::Error::Errno(errno, "stat", tmpPath);
  // The source's size is read again after the copy. If 100 bytes were copied and the file has
  // grown to 120 since, the sizes differ and the copy is given up.
  if (copied != after.st_size || written.st_size != copied)
    return base::Error::Format("copy file: size changed while copying: {}", src);
  // Permission bits of the source, but never set-user-id or set-group-id.
  if (::fchmod(out.get(), st.st_mode & 01777) != 0)
    return base::Error::Errno(errno, "chmod", tmpPath);
  out.Close();
  keep = true;
  return tmpName;
}

// Ends the caller's duty for the temporary: it has become leaf or, when the rename fails, been
// removed. Both names lie in one folder, so the rename stays within one file system and replaces
// an old file in a single step.
base::Error CommitStagedAt(int dirFd, const std::string& dir, const std::string& tmpName,
                           const std::string& leaf) {
  if (::renameat(dirFd, tmpName.c_str(), dirFd, leaf.c_str()) != 0) {
    // Saved because unlinkat may change errno before the error is built.
    const int e = errno;
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return base::Error::Errno(e, "rename", JoinPath(dir, leaf));
  }
  // Syncing the folder makes the new name itself last through a crash. An error from here comes
  // when leaf already has the new content.
  if (::fsync(dirFd) != 0) return base::Error::Errno(errno, "sync", dir);
  return {};
}

namespace {

// Replace serves CopyFile and CopyFileAt. NoReplace serves conflict copies, where a taken name
// must lead to the next counter and not to a loss.
enum class Place { Replace, NoReplace };

// Copies the regular file src into a temporary file in the folder dirFd
// (whose path is dir, for messages) and renames it onto leaf there. With
// NoReplace an existing leaf is left alone and the error has the kind Exists.
base::Error CopyInto(const std::string& src, int dirFd, const std::string& dir,
                     const std::string& leaf, Place place) {
  auto staged = StageCopyAt(src, dirFd, dir);
  if (!staged) return staged.error();
  const std::string& tmpName = *staged;
  // This has to come before the guard below, since CommitStagedAt looks after the temporary
  // itself.
  if (place == Place::Replace) return CommitStagedAt(dirFd, dir, tmpName, leaf);
  const std::string dst = JoinPath(dir, leaf);
  // Runs on success too. After renameat2 the temporary name no longer exists and the unlink finds
  // nothing; after linkat the file has two names, and this takes the temporary one away.
  struct RemoveTmp {
    int dirFd;
    const std::string& name;
    ~RemoveTmp() { ::unlinkat(dirFd, name.c_str(), 0); }
  } cleanup{dirFd, tmpName};
  if (::renameat2(dirFd, tmpName.c_str(), dirFd, leaf.c_str(), RENAME_NOREPLACE) != 0) {
    // The callers look for EEXIST in the error to try their next name.
    if (errno == EEXIST) return base::Error::Errno(EEXIST, "rename", dst);
    if (errno != EINVAL && errno != ENOSYS) return base::Error::Errno(errno, "rename", dst);
    // A file system without the flag: a hard link fails on an existing name too.
    if (::linkat(dirFd, tmpName.c_str(), dirFd, leaf.c_str(), 0) != 0)
      return base::Error::Errno(errno, "link", dst);
  }
  if (::fsync(dirFd) != 0) return base::Error::Errno(errno, "sync", dir);
  return {};
}

// The path form: the target's folder is opened by its path.
base::Error CopyInto(const std::string& src, const std::string& dst, Place place) {
  std::string dir = DirName(dst);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return base::Error::Errno(errno, "open", dir);
  return CopyInto(src, dirFd.get(), dir, BaseName(dst), place);
}

}  // namespace

namespace {

// A compiled zone file starts with these four bytes. The path comes from the environment and might
// name a pipe, hence O_NONBLOCK and the check for a regular file.
bool IsZoneFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4];
  return ::read(fd.get(), magic, sizeof magic) == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

// A POSIX zone rule such as "CET-1CEST,M3.5.0,M10.5.0/3" or "UTC0": a name
// of three or more letters (or one in angle brackets) and an offset.
bool IsZoneRule(std::string_view v) {
  // For "CET-1CEST" the letters end at 3, the sign moves i to 4, and the digit there makes it a
  // rule. "Europe/Paris" stops at the slash and is none. What follows the first digit is not
  // looked at.
  size_t i = 0;
  if (!v.empty() && v[0] == '<') {
    size_t close = v.find('>');
    // A position below 4 leaves fewer than three characters between the brackets: "<+03>" closes
    // at 4 and passes, "<+3>" closes at 3 and does not.
    if (close == std::string_view::npos || close < 4) return false;
    i = close + 1;
  } else {
    while (i < v.size() && std::isalpha(static_cast<unsigned char>(v[i]))) ++i;
    if (i < 3) return false;
  }
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  return i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]));
}

// Whether the C library's local zone is one it could load. For a zone it
// cannot load (a name with no zone file, a mistyped rule) it works in UTC but
// calls the zone by the raw text, which must not end up in a file name.
bool LocalZoneLoadable() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return true;  // the system's zone, or UTC by that name
  std::string v = tz;
  // A leading colon says that the rest names a file, so ":UTC0" is not accepted as a rule when no
  // such file exists.
  const bool fileOnly = !v.empty() && v[0] == ':';
  if (fileOnly) v.erase(0, 1);
  if (v.empty()) return true;  // UTC
  std::string dir = "/usr/share/zoneinfo";
  if (const char* d = std::getenv("TZDIR"); d != nullptr && *d != '\0') dir = d;
  // A relative name is looked up in the zone folder. "Europe/Paris" can pass only here, since it
  // does not have the form of a rule.
  if (IsZoneFile(v[0] == '/' ? v : dir + "/" + v)) return true;
  return !fileOnly && IsZoneRule(v);
}

}  // namespace

// 14:05 UTC on 3 February 2001 gives "Sat_3_Feb_2001_02_05_pm_UTC". The names of days and months
// are fixed here and do not follow the locale, because IsConflictCopyName has to find them again.
std::string HumanTime(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // localtime_r need not look at TZ by itself, so the setting is read here.
  tzset();
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  const char* zone = "UTC";
  if (LocalZoneLoadable() && localtime_r(&secs, &tm) != nullptr) {
    if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') zone = tm.tm_zone;
  } else {
    // Reached when the zone cannot be loaded or the conversion fails. The zone text is still "UTC"
    // then, so name and time agree.
    gmtime_r(&secs, &tm);
  }
  int hour12 = tm.tm_hour % 12;
  // Hours 0 and 12 both leave 0: midnight becomes 12 am and noon 12 pm.
  if (hour12 == 0) hour12 = 12;
  return fmt::format("{}_{}_{}_{}_{:02}_{:02}_{}_{}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, hour12, tm.tm_min,
                     tm.tm_hour < 12 ? "am" : "pm", zone);
}

namespace {

bool AllDigits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <size_t N>
bool OneOf(std::string_view s, const char* const (&names)[N]) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// Reads from the right, since the original name may hold parentheses of its own. In "a
// (Sat_3_Feb_2001_02_05_pm_UTC - 2).txt" the end ".txt" is accepted, the counter 2 is cut off,
// seven parts are taken up to pm, and UTC remains as the zone.
bool IsConflictCopyName(std::string_view name) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const size_t close = name.rfind(')');
  if (close == std::string_view::npos) return false;
  // What follows is the original's extension: nothing, or one "." part.
  const std::string_view ext = name.substr(close + 1);
  // The copy is named by splitting at the last dot, so "x.tar.gz" becomes "x.tar (...).gz" and at
  // most one part can follow the parenthesis.
  if (!ext.empty() && (ext[0] != '.' || ext.find_first_of(".()", 1) != std::string_view::npos))
    return false;
  const size_t open = name.rfind(" (", close);
  if (open == std::string_view::npos) return false;
  std::string_view inner = name.substr(open + 2, close - open - 2);
  if (const size_t dash = inner.rfind(" - "); dash != std::string_view::npos) {
    // The counter is a uint64_t, whose largest value has 20 digits.
    if (!AllDigits(inner.substr(dash + 3), 1, 20)) return false;
    inner = inner.substr(0, dash);
  }
  // Day_D_Mon_YYYY_HH_MM_am_ZONE
  std::string_view parts[7];
  // Each round takes the text up to the next underscore. After seven rounds inner holds just the
  // zone, which must not be empty.
  for (std::string_view& part : parts) {
    const size_t us = inner.find('_');
    if (us == std::string_view::npos) return false;
    part = inner.substr(0, us);
    inner = inner.substr(us + 1);
  }
  return OneOf(parts[0], kDays) && AllDigits(parts[1], 1, 2) && OneOf(parts[2], kMonths) &&
         AllDigits(parts[3], 4, 4) && AllDigits(parts[4], 2, 2) && AllDigits(parts[5], 2, 2) &&
         (parts[6] == "am" || parts[6] == "pm") && !inner.empty() &&
         inner.find_first_of("() ") == std::string_view::npos;
}

// Accepts what CreateTemp makes: 15 characters of prefix, 10 letters or digits and "~", 26 in all.
// RemoveStaleTempCopies deletes by this answer, so a looser test would put users' own files at
// risk.
bool IsTempCopyName(std::string_view name) {
  if (name.size() != kTempCopyPrefix.size() + kTempCopyRandom + 1) return false;
  if (!name.starts_with(kTempCopyPrefix) || name.back() != '~') return false;
  for (char c : name.substr(kTempCopyPrefix.size(), kTempCopyRandom))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

namespace {

// Opens the folder rel beneath rootFd without following any symbolic link
// and without leaving the root, whatever was renamed meanwhile.
int OpenBeneath(int rootFd, const std::string& rel) {
  // Zeroed because the kernel refuses a mode given without O_CREAT. The call fails like open, with
  // -1 and errno set.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how));
}

}  // namespace

// Works through a list of folders instead of recursing. An error does not end the walk once the
// root is open: the first one is kept in the result, and the other folders are still searched.
StaleCopies RemoveStaleTempCopies(const std::string& root, base::Time now) {
  StaleCopies out;
  auto note = [&](base::Error e) {
    if (!out.err) out.err = std::move(e);
  };
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) {
    note(base::Error::Errno(errno, "open", root));
    return out;
  }
  // The list holds paths relative to the root, with "." for the root itself. Each is opened from
  // rootFd when its turn comes, so a deep tree does not use up descriptors.
  std::vector<std::string> todo{"."};
  while (!todo.empty()) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    const std::string shown = rel == "." ? root : JoinPath(root, rel);
    const int fd = OpenBeneath(rootFd.get(), rel);
    if (fd < 0) {
      // A folder that vanished after it was listed is no error.
      if (errno != ENOENT) note(base::Error::Errno(errno, "open", shown));
      continue;
    }
    // On success the stream owns fd, which stays usable for the *at calls until closedir. On
    // failure it still has to be closed here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      note(base::Error::Errno(errno, "open", shown));
      ::close(fd);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      // The look does not follow links, so a link to a folder is not entered.
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(rel == "." ? std::string(name) : JoinPath(rel, name));
        continue;
      }
      if (!S_ISREG(st.st_mode) || !IsTempCopyName(name)) continue;
      const base::Time modified = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      // A file exactly at the age limit still stays, and so does one whose time lies in the
      // future.
      if (now.Sub(modified) <= kStaleTempCopyAge) continue;  // a copy may be under way
      const std::string path = JoinPath(shown, name);
      if (::unlinkat(fd, e->d_name, 0) != 0) {
        // If someone else removed it first, it is neither counted nor reported.
        if (errno != ENOENT) note(base::Error::Errno(errno, "remove", path));
        continue;
      }
      base::Println("removed stale temporary copy:", base::Quote(path));
      ++out.removed;
    }
    ::closedir(d);  // closes fd too
  }
  return out;
}

base::Error CopyFile(const std::string& src, const std::string& dst) {
  return CopyInto(src, dst, Place::Replace);
}

base::Error CopyFileAt(const std::string& src, int dirFd, const std::string& dir,
                       const std::string& leaf) {
  return CopyInto(src, dirFd, dir, leaf, Place::Replace);
}

File::ConflictCopyResult File::CreateConflictCopy(const std::string& fullPath, base::Time t) const {
  ConflictCopyResult out;
  auto abs = AbsPath(fullPath);
  if (!abs) {
    out.err = abs.error();
    return out;
  }
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) {
    // A source that is gone leaves nothing to copy, so the result goes back without an error.
    if (errno != ENOENT) out.err = base::Error::Errno(errno, "lstat", *abs);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err =
        base::Error::Format("CreateConflictCopy error - source is not a regular file: {}", *abs);
    return out;
  }

  std::string baseName = Name;
  std::string ext;
  // Splits at the last dot: "x.tar.gz" gives "x.tar" and ".gz". A name like ".profile" has an
  // empty base and is all extension. The parts come from Name, not from fullPath.
  if (size_t dot = Name.rfind('.'); dot != std::string::npos) {
    baseName = Name.substr(0, dot);
    ext = Name.substr(dot);
  }

  std::string dir = DirName(*abs);
  if (dir == ".") dir.clear();
  struct stat dst {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &dst) != 0) {
    if (errno == ENOENT) {
      out.err = base::Error::Format(
          "CreateConflictCopy error - directory target does not exist for file: {}", *abs);
    } else {
      out.err = base::Error::Errno(errno, "stat", dir);
    }
    return out;
  }

  const std::string when = HumanTime(t);
  // The first try has no counter, the next ones end in " - 1", " - 2" and so on before the closing
  // parenthesis.
  for (uint64_t counter = 0;; ++counter) {
    const std::string counterText = counter == 0 ? "" : fmt::format(" - {}", counter);
    const std::string name = fmt::format("{} ({}{}){}", baseName, when, counterText, ext);
    auto candidate = AbsPath(JoinPath(dir, name));
    if (!candidate) {
      out.err = candidate.error();
      return out;
    }
    struct stat cst {};
    // Anything under the name counts as taken, even a dangling link. The look saves copying the
    // whole file just to find the name in use.
    if (::lstat(candidate->c_str(), &cst) == 0) continue;
    if (errno != ENOENT) {
      out.err = base::Error::Errno(errno, "lstat", *candidate);
      return out;
    }
    base::Error err = CopyInto(*abs, *candidate, Place::NoReplace);
    // Another writer took the name between the look and the rename.
    if (err && err.Errnum() == EEXIST) continue;
    // From here OK and outPath are filled in whatever CopyInto gave, so a caller has to look at
    // err as well.
    out.OK = true;
    out.outPath = *candidate;
    out.err = err;
    return out;
  }
}

File::ConflictCopyResult File::CreateConflictCopyAt(int dirFd, const std::string& dir,
                                                    const std::string& leaf, base::Time t) const {
  ConflictCopyResult out;
  const std::string src = JoinPath(dir, leaf);
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) out.err = base::Error::Errno(errno, "lstat", src);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err =
        base::Error::Format("CreateConflictCopy error - source is not a regular file: {}", src);
    return out;
  }
  // The source is read through the folder's descriptor too.
  const std::string source = "/proc/self/fd/" + std::to_string(dirFd) + "/" + leaf;

  // Name shapes the name of the copy, while leaf says which file is read; the two need not be
  // equal.
  std::string baseName = Name;
  std::string ext;
  if (size_t dot = Name.rfind('.'); dot != std::string::npos) {
    baseName = Name.substr(0, dot);
    ext = Name.substr(dot);
  }
  const std::string when = HumanTime(t);
  for (uint64_t counter = 0;; ++counter) {
    const std::string counterText = counter == 0 ? "" : fmt::format(" - {}", counter);
    const std::string name = fmt::format("{} ({}{}){}", baseName, when, counterText, ext);
    // The name goes to *at calls relative to dirFd, where a slash would lead into another folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      out.err = base::Error::Format("CreateConflictCopy error - bad name: {}", src);
      return out;
    }
    struct stat cst {};
    if (::fstatat(dirFd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) {
      out.err = base::Error::Errno(errno, "lstat", JoinPath(dir, name));
      return out;
    }
    base::Error err = CopyInto(source, dirFd, dir, name, Place::NoReplace);
    // Another writer took the name between the look and the rename.
    if (err && err.Errnum() == EEXIST) continue;
    out.OK = true;
    out.outPath = JoinPath(dir, name);
    out.err = err;
    return out;
  }
}

base::Result<std::string> MoveFolderAsideAt(int dirFd, const std::string& dir,
                                            const std::string& leaf, base::Time t) {
  // The folder is renamed within its parent, so everything below moves with it and nothing is
  // copied.
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Error::Errno(errno, "lstat", JoinPath(dir, leaf));
  if (!S_ISDIR(st.st_mode))
    return base::Error::Format("not a folder: {}", JoinPath(dir, leaf));
  const std::string when = HumanTime(t);
  for (uint64_t counter = 0;; ++counter) {
    const std::string counterText = counter == 0 ? "" : fmt::format(" - {}", counter);
    // The name is not split at a dot as for files: "photos.old" becomes "photos.old (...)".
    const std::string name = fmt::format("{} ({}{})", leaf, when, counterText);
    // No look beforehand is needed, because a failed rename costs little and the flag keeps an
    // existing item from being replaced.
    if (::renameat2(dirFd, leaf.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
      (void)::fsync(dirFd);
      return JoinPath(dir, name);
    }
    // Only a taken name leads to the next counter. There is no way round by a hard link as in
    // CopyInto, since folders cannot have one, so other errors are final.
    if (errno != EEXIST) return base::Error::Errno(errno, "rename", JoinPath(dir, leaf));
  }
}

}  // namespace mervox::fileinfo
