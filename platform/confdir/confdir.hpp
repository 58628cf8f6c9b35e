// platform/confdir: the configuration folder of the agent and the app, the one
// place that names it.
//
// The folder "tidewell" under the user's configuration folder,
// ${XDG_CONFIG_HOME:-$HOME/.config}. A relative XDG_CONFIG_HOME is ignored (the
// XDG rule); without an absolute XDG_CONFIG_HOME or HOME there is no usable
// folder and start-up fails. The folder and any missing parents are made with
// mode 0700; an existing folder is used as it is. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::confdir {

inline constexpr std::string_view kConfDirName = "tidewell";

// The configuration folder's path for the given environment values (nullptr
// when unset).
base::Result<std::string> ConfDirPath(const char* xdgConfigHome, const char* home);
// The same for the process's environment.
base::Result<std::string> ConfDirPath();

// Makes the folder and its missing parents (mode 0700); a path taken by
// something that is not a folder is "mkdir <path>: not a directory".
base::Error MakeDirs(const std::string& path);

}  // namespace platform::confdir
