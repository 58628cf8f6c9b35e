/*
 * Runs a program with its standard streams on pipes and lets a test wait for its output and its
 * exit. Start forks, learns of a failed exec through a fourth pipe, then hands the parent's pipe
 * ends to a thread running ReadLoop, which fills the buffers under mu_ and wakes waiters through
 * cv_. Reaping is guarded by waitMu_ instead, so a thread polling for the exit does not hold up
 * one waiting for output; where both locks are held, waitMu_ is taken first. A free loopback port
 * and temporary folders are provided as well.
 */
#include "tests/support/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Runs before the fork, as the child may not allocate. With PATH "/a::/b" the name "sh" is tried
// as /a/sh, ./sh and /b/sh, an empty entry being the current directory. Without a match the bare
// name is left to execve.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return name;
}

// The map holds one entry per name, so a later setting replaces an earlier or inherited one. "A="
// keeps A with an empty value; "A" erases it.
std::vector<std::string> BuildEnv(const ChildOptions& o) {
  std::map<std::string, std::string> vars;  // name -> whole "NAME=value"
  if (o.inheritEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      vars[kv.substr(0, kv.find('='))] = kv;
    }
  }
  for (const auto& kv : o.env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      vars.erase(kv);
    } else {
      vars[kv.substr(0, eq)] = kv;
    }
  }
  std::vector<std::string> out;
  for (auto& [name, kv] : vars) out.push_back(kv);
  return out;
}

// The pointers lead into the strings of v, which must outlive them unchanged. execve finds the end
// of the list by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string Describe(const ExitStatus& s) {
  if (s.exited) return "exit status " + std::to_string(s.code);
  return "signal " + std::to_string(s.signal);
}

