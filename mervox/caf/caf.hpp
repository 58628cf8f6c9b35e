// mervox/caf: keeps the machine from sleeping while a command runs.
//
// Caf starts and stops one keep-awake command. On Linux the command is
// systemd-inhibit holding a sleep and idle lock around "tail --pid=<our pid>
// -f /dev/null", so it ends by itself when the agent ends and never outlives
// it. The command is a setting (tests give a stand-in). It runs from an
// argument vector, never through a shell. When it fails to start or ends with
// an error other than the kill that Stop causes, the error is printed
// ("caffeinate error:") and handed to the keep-awake loop on ErrCh.
//
// Start and Stop are serialised by the record's lock; the command's task runs
// beside them. Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace mervox::caf {

// The command of this system for the process `pid`.
std::vector<std::string> DefaultCommand(pid_t pid);

class Caf {
 public:
  // A record that is not running. Does not fail.
  static base::Result<std::unique_ptr<Caf>> New(const base::Context& parent,
                                                std::vector<std::string> command);

  // Starts the command unless it is marked running.
  void Start();
  // Stops (kills) the command when it is marked running.
  void Stop();
  // Ends the current command context (the command is killed).
  void CancelCurrent();
  bool IsRunning();

  // Errors of the command, one at a time; a send waits for the loop.
  const base::Chan<base::Error> ErrCh{0};

 private:
  Caf(const base::Context& parent, std::vector<std::string> command);
  std::mutex mu_;
  base::Context parentCtx_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool isRunning_ = false;
  std::vector<std::string> command_;
};

// Runs argv until it ends or ctx ends (then it is killed with SIGKILL).
// Gives the end as the error texts of Go's process package: nothing for a
// clean end, "exit status N", "signal: killed", or the start failure
// ("exec: \"x\": executable file not found in $PATH").
base::Error RunCommand(const base::Context& ctx, const std::vector<std::string>& argv);

}  // namespace mervox::caf
