/*
 * Runs a child command on a background task and ties its life to a cancellable context. Start
 * hands copies of the current context, command and channel to a task that calls RunCommand; Stop
 * cancels that context, which kills the child, and makes a new one for the next Start. The lock
 * guards the running mark and the context pair but is not held while the child runs. A command
 * that ends by itself leaves the record marked running until Stop.
 */
#include "mervox/caf/caf.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"

namespace mervox::caf {

std::vector<std::string> DefaultCommand(pid_t pid) {
  return {"systemd-inhibit", "--what=sleep:idle", "--who=mervox", "--why=Syncing files",
          "--mode=block",   "tail",              "--pid=" + std::to_string(pid),
          "-f",             "/dev/null"};
}

base::Error RunCommand(const base::Context& ctx, const std::vector<std::string>& argv) {
  auto spawned = base::SpawnQuiet(argv);
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;

  // The kill on cancel must never reach a recycled id: the child is waited
  // for without being reaped, marked ended under the lock, and only then
  // reaped.
  auto mu = std::make_shared<std::mutex>();
  auto ended = std::make_shared<bool>(false);
  // The callback shares ownership of the lock and the flag, so both stay valid even if it is still
  // running when this function returns.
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
    // Start recognises the kill by this text; with another wording, a plain Stop would be reported
    // as an error.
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
  // The task works on copies and never touches the record, so Stop can replace ctx_ while the task
  // keeps the context it was started with.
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
  // Must come before the pair is replaced, since the new cancel function no longer reaches the
  // running child. Stop does not wait for the child to end.
  cancel_();
  std::tie(ctx_, cancel_) = base::WithCancel(parentCtx_);
}

// Leaves the running mark and the cancelled context in place; Stop is what gives the next Start a
// live one.
void Caf::CancelCurrent() {
  std::lock_guard lk(mu_);
  cancel_();
}

bool Caf::IsRunning() {
  std::lock_guard lk(mu_);
  return isRunning_;
}

}  // namespace mervox::caf