// Returns only after the exec has succeeded or failed, so a missing program is an error here, not
// an exit status of 127.
base::Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& options) {
  if (options.args.empty()) return base::Error::New("child: no program given");
  std::string program = ResolveProgram(options.args[0]);
  std::vector<std::string> args = options.args;
  std::vector<std::string> env = BuildEnv(options);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  // -1 marks an end that is not open, so closeAll works after any of the four pipe2 calls has
  // failed.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1}, status[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {out, err, in, status}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
      }
    }
  };
  // dup2 clears close-on-exec on 0, 1 and 2 only. Without the flag the program would also inherit
  // the write end of its own input and never see end of file there.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0 ||
      pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return base::Error::Errno(e, "pipe");
  }
  std::unique_ptr<Child> c(new Child());
  c->group_ = options.newProcessGroup;
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return base::Error::Errno(e, "fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to execve. The program starts
    // with no blocked signals and SIGPIPE at its default, whatever the test
    // thread had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // This comes before the exec that Start waits for, so the group already exists when a caller
    // can use KillGroup.
    if (options.newProcessGroup) setpgid(0, 0);
    if (options.endWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    int e = 0;
    if (dir && chdir(dir) != 0) {
      e = errno;
    } else {
      execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    // Reached only when chdir or execve failed. A successful execve closes status[1] instead,
    // which the parent reads as end of file.
    ssize_t ignored = write(status[1], &e, sizeof e);
    (void)ignored;
    // _exit skips the exit handlers and unflushed stdio buffers copied from the test process.
    _exit(127);
  }
  // With these copies left open, the output pipes would never reach end of file and the read of
  // status[0] below would hang.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  close(status[1]);
  c->pid_ = pid;
  int childErr = 0;
  ssize_t n;
  do {
    n = read(status[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The child is already on its way to _exit. Reaping it and resetting pid_ leaves the
    // destructor nothing to kill.
    waitpid(pid, nullptr, 0);
    c->pid_ = -1;
    close(out[0]);
    close(err[0]);
    close(in[1]);
    return base::Error::Errno(childErr, dir ? "chdir/exec" : "exec", program);
  }
  // A blocking write could deadlock: the reader stuck on a full input pipe, the child stuck on a
  // full output pipe that nobody drains.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // The thread owns these three descriptors from here on and closes them. Its raw Child pointer
  // stays valid because the destructor joins it.
  c->reader_ = std::thread(&Child::ReadLoop, c.get(), out[0], err[0], in[1], options.stdinData);
  return c;
}

void Child::ReadLoop(int outFd, int errFd, int inFd, std::string input) {
  // A child that exits before reading its input must not kill the test with
  // SIGPIPE: blocked here, the write fails with EPIPE instead.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  size_t written = 0;
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  std::string buf(64 * 1024, '\0');
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || (outClosed_ && errClosed_)) break;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A closed stream is left out, since poll would report its hang-up at once on each pass and
      // the loop would spin.
      if (!outClosed_) {
        outIdx = n;
        fds[n++] = {outFd, POLLIN, 0};
      }
      if (!errClosed_) {
        errIdx = n;
        fds[n++] = {errFd, POLLIN, 0};
      }
    }
    if (inFd >= 0) {
      inIdx = n;
      fds[n++] = {inFd, POLLOUT, 0};
    }
    // The 50 ms limit brings the loop back to stop_ even when no pipe has news.
    int r = poll(fds, n, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A write may take only part of the input, and `written` keeps the place. Closing after the
      // last byte gives the child its end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    for (int idx : {outIdx, errIdx}) {
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t got = read(fds[idx].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (got <= 0) {
        (idx == outIdx ? outClosed_ : errClosed_) = true;
      } else if (idx == outIdx) {
        out_.append(buf.data(), static_cast<size_t>(got));
        outChunks_.emplace_back(buf.data(), static_cast<size_t>(got));
      } else {
        err_.append(buf.data(), static_cast<size_t>(got));
      }
      cv_.notify_all();
    }
  }
  if (inFd >= 0) close(inFd);
  close(outFd);
  close(errFd);
  std::lock_guard<std::mutex> lock(mu_);
  // Set here too for an exit by stop_ or a failed poll, so nobody keeps waiting on a stream that
  // is no longer read.
  outClosed_ = errClosed_ = true;
  cv_.notify_all();
}

std::string Child::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::StdoutFrom(size_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  return offset < out_.size() ? out_.substr(offset) : std::string();
}

std::string Child::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::vector<std::string> Child::StdoutChunks() {
  std::lock_guard<std::mutex> lock(mu_);
  return outChunks_;
}

bool Child::WaitFor(std::string Child::*buf, const bool Child::*closed, std::string_view text,
                    base::Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The closed flag only ends the wait early; the search afterwards decides, so text that arrived
  // just before end of file counts.
  cv_.wait_for(lock, limit,
               [&] { return (this->*buf).find(text) != std::string::npos || this->*closed; });
  return (this->*buf).find(text) != std::string::npos;
}

bool Child::WaitStdout(std::string_view text, base::Duration limit) {
  return WaitFor(&Child::out_, &Child::outClosed_, text, limit);
}

bool Child::WaitStderr(std::string_view text, base::Duration limit) {
  return WaitFor(&Child::err_, &Child::errClosed_, text, limit);
}

bool Child::WaitStdoutLines(size_t n, base::Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  auto enough = [&] {
    return static_cast<size_t>(std::count(out_.begin(), out_.end(), '\n')) >= n;
  };
  cv_.wait_for(lock, limit, [&] { return enough() || outClosed_; });
  return enough();
}

// The caller holds waitMu_. The status is stored once, under mu_ as well because Wait reads it
// under that lock, and later calls answer from it.
bool Child::ReapLocked(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  std::lock_guard<std::mutex> lock(mu_);
  status_ = s;
  return true;
}

std::optional<ExitStatus> Child::Wait(base::Duration limit) {
  const auto deadline = Clock::now() + limit;
  {
    std::lock_guard<std::mutex> w(waitMu_);
    while (!ReapLocked(false)) {
      // Checked after a reap attempt, so even a zero limit looks once.
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The pipes reach end of file once every writer is gone; a grandchild that
  // kept them open gets a short grace, then is left alone.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return outClosed_ && errClosed_; });
  return status_;
}

bool Child::Running() {
  std::lock_guard<std::mutex> w(waitMu_);
  return !ReapLocked(false);
}

void Child::Signal(int sig) {
  std::lock_guard<std::mutex> w(waitMu_);
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

void Child::KillGroup(int sig) {
  std::lock_guard<std::mutex> w(waitMu_);
  // No check of status_: a group can outlive its leader, and grandchildren must stay reachable.
  if (group_ && pid_ > 0) kill(-pid_, sig);
}

Child::~Child() {
  {
    std::lock_guard<std::mutex> w(waitMu_);
    if (!status_ && pid_ > 0) {
      if (group_) kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      ReapLocked(true);
    } else if (group_ && pid_ > 0) {
      kill(-pid_, SIGKILL);  // leftovers of the group
    }
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return outClosed_ && errClosed_; });
    // Processes outside the group may still hold the pipes; this lets the reader leave them so
    // that the join ends.
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

base::Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Errno(errno, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    return base::Error::Errno(e, "bind");
  }
  close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

base::Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* tmp = getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (!mkdtemp(tmpl.data())) return base::Error::Errno(errno, "mkdtemp", tmpl);
  return TempDir(tmpl);
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and must not remove its new owner's folder.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
