// mervox/cmd/open: showing a folder or a web page with the desktop's default
// application.
//
// The command "xdg-open" is started from an argument vector (never through a
// shell) with one argument, its standard streams on /dev/null and no
// descriptor of ours beyond them; the caller does not wait for it. One
// background reaper collects every ended child, so none is left a zombie.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace mervox::cmd {

// Prints "open: <path>" and opens the path, made absolute (a relative path
// is taken against the working directory and cleaned). An empty path is not
// opened.
void OpenDirPath(const std::string& path);

// Prints "open webpage for groupID: <id>" and opens "<base>/<id>".
void OpenWeb(const std::string& baseAddress, int64_t groupID);

// The program that opens things; "xdg-open", found through PATH.
inline constexpr const char* kOpenCommand = "xdg-open";

// Starts argv (found through PATH) without waiting for it; the child is reaped
// in the background. The error of starting it, e.g. `exec: "xdg-open":
// executable file not found in $PATH`.
base::Error StartDetached(const std::vector<std::string>& argv);

// The lexically cleaned absolute form of path (no "." or ".." elements, no
// doubled or trailing slash), against the working directory.
base::Result<std::string> AbsPath(const std::string& path);

}  // namespace mervox::cmd
