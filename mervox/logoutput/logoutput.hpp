// mervox/logoutput: a copy of everything the agent prints, in "mervox.log".
//
// After Log(path), every line written through base::Stdout(), base::Stderr()
// or the process-wide logger still reaches the real standard output (which
// the tray app reads) and is also written into the file, in the order
// written: standard-error lines then go to standard output too. The file is
// created empty (truncated if present) with mode 0600. Output that bypasses
// the writers (such as the report of an abnormal end) is not copied.
//
// Called at most once per process, during start-up, before other threads
// print.
#pragma once

#include <string>

#include "base/error.hpp"

namespace mervox::logoutput {

// The file's name in the configuration folder.
inline constexpr const char* kLogFileName = "mervox.log";

base::Error Log(const std::string& path);

}  // namespace mervox::logoutput
