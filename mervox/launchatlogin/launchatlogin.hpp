// mervox/launchatlogin: installing the agent as a per-user launch agent.
//
// Used only on macOS before 13, where the tray app registers no login item:
// start-up calls Create at every start. When the property list
// "~/Library/LaunchAgents/com.tarnwick.tarnwick.plist" exists, Create does
// nothing more; after writing it for the first time, Create blocks until the
// process receives an interrupt or terminate signal. On Linux it is built and
// tested but never selected.
//
// Thread-safe as far as the file system is; the signal wait changes the
// process's handlers for SIGINT and SIGTERM while it waits.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mervox::launchatlogin {

// What the property list is made from.
struct Config {
  std::string name = "com.tarnwick.tarnwick";  // also the label and the file name
  std::string displayName = "tarnwick";
  std::string description = "tarnwick sync service";
  bool keepAlive = true;
  bool runAtLoad = true;
  bool sessionCreate = false;
  std::vector<std::string> arguments;                            // none here
  std::vector<std::pair<std::string, std::string>> environment;  // none here
  std::string userName, workingDirectory, rootDirectory;         // none here
};

// The XML property list for an executable, every text value escaped.
std::string RenderPlist(const Config& config, const std::string& executable);

// "<home>/Library/LaunchAgents/<name>.plist".
std::string PlistPath(const std::string& home, const Config& config);

// Blocks until SIGINT or SIGTERM arrives. Building the waiter installs the
// handlers, so a signal sent after construction is never lost; destruction
// restores the previous handlers.
class SignalWaiter {
 public:
  SignalWaiter();
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;
  int Wait();  // the signal's number

 private:
  int fds_[2] = {-1, -1};
  struct ::sigaction oldInt_ {};
  struct ::sigaction oldTerm_ {};
};

struct Options {
  std::string home;        // empty: $HOME
  std::string executable;  // empty: the running executable
  // Called after a first installation; empty: SignalWaiter().Wait().
  std::function<void()> waitForSignal;
};

base::Error Create(const base::Context& ctx, Options opts = {});

}  // namespace mervox::launchatlogin
