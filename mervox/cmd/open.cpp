#include "mervox/cmd/open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/output.hpp"
#include "base/path.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"

namespace mervox::cmd {
namespace {

// Collects ended children. One thread for the process, started on first use,
// asleep in poll(2) on a process descriptor per child (and a wake-up
// descriptor for new ones) until one ends: xdg-open may live for hours, and
// nothing polls meanwhile. Where the kernel has no process descriptors, a
// thread per child blocks in waitpid instead.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // never destroyed: its thread may outlive main
    return *r;
  }
  void Add(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      BlockingReap(pid);
      return;
    }
    std::lock_guard lk(mu_);
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) {  // no way to wake the thread: block for this one child
        ::close(pidfd);
        BlockingReap(pid);
        return;
      }
      base::Go("reaper", [this] { Loop(); });
    }
    children_.push_back({pid, pidfd});
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  static void BlockingReap(pid_t pid) {
    base::Go("reaper", [pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<Child> watched;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        watched = children_;
        fds.assign(1, pollfd{wake_, POLLIN, 0});
      }
      for (const Child& c : watched) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const Child& c = watched[i - 1];
        int status;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r != c.pid && !(r < 0 && errno == ECHILD)) continue;
        std::lock_guard lk(mu_);
        std::erase_if(children_, [&](const Child& x) { return x.pidfd == c.pidfd; });
        ::close(c.pidfd);
      }
    }
  }

  std::mutex mu_;
  std::vector<Child> children_;  // under mu_
  int wake_ = -1;                // under mu_ until set, then fixed
};

}  // namespace

base::Error StartDetached(const std::vector<std::string>& argv) {
  auto spawned = base::SpawnQuiet(argv);
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;
  Reaper::Get().Add(pid);
  return {};
}

base::Result<std::string> AbsPath(const std::string& path) { return base::AbsPath(path); }

void OpenDirPath(const std::string& path) {
  base::Println("open:", path);
  if (path.empty()) return;
  auto abs = AbsPath(path);
  if (!abs.ok()) {
    base::Println("open error:", abs.error().Text());
    return;
  }
  if (auto err = StartDetached({kOpenCommand, *abs})) base::Println("open error:", err.Text());
}

void OpenWeb(const std::string& baseAddress, int64_t groupID) {
  base::Println("open webpage for groupID:", groupID);
  if (auto err = StartDetached({kOpenCommand, fmt::format("{}/{}", baseAddress, groupID)}))
    base::Println("open error:", err.Text());
}

}  // namespace mervox::cmd
