#include "mervox/cmd/open.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/output.hpp"
#include "base/path.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"

extern char** environ;

namespace mervox::cmd {
namespace {

// Collects ended children. One thread for the process, started on first use,
// looking every 50 ms while children are outstanding and sleeping otherwise.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // never destroyed: its thread may outlive main
    return *r;
  }
  void Add(pid_t pid) {
    std::lock_guard lk(mu_);
    pids_.push_back(pid);
    if (!started_) {
      started_ = true;
      base::Go("reaper", [this] { Loop(); });
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t p) {
        int status;
        pid_t r = ::waitpid(p, &status, WNOHANG);
        return r == p || (r < 0 && errno == ECHILD);
      });
      if (!pids_.empty()) cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

}  // namespace

base::Error StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Our sockets and files are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever we ignore.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT)
    return base::Error(
        base::ErrorKind::NotFound,
        fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
  if (rc != 0) return base::Error::Errno(rc, "fork/exec", argv[0]);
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
