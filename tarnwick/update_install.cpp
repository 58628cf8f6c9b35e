#include "tarnwick/update_install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "base/strings.hpp"
#include "tarnwick/unpack.hpp"

namespace tarnwick {

namespace {

base::Error BadUpdate(std::string why) {
  return base::Error(base::ErrorKind::Data, "update: " + std::move(why));
}

// The parent folders of path beneath root, made when missing.
base::Error MakeParents(const std::string& root, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = root + "/" + path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Error::Errno(errno, "mkdir", dir);
  }
  return {};
}

// Where the agents lie in a build's archive.
constexpr std::string_view kAgentsPrefix = "lib/tidewell/";
// The folders in which a build's agents wait for its app's start.
constexpr std::string_view kPendingPrefix = ".pending-build-";

void SyncDirs(std::initializer_list<std::string> dirs) {
  for (const std::string& d : dirs) {
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

// Renames what lies in from (at rel beneath it) into to: a folder that is
// missing there moves whole, one that is there is merged.
base::Error MoveInto(const std::string& from, const std::string& to, const std::string& rel,
                     std::vector<std::string>& placed) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(from, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return base::Error::Errno(ec.value(), "open", from);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string src = from + "/" + name, dest = to + "/" + name;
    struct stat s, d;
    if (::lstat(src.c_str(), &s) != 0) return base::Error::Errno(errno, "lstat", src);
    bool destIsDir = ::lstat(dest.c_str(), &d) == 0 && S_ISDIR(d.st_mode);
    if (S_ISDIR(s.st_mode) && destIsDir) {
      if (auto err = MoveInto(src, dest, rel + name + "/", placed)) return err;
      continue;
    }
    if (destIsDir) return BadUpdate("the installed " + base::Quote(dest) + " is a folder");
    if (::rename(src.c_str(), dest.c_str()) != 0) return base::Error::Errno(errno, "rename", dest);
    placed.push_back(rel + name);
  }
  return {};
}

class Staging {
 public:
  ~Staging() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // links are removed, never followed
  }
  std::string path;
};

}  // namespace

std::string InstallRootOf(const std::string& exePath) {
  std::filesystem::path p(exePath);
  return p.parent_path().parent_path().string();
}

bool InstallWritable(const std::string& root) {
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  for (const char* sub : {"/bin", "/lib/tidewell"}) {
    std::string dir = root + sub;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  }
  return true;
}

std::string PendingAgentsDir(const std::string& agentsDir, int64_t build) {
  return agentsDir + "/" + std::string(kPendingPrefix) + std::to_string(build);
}

base::Result<std::vector<std::string>> InstallArchive(std::string_view archive,
                                                      const std::string& root, int64_t build) {
  Staging staging;
  std::string tmpl = root + "/.tarnwick-update-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::Error::Errno(errno, "mkdtemp", root);
  staging.path = tmpl;
  auto entries = UnpackTarGz(archive, staging.path);
  if (!entries.ok()) return entries.error();

  // Only the app's own files: in a shared folder such as /usr/local, a
  // build must never replace a file of another program or of the user.
  bool haveAgents = false;
  for (const UnpackedEntry& e : *entries) {
    const std::string& p = e.path;
    bool agent = p.rfind(kAgentsPrefix, 0) == 0;
    bool own = p == "bin" || p == "lib" || p == "lib/tidewell" || p == "bin/tarnwick" || agent;
    if (!own)
      return BadUpdate("the archive holds " + base::Quote(p) + ", which is none of the app's files");
    haveAgents = haveAgents || agent;
  }
  bool haveApp = false;
  for (const UnpackedEntry& e : *entries)
    if (e.path == "bin/tarnwick" && e.kind == UnpackedEntry::kFile && (e.mode & 0100))
      haveApp = true;
  if (!haveApp) return BadUpdate("the archive holds no executable bin/tarnwick");

  // Nothing moves until every destination can take its entry (the agents'
  // at the next start).
  for (const UnpackedEntry& e : *entries) {
    std::string dest = root + "/" + e.path;
    struct stat st;
    if (e.kind == UnpackedEntry::kDir) {
      if (::stat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return BadUpdate("the installed " + base::Quote(e.path) + " is no folder");
    } else if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return BadUpdate("the installed " + base::Quote(e.path) + " is a folder");
    }
  }
  std::vector<std::string> placed;
  for (const UnpackedEntry& e : *entries) {
    if (e.kind != UnpackedEntry::kDir || e.path.rfind(kAgentsPrefix, 0) == 0) continue;
    if (auto err = MakeParents(root, e.path)) return err;
    std::string dest = root + "/" + e.path;
    if (::mkdir(dest.c_str(), e.mode) != 0 && errno != EEXIST)
      return base::Error::Errno(errno, "mkdir", dest);
  }
  // The agents first, all in one folder that appears at once: should the
  // install stop before the app is renamed, the old app's next start finds
  // them waiting for another build and removes them.
  const std::string agentsDir = root + "/lib/tidewell";
  const std::string pending = PendingAgentsDir(agentsDir, build);
  if (haveAgents) {
    if (auto err = MakeParents(root, "lib/tidewell/")) return err;
    const std::string src = staging.path + "/lib/tidewell";
    // The same build installed again before a start: the folders trade
    // places, so that one of them waits at every moment.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, pending.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != ENOENT || ::rename(src.c_str(), pending.c_str()) != 0)
        return base::Error::Errno(errno, "rename", pending);
    }
    for (const UnpackedEntry& e : *entries)
      if (e.path.rfind(kAgentsPrefix, 0) == 0)
        placed.push_back(pending.substr(root.size() + 1) + e.path.substr(kAgentsPrefix.size() - 1));
  }
  for (const UnpackedEntry& e : *entries) {
    if (e.kind == UnpackedEntry::kDir || e.path.rfind(kAgentsPrefix, 0) == 0) continue;
    if (auto err = MakeParents(root, e.path)) return err;
    std::string dest = root + "/" + e.path;
    std::string src = staging.path + "/" + e.path;
    if (::rename(src.c_str(), dest.c_str()) != 0) return base::Error::Errno(errno, "rename", dest);
    placed.push_back(e.path);
  }
  // The new names reach the disk before the build counts as installed.
  SyncDirs({root, root + "/bin", agentsDir, pending});
  return placed;
}

base::Result<std::vector<std::string>> FinishInstall(const std::string& agentsDir, int64_t build) {
  std::vector<std::string> placed;
  std::error_code ec;
  std::vector<std::string> waiting;
  for (auto it = std::filesystem::directory_iterator(agentsDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kPendingPrefix, 0) == 0) waiting.push_back(name);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Error::Errno(ec.value(), "open", agentsDir);
  const std::string mine = PendingAgentsDir(agentsDir, build);
  base::Error failed;
  for (const std::string& name : waiting) {
    const std::string dir = agentsDir + "/" + name;
    if (dir == mine) {
      failed = MoveInto(dir, agentsDir, "", placed);
      if (!failed) std::filesystem::remove_all(dir, ec);
    } else {
      std::filesystem::remove_all(dir, ec);  // links are removed, never followed
    }
  }
  SyncDirs({agentsDir});
  if (failed) return failed;
  return placed;
}

}  // namespace tarnwick
