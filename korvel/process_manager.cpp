#include "korvel/process_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/output.hpp"
#include "korvel/resources.hpp"
#include "korvel/utf8_chunks.hpp"

extern char** environ;

namespace korvel {

const base::Error& ErrExecutableNotFound() {
  static const base::Error& e = *new base::Error(base::ErrorKind::NotFound, "executableNotFound");
  return e;
}

namespace {

// Through syscall(2): Debian 12's <sys/pidfd.h> declares these without C
// linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reads the child's output until its end, or until told to stop, and then
// takes what is still in the pipe without waiting.
class OutputReader {
 public:
  OutputReader(int fd, const ProcessManager::StandardOutput& out) : fd_(fd), out_(out) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~OutputReader() { Finish(); }

  // Lets the reader drain what is buffered and end; waits for it.
  void Finish() {
    if (!thread_.joinable()) return;
    if (stop_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    thread_.join();
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
  }

 private:
  // False at the end of the output (or on a read error).
  bool ReadOnce() {
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      // The end of the output is handed on as an empty text.
      out_(std::string());
      return false;
    }
    if (auto text = chunks_.Push(std::string_view(buf, static_cast<size_t>(n)))) out_(*text);
    return true;
  }

  void Loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      int r = ::poll(p, stop_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!ReadOnce()) return;
        continue;
      }
      if (p[1].revents & POLLIN) break;
    }
    // The child has ended: take what it wrote before, but never wait for a
    // descendant that still holds the pipe open.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        out_(std::string());
        return;
      }
      if (auto text = chunks_.Push(std::string_view(buf, static_cast<size_t>(n)))) out_(*text);
    }
  }

  int fd_;
  const ProcessManager::StandardOutput& out_;
  int stop_ = -1;
  Utf8Chunks chunks_;
  std::thread thread_;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ProcessManager::ProcessManager(ProcessManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::DefaultClock()) {}

ProcessManager::~ProcessManager() { cancel(); }

void ProcessManager::AppendArgument(std::string a) {
  std::lock_guard l(mu_);
  arguments_.push_back(std::move(a));
}

void ProcessManager::ReplaceArgument(std::string_view name, std::string a) {
  const std::string prefix = "-" + std::string(name) + "=";
  std::lock_guard l(mu_);
  for (std::string& old : arguments_) {
    if (old.starts_with(prefix)) {
      old = std::move(a);
      return;
    }
  }
  arguments_.push_back(std::move(a));
}

void ProcessManager::addPIDAsArgument(std::string_view name) {
  addArgument(name, static_cast<int32_t>(::getpid()));
}

std::vector<std::string> ProcessManager::arguments() const {
  std::lock_guard l(mu_);
  return arguments_;
}

void ProcessManager::cancel() {
  {
    std::lock_guard l(mu_);
    cancelled_ = true;
    TerminateLocked();
  }
  cv_.notify_all();
}

void ProcessManager::TerminateLocked() {
  if (pidfd_ >= 0) {
    PidfdSendSignal(pidfd_, SIGTERM);
  } else if (pid_ > 0) {
    // Not reaped yet (waited for with WNOWAIT), so the id is still the child's.
    ::kill(pid_, SIGTERM);
  }
}

bool ProcessManager::isCancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

void ProcessManager::terminateCurrentTask() {
  std::lock_guard l(mu_);
  TerminateLocked();
}

pid_t ProcessManager::currentPid() const {
  std::lock_guard l(mu_);
  return pid_;
}

bool ProcessManager::Pause(base::Duration d) {
  auto fired = std::make_shared<bool>(false);
  auto timer = clock_.AfterFunc(d, [this, fired] {
    {
      std::lock_guard l(mu_);
      *fired = true;
    }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return *fired || cancelled_; });
  bool ok = !cancelled_;
  l.unlock();
  timer->Stop();
  return ok;
}

void ProcessManager::RunProces(const std::optional<std::string>& binURL, bool withRetry,
                               const StandardOutput& standardOutput,
                               const TaskExitNotification& taskExitNotification) {
  base::Duration pause = options_.firstPause;
  for (;;) {
    if (isCancelled()) return;
    const base::Time start = clock_.Now();
    RunTask(binURL, standardOutput, taskExitNotification);
    if (!withRetry) return;
    if (clock_.Now().Sub(start) < options_.shortRun) {
      if (!Pause(pause)) return;
      pause = std::min(pause * 2, options_.longestPause);
    } else {
      pause = options_.firstPause;
    }
  }
}

void ProcessManager::RunProcesByName(std::string_view binName, bool withRetry,
                                     const StandardOutput& standardOutput,
                                     const TaskExitNotification& taskExitNotification) {
  const std::string dir = options_.resourcesDir.empty() ? ResourcesDir() : options_.resourcesDir;
  RunProces(ResourcePath(dir, binName), withRetry, standardOutput, taskExitNotification);
}

void ProcessManager::RunTask(const std::optional<std::string>& binURL,
                             const StandardOutput& standardOutput,
                             const TaskExitNotification& taskExitNotification) {
  if (!binURL) {
    taskExitNotification(ErrExecutableNotFound());
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    taskExitNotification(base::Error::Errno(errno, "pipe"));
    return;
  }
  SpawnSetup setup;
  // The pipe becomes standard output; dup2 drops close-on-exec on the copy.
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  int spawnErr = 0;
  bool started = false;
  {
    std::lock_guard l(mu_);
    // Checked under the lock that cancel takes: a cancel is never missed
    // between this check and the start.
    if (!cancelled_) {
      args.push_back(*binURL);
      args.insert(args.end(), arguments_.begin(), arguments_.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      spawnErr =
          ::posix_spawn(&pid, binURL->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      if (spawnErr == 0) {
        started = true;
        pid_ = pid;
        // The child cannot be reaped by anyone but us, so its id stays its
        // own until we wait for it: the pidfd is sure to refer to it.
        pidfd_ = PidfdOpen(pid);
      }
    }
  }
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    if (spawnErr != 0) taskExitNotification(base::Error::Errno(spawnErr, "fork/exec", *binURL));
    return;
  }

  OutputReader reader(fds[0], standardOutput);
  int pidfd;
  pid_t pid;
  {
    std::lock_guard l(mu_);
    pidfd = pidfd_;
    pid = pid_;
  }
  if (pidfd >= 0) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
  } else {
    // Without a pidfd: wait without reaping, so the id stays the child's
    // while terminateCurrentTask may still use it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  {
    std::lock_guard l(mu_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
  }
  if (pidfd < 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reader.Finish();
  if (::close(fds[0]) != 0) {
    base::Println("task pipe exit error:", base::Error::Errno(errno, "close").Text());
  }
  taskExitNotification(base::Error());
}

}  // namespace korvel
