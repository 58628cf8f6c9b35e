// korvel/process_manager: runs one child program at a time, hands its
// standard output on as text, reports each end of a run, and restarts it
// when asked, until cancelled.
//
// A run: the child is started with posix_spawn from an argument vector (the
// executable, then every argument added so far) with a pipe as its standard
// output; every other descriptor is closed in the child (the parent's own are
// close-on-exec as well); standard input, standard error, the environment and
// the working directory are inherited. The child starts with an empty signal
// mask and default signal actions. One reader thread per run reads the pipe
// and calls `standardOutput` with each read as text (a read is a chunk, not a
// line; a character split between two reads arrives whole, a read that is
// not UTF-8 is dropped, the end of the output is passed as an empty text).
// The child is watched and ended through a pidfd, so a signal never reaches
// another process that took over its id.
//
// Order of callbacks: every chunk of a run is delivered before that run's
// `taskExitNotification`, which comes before anything of the next run.
// Chunks come on the run's reader thread, exit notifications on the thread
// that called RunProces. An absent error means the child was started and has
// ended, whatever its status; a missing executable gives
// ErrExecutableNotFound(), a failed start the spawn error
// ("fork/exec /path: no such file or directory").
//
// With retry, a run that ended within 2 seconds of its start is followed by a
// pause that doubles from 1 s up to 30 s; a longer run resets it and the
// next run starts at once (so an agent that fails at start does not spin the
// machine). Pauses and run lengths are measured on the injected clock; a
// pause ends early on cancel.
//
// Thread-safety: every member may be called from any thread. RunProces
// blocks its caller for the whole loop and must have returned before the
// manager is destroyed. cancel is final.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace korvel {

// "executableNotFound": a run was asked for without an executable.
const base::Error& ErrExecutableNotFound();

struct ProcessManagerOptions {
  base::Clock* clock = nullptr;  // nullptr: base::DefaultClock() at construction
  base::Duration shortRun = base::seconds(2);
  base::Duration firstPause = base::seconds(1);
  base::Duration longestPause = base::seconds(30);
  // Where RunProcesByName looks; empty: ResourcesDir().
  std::string resourcesDir{};
};

class ProcessManager {
 public:
  using StandardOutput = std::function<void(const std::string& chunk)>;
  using TaskExitNotification = std::function<void(const base::Error& err)>;

  explicit ProcessManager(ProcessManagerOptions options = {});
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Appends the value's plain text (decimal for a number) as one argument.
  template <typename T>
  void addArgument(const T& value) {
    AppendArgument(fmt::format("{}", value));
  }
  // Appends "-name=value".
  template <typename T>
  void addArgument(std::string_view name, const T& value) {
    AppendArgument(fmt::format("-{}={}", name, value));
  }
  // Replaces the first "-name=..." argument by "-name=value" (appends it when
  // there is none); the next run has it.
  template <typename T>
  void setArgument(std::string_view name, const T& value) {
    ReplaceArgument(name, fmt::format("-{}={}", name, value));
  }
  // "-name=<this process's id>".
  void addPIDAsArgument(std::string_view name);
  std::vector<std::string> arguments() const;

  // Ends the loop for good: no further run starts, a running child is sent
  // SIGTERM and a pause is cut short.
  void cancel();
  bool isCancelled() const;
  // Sends SIGTERM to the current child, if one runs; nothing otherwise.
  void terminateCurrentTask();
  // The current child's process id, 0 between runs.
  pid_t currentPid() const;

  // The run loop: one run without retry, else runs until cancelled.
  void RunProces(const std::optional<std::string>& binURL, bool withRetry,
                 const StandardOutput& standardOutput,
                 const TaskExitNotification& taskExitNotification);
  // The same with the executable of that exact name in the resources folder
  // (ErrExecutableNotFound() when there is no such regular file).
  void RunProcesByName(std::string_view binName, bool withRetry,
                       const StandardOutput& standardOutput,
                       const TaskExitNotification& taskExitNotification);

 private:
  void AppendArgument(std::string a);
  void ReplaceArgument(std::string_view name, std::string a);
  void RunTask(const std::optional<std::string>& binURL, const StandardOutput& standardOutput,
               const TaskExitNotification& taskExitNotification);
  // Waits d on the clock; false when cancelled first.
  bool Pause(base::Duration d);
  void TerminateLocked();

  ProcessManagerOptions options_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> arguments_;  // under mu_
  bool cancelled_ = false;              // under mu_
  pid_t pid_ = 0;                       // under mu_
  int pidfd_ = -1;                      // under mu_; -1 once the child is reaped
};

}  // namespace korvel
