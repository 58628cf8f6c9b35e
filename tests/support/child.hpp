// tests/support/child: a child process for tests.
//
// Child::Start runs a program from an argument vector (never a shell) with
// extra environment settings, collects its standard output and standard error
// on a reader thread as they come (each read(2) kept as one chunk, so a test
// can tell what arrived in one write), and waits for its exit with a time
// limit. The destructor kills (SIGKILL) and reaps a child that is still
// running. Thread-safe: one test thread may wait for output while another
// waits for the exit.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace testsupport {

struct ChildOptions {
  // args[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> args{};
  // "NAME=value" settings over the inherited environment (or over an empty
  // one with inheritEnv = false); "NAME" alone removes NAME.
  std::vector<std::string> env{};
  bool inheritEnv = true;
  std::string dir{};             // working directory; empty keeps the test's
  std::string stdinData{};       // written to the child's standard input, then closed
  bool newProcessGroup = false;  // own process group, so KillGroup reaches its children
  // Killed (SIGKILL) when the thread that started it ends, the test with it:
  // for children of a long run that a time limit may end abruptly.
  bool endWithParent = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // the exit status when exited
  int signal = 0;       // the signal otherwise
  bool Exited(int c) const { return exited && code == c; }
};
std::string Describe(const ExitStatus& s);  // "exit status 2", "signal 9"

class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // Everything read so far.
  std::string Stdout();
  std::string Stderr();
  // Standard output from byte `offset` on (empty when nothing came after it).
  std::string StdoutFrom(size_t offset);
  // Each read(2) of standard output, in order.
  std::vector<std::string> StdoutChunks();

  // Waits until standard output (or error) holds `text`, the child closed the
  // stream, or the limit passed; true when the text is there.
  bool WaitStdout(std::string_view text, base::Duration limit);
  bool WaitStderr(std::string_view text, base::Duration limit);
  // Waits until standard output holds at least n lines (line feeds).
  bool WaitStdoutLines(size_t n, base::Duration limit);

  // Waits for the exit, at most `limit`; the status once it has ended. Output
  // written before the exit is all collected when this returns a status.
  std::optional<ExitStatus> Wait(base::Duration limit);
  bool Running();

  void Signal(int sig);     // to the child
  void KillGroup(int sig);  // to its process group (newProcessGroup only)

 private:
  Child() = default;
  void ReadLoop(int outFd, int errFd, int inFd, std::string input);
  bool stop_ = false;  // under mu_: the reader gives up on pipes held by grandchildren
  bool WaitFor(std::string Child::*buf, const bool Child::*closed, std::string_view text,
               base::Duration limit);
  bool ReapLocked(bool block);

  pid_t pid_ = -1;
  bool group_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::vector<std::string> outChunks_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  std::optional<ExitStatus> status_;
  std::mutex waitMu_;  // one waitpid at a time
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read,
// closed).
base::Result<int> FreeLoopbackPort();

// A fresh private temporary folder (mkdtemp), removed with its contents by the
// destructor.
class TempDir {
 public:
  static base::Result<TempDir> Make(std::string_view prefix = "tw-test-");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace testsupport
