#include "platform/instancelock/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace platform::instancelock {
namespace {

std::mutex& HeldMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// The lock files this process holds, by path; their descriptors stay open
// until the process ends.
std::map<std::string, int, std::less<>>& Held() {
  static auto* held = new std::map<std::string, int, std::less<>>;
  return *held;
}

// The process id the holder wrote, 0 when there is none (yet).
int64_t ReadHolder(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return 0;
  return pid;
}

// Writes our id over the file's content. The id is written before the old
// content is cut off, so a reader sees an old or the new id, never nothing.
base::Error WritePid(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return base::Error::Errno(errno, "write", path);
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    return base::Error::Errno(errno, "truncate", path);
  return {};
}

}  // namespace

base::Result<InstanceLock> HoldInstanceLock(const std::string& dir, std::string_view fileName) {
  const std::string path = dir + "/" + std::string(fileName);
  std::lock_guard l(HeldMu());
  if (Held().find(path) != Held().end()) return InstanceLock{true, 0};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::New("open " + path + ": not a regular file");
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Error::Errno(err, "flock", path);
    }
    // The holder writes its id right after it took the lock; give a holder
    // caught between the two a moment.
    int64_t holder = ReadHolder(fd);
    for (int i = 0; holder == 0 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holder = ReadHolder(fd);
    }
    ::close(fd);
    return InstanceLock{false, holder};
  }
  // A failed write leaves the lock ours all the same; only the holder's id
  // is then missing for a refused copy.
  (void)WritePid(fd, path);
  Held().emplace(path, fd);
  return InstanceLock{true, 0};
}

}  // namespace platform::instancelock
