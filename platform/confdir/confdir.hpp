// platform/confdir: the configuration folder of the agent and the app, the one
// place that names it.
//
// The folder "tidewell" under the user's configuration folder,
// ${XDG_CONFIG_HOME:-$HOME/.config}. A relative XDG_CONFIG_HOME is ignored (the
// XDG rule); without an absolute XDG_CONFIG_HOME or HOME there is no usable
// folder and start-up fails. The folder and any missing parents are made with
// mode 0700; MakePrivate makes an existing folder and the files in it owner
// only again. Thread-safe.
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

// The folder itself mode 0700, and every regular file directly in it that
// others may read or write owner-only (group and other bits cleared; links
// and subfolders are left alone). The folder holds the login and every
// synced path and hash, so a folder made by an older version, by hand or by
// another program with wider bits is narrowed at every start.
base::Error MakePrivate(const std::string& path);

}  // namespace platform::confdir
