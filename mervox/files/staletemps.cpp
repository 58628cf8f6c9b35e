/*
 * Clears leftovers in two places: temporary copies inside a watched folder, and the staging folder
 * of its downloads. RemoveStaleTemps opens the root and lets Sweep recurse, choosing files by name
 * form and age. ResetStagingDir empties its folder whatever the names or ages, so it must run
 * before a download into that folder starts.
 */
#include "mervox/files/staletemps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"

namespace mervox::files {
namespace {

// Conflict and file copies, and downloads, each under their own prefix.
constexpr std::string_view kPrefixes[] = {".tidewell-copy-", ".tidewell-download-"};
constexpr size_t kRandom = 10;

base::Time MTime(const struct stat& st) {
  return base::Time::FromUnixNano(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// Walks the folder open at dirFd (taken over and closed here).
void Sweep(int dirFd, const std::string& path, base::Time processStart, base::Time now,
           int64_t& removed, int depth) {
  // From here the stream owns dirFd and closedir closes it; the plain close covers the case that
  // no stream came about. A folder that cannot be listed is passed over without an error.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsTempCopyName(name)) continue;
    base::Time m = MTime(st);
    // With a start at 12:00, a copy written at 11:59 goes and one from 12:01 stays, until its last
    // write is more than 24 hours ago.
    if (!(m.Before(processStart) || now.Sub(m) > base::hours(24))) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) {
      ++removed;
      base::Println("removed stale temporary copy:", path + "/" + name);
    }
  }
  if (depth < 256) {
    for (const auto& s : subdirs) {
      // The parent stream stays open because openat works relative to it, so one descriptor is
      // held per level. O_NOFOLLOW fails the open if a link took the folder's place after fstatat.
      int fd = ::openat(::dirfd(d), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) Sweep(fd, path + "/" + s, processStart, now, removed, depth + 1);
    }
  }
  ::closedir(d);
}

}  // namespace

bool IsTempCopyName(const std::string& name) {
  for (std::string_view prefix : kPrefixes) {
    // The length test also keeps name[i] in range: 15 + 10 + 1 = 26 characters for the copy
    // prefix, 19 + 10 + 1 = 30 for the download prefix.
    if (name.size() != prefix.size() + kRandom + 1) continue;
    if (std::string_view(name).substr(0, prefix.size()) != prefix || name.back() != '~') continue;
    bool ok = true;
    for (size_t i = prefix.size(); i < prefix.size() + kRandom; ++i) {
      char c = name[i];
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
    if (ok) return true;
  }
  return false;
}

base::Result<int64_t> RemoveStaleTemps(const std::string& root, base::Time processStart,
                                       base::Time now) {
  // The watched folder may itself be a link (the user's choice, followed
  // like everywhere else); below it no link is followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::Errno(errno, "open", root);
  int64_t removed = 0;
  Sweep(fd, root, processStart, now, removed, 0);
  return removed;
}

std::string StagingDir(const std::string& confDir, const std::string& walkPath) {
  // FNV-1a: the same name for the same folder in every build.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : walkPath) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{}/staging/{:016x}", confDir, h);
}

base::Error MakeStagingDir(const std::string& dir) {
  // mkdir makes one level at a time, so the parent goes first and confDir itself must exist. A
  // folder already there keeps its mode.
  const std::string parent = dir.substr(0, dir.rfind('/'));
  for (const std::string& d : {parent, dir})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Error::Errno(errno, "mkdir", d);
  return {};
}

base::Result<int64_t> ResetStagingDir(const std::string& dir) {
  if (auto err = MakeStagingDir(dir)) return err;
  auto entries = [&]() -> base::Result<int64_t> {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return base::Error::Errno(errno, "open", dir);
    int64_t n = 0;
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
    ::closedir(d);
    return n;
  };
  // Counts the entries directly in dir, not what lies below: two download folders with three files
  // between them give 2.
  auto before = entries();
  if (!before) return before.error();
  if (*before == 0) return int64_t{0};
  // Depth first, never through a link; the folder itself stays.
  ::nftw(
      dir.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW* ftw) {
        // Level 0 is dir itself. Returning 0 keeps the walk going even after a failed removal; the
        // second count finds what was left.
        if (ftw->level == 0) return 0;
        if (flag == FTW_DP)
          ::rmdir(p);
        else
          ::unlink(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  auto after = entries();
  if (!after) return after.error();
  if (*after > 0) return base::Error::Format("staging folder not emptied: {}", dir);
  base::Println("removed stale download staging:", dir, *before);
  return *before;
}

}  // namespace mervox::files
