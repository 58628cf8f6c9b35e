/*
 * Decides when this process must end, by polling another process or a lock file from a background
 * task. The lock hand-over first asks whether a second process with our executable name runs, then
 * creates, holds and removes the file before it starts to watch for it. Waits end early with the
 * context, and the exits come from the options.
 */
#include "mervox/appexit/appexit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/output.hpp"
#include "base/timer.hpp"
#include "mervox/osext/osext.hpp"

namespace mervox::appexit {
namespace {

// False also when the stat file cannot be read, so ProcessExists then relies on the kill result
// alone.
bool IsZombie(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  // "pid (comm) S ...": the state follows the last ')'.
  auto close = s.rfind(')');
  // The name may hold parentheses itself: in "7 (a) b) Z 1" the last ')' is the one before " Z",
  // and two characters on stands the state.
  if (close == std::string_view::npos || close + 2 >= s.size()) return false;
  char state = s[close + 2];
  return state == 'Z' || state == 'X';
}

// lstat does not follow links, so a dangling link at the path counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool ProcessExists(int64_t pid) {
  // The range is checked before the cast: 2^40 would be cut to 0 in a 32-bit pid_t.
  if (pid < 1 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !IsZombie(pid);
}

void PID(const base::Context& ctx, base::CancelFunc cancel, const int64_t* pid, PIDOptions opts) {
  if (pid == nullptr || *pid == 0) return;
  // Copied because the watcher outlives this call, and the caller's variable may not.
  const int64_t id = *pid;
  base::Println("Exit when the following process id (pid) exits:", id);
  base::Go("parentwatch", [ctx, cancel = std::move(cancel), id, opts = std::move(opts)] {
    for (;;) {
      if (base::Sleep(ctx, opts.interval)) break;  // the context ended
      if (!opts.exists(id)) break;
    }
    // Both ways out of the loop come here; the cancel goes first, while the process still runs.
    cancel();
    opts.exit(0);
  });
}

base::Result<bool> CountsTwoProcessesNamed(const std::string& name) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Error::Errno(errno, "open", "/proc");
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  int count = 0;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only wholly numeric entries are processes: "1234" passes, "self" does not.
    if (end == e->d_name || *end != '\0' || pid < 1) continue;
    auto exe = osext::ProcessExecutable(pid);
    if (!exe.ok()) {
      // Processes that vanished, kernel threads (no executable) and processes
      // we may not inspect are left out.
      int err = exe.error().Errnum();
      if (err == ENOENT || err == ESRCH || err == EACCES || err == EPERM || err == EINVAL) continue;
      return exe.error();
    }
    // Our own process counts as well, so the second match is what proves another copy.
    if (osext::BaseName(*exe) == name && ++count >= 2) return true;
  }
  return false;
}

base::Result<bool> CheckIfClone(const base::Context&) {
  auto name = osext::ExecutableName();
  if (!name.ok()) return name.error();
  return CountsTwoProcessesNamed(*name);
}

base::Error CloneWithLockFile(const base::Context& ctx, const std::string& lockPath,
                              LockOptions opts) {
  auto clone = opts.checkIfClone(ctx);
  if (!clone.ok()) return clone.error();
  if (!*clone) ::unlink(lockPath.c_str());  // a stale lock of a copy that died holding it
  if (Exists(lockPath)) {
    base::Println("start lock exit");
    opts.exit(0);
    return {};
  }
  // Creating the file is the signal to older copies. With the defaults it stays for 2 s while they
  // look every 1 s, so the hold must stay longer than the poll.
  int fd = ::open(lockPath.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::Errno(errno, "open", lockPath);
  ::close(fd);
  if (base::Sleep(ctx, opts.hold)) {
    ::unlink(lockPath.c_str());
    return {};
  }
  ::unlink(lockPath.c_str());
  // Started only after our own file is removed; otherwise the watcher would take it for a newer
  // copy's and end this process.
  base::Go("lockwatch", [ctx, lockPath, opts = std::move(opts)] {
    for (;;) {
      if (Exists(lockPath)) {
        base::Println("lock exit");
        opts.exit(1);
        return;
      }
      if (base::Sleep(ctx, opts.poll)) return;
    }
  });
  return {};
}

}  // namespace mervox::appexit
