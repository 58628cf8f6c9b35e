#include "mervox/caf/caf.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"

extern char** environ;

namespace mervox::caf {

std::vector<std::string> DefaultCommand(pid_t pid) {
  return {"systemd-inhibit", "--what=sleep:idle", "--who=mervox", "--why=Syncing files",
          "--mode=block",   "tail",              "--pid=" + std::to_string(pid),
          "-f",             "/dev/null"};
}

base::Error RunCommand(const base::Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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

  // The kill on cancel must never reach a recycled id: the child is waited
  // for without being reaped, marked ended under the lock, and only then
  // reaped.
  auto mu = std::make_shared<std::mutex>();
  auto ended = std::make_shared<bool>(false);
  uint64_t id = ctx.OnCancel([mu, ended, pid] {
    std::lock_guard lk(*mu);
    if (!*ended) ::kill(pid, SIGKILL);
  });
  siginfo_t info;
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(*mu);
    *ended = true;
  }
  ctx.Unregister(id);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::Format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return base::Error::New("signal: killed");
    return base::Error::Format("signal: {}", base::ToLower(::strsignal(sig)));
  }
  return base::Error::New("exit status unknown");
}

Caf::Caf(const base::Context& parent, std::vector<std::string> command)
    : parentCtx_(parent), ctx_(parent), command_(std::move(command)) {
  std::tie(ctx_, cancel_) = base::WithCancel(parentCtx_);
}

base::Result<std::unique_ptr<Caf>> Caf::New(const base::Context& parent,
                                            std::vector<std::string> command) {
  return std::unique_ptr<Caf>(new Caf(parent, std::move(command)));
}

void Caf::Start() {
  std::lock_guard lk(mu_);
  if (isRunning_) return;
  isRunning_ = true;
  base::Context ctx = ctx_;
  base::Context parent = parentCtx_;
  auto errCh = ErrCh;
  auto command = command_;
  base::Go("caffeinate", [ctx, parent, errCh, command] {
    base::Error err = RunCommand(ctx, command);
    if (!err || err.Text().find("signal: killed") != std::string::npos) return;
    base::Println("caffeinate error:", err.Text());
    // The loop may be gone with the agent's root context; never wait past it.
    base::SendCtx(parent, errCh, err);
  });
}

void Caf::Stop() {
  std::lock_guard lk(mu_);
  if (!isRunning_) return;
  isRunning_ = false;
  cancel_();
  std::tie(ctx_, cancel_) = base::WithCancel(parentCtx_);
}

void Caf::CancelCurrent() {
  std::lock_guard lk(mu_);
  cancel_();
}

bool Caf::IsRunning() {
  std::lock_guard lk(mu_);
  return isRunning_;
}

}  // namespace mervox::caf
