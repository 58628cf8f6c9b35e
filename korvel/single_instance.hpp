// korvel/single_instance: one running copy of the app per user.
//
// The app takes an exclusive flock on "<name>.lock" in
// $XDG_RUNTIME_DIR/tidewell/ (made 0700), or, when that cannot be used, in
// the configuration folder ${XDG_CONFIG_HOME:-$HOME/.config}/tidewell/, and
// holds it for the life of the process (the descriptor is close-on-exec, so
// the agent never inherits it). The lock goes with the process, however it
// ends; two copies started together cannot both get it.
//
// ExitAppIfAlreadyOpen: when another copy holds the lock, prints
// "Application already opened.  Exiting ..." and ends the process with
// status 0; call it before anything else is started. When no lock file can
// be made at all, it prints why and lets the app run. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvel {

inline constexpr std::string_view kAppLockName = "tarnwick";

// The folders tried for the lock file, in order.
std::vector<std::string> SingleInstanceLockDirs();
// True when this process holds the lock (now or from an earlier call), false
// when another process does; an error when no lock file could be opened.
base::Result<bool> AcquireSingleInstanceLock(std::string_view name = kAppLockName);
void ExitAppIfAlreadyOpen(std::string_view name = kAppLockName);

}  // namespace korvel
