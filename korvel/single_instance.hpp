// korvel/single_instance: one running copy of the app per configuration
// folder.
//
// The app takes the lock "<name>.lock" in the configuration folder
// ${XDG_CONFIG_HOME:-$HOME/.config}/tidewell (made 0700 when missing), the
// folder its agent works on, through the lock helper it shares with the
// agent (platform/instancelock), and holds
// it for the life of the process (close-on-exec, so the agent never inherits
// it). The lock belongs to the folder, not to the session: a copy started
// with another XDG_RUNTIME_DIR, or none, on the same folder is refused all
// the same. The lock goes with the process, however it ends; two copies
// started together cannot both get it.
//
// ExitAppIfAlreadyOpen: when another copy holds the lock, prints
// "Application already opened.  Exiting ..." and ends the process with
// status 0; call it before anything else is started. When no lock file can
// be made at all, it prints why and lets the app run. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvel {

inline constexpr std::string_view kAppLockName = "tarnwick";

// The folder of the lock file: the configuration folder.
base::Result<std::string> SingleInstanceLockDir();
// True when this process holds the lock (now or from an earlier call), false
// when another process does; an error when no lock file could be opened.
base::Result<bool> AcquireSingleInstanceLock(std::string_view name = kAppLockName);
void ExitAppIfAlreadyOpen(std::string_view name = kAppLockName);

}  // namespace korvel
