#include "korvel/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/appexit.hpp"
#include "base/output.hpp"

namespace korvel {

namespace {

// A folder of ours: made 0700 when missing; an existing one must be a real
// folder, not a link.
base::Error OwnDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::Errno(errno, "mkdir", dir);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Error::Errno(errno, "lstat", dir);
  if (!S_ISDIR(st.st_mode)) return base::Error::Errno(ENOTDIR, "open", dir);
  return {};
}

std::mutex& HeldMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Locks held by this process, by name; never closed.
std::map<std::string, int, std::less<>>& Held() {
  static auto* held = new std::map<std::string, int, std::less<>>;
  return *held;
}

}  // namespace

std::vector<std::string> SingleInstanceLockDirs() {
  std::vector<std::string> dirs;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    dirs.push_back(std::string(run) + "/tidewell");
  }
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    config = x;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    config = std::string(home) + "/.config";
  }
  if (!config.empty()) dirs.push_back(config + "/tidewell");
  return dirs;
}

base::Result<bool> AcquireSingleInstanceLock(std::string_view name) {
  std::lock_guard l(HeldMu());
  if (Held().find(name) != Held().end()) return true;
  base::Error last = base::Error(base::ErrorKind::NotFound, "no folder for the lock file");
  for (const std::string& dir : SingleInstanceLockDirs()) {
    // The configuration folder's parent (~/.config) may be missing on a fresh account.
    ::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
    if (auto err = OwnDir(dir)) {
      last = err;
      continue;
    }
    const std::string path = dir + "/" + std::string(name) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      last = base::Error::Errno(errno, "open", path);
      continue;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return false;
      return base::Error::Errno(err, "flock", path);
    }
    Held().emplace(std::string(name), fd);
    return true;
  }
  return last;
}

void ExitAppIfAlreadyOpen(std::string_view name) {
  auto held = AcquireSingleInstanceLock(name);
  if (!held.ok()) {
    base::Println("single instance check:", held.error().Text());
    return;
  }
  if (!*held) {
    base::Println("Application already opened.  Exiting ...");
    base::Exit(0);
  }
}

}  // namespace korvel
