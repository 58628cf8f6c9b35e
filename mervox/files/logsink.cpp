#include "mervox/files/logsink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/output.hpp"

namespace mervox::files {
namespace {

struct Sink {
  std::mutex mu;
  int holders = 0;
  int fd = -1;
  base::LineWriter* writer = new base::LineWriter(-1);  // never destroyed
};

Sink& TheSink() {
  static auto* s = new Sink;
  return *s;
}

}  // namespace

base::Result<std::unique_ptr<LogFileHold>> LogFileHold::Acquire(const std::string& path) {
  Sink& s = TheSink();
  std::lock_guard lk(s.mu);
  if (s.holders == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Error::Errno(errno, "open", path);
    // A file the user made keeps its own mode on open; the log names every
    // synced path, so it becomes owner-only.
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
      int err = errno;
      ::close(fd);
      return base::Error::Errno(err, "chmod", path);
    }
    s.fd = fd;
    s.writer->SetFd(fd);
    base::Log().SetOutput(s.writer);
  }
  ++s.holders;
  return std::unique_ptr<LogFileHold>(new LogFileHold());
}

LogFileHold::~LogFileHold() {
  Sink& s = TheSink();
  std::lock_guard lk(s.mu);
  if (--s.holders > 0) return;
  base::Log().SetOutput(nullptr);
  // A logger that took this writer before the switch may still be on its
  // way to it. The writer is pointed at standard error first (waiting for a
  // write in progress), so that such a late line can never reach whatever
  // file is given this descriptor number once it is closed.
  s.writer->SetFd(STDERR_FILENO);
  ::close(s.fd);
  s.fd = -1;
}

int LogFileHold::Holders() {
  Sink& s = TheSink();
  std::lock_guard lk(s.mu);
  return s.holders;
}

}  // namespace mervox::files
