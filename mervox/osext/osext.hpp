// mervox/osext: the path and name of the running executable.
//
// On Linux the kernel gives the resolved absolute path of the running
// executable through /proc/self/exe (symbolic links already resolved, so a
// copy started through a link or a relative path is named by its file).
// Thread-safe.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/path.hpp"

namespace mervox::osext {

// The cleaned absolute path of the running executable.
base::Result<std::string> Executable();
// The last element of Executable().
base::Result<std::string> ExecutableName();

// The executable path that /proc/<pid>/exe names, without the kernel's
// " (deleted)" mark for a replaced file; the readlink error otherwise.
base::Result<std::string> ProcessExecutable(long pid);

// The last element of a slash-separated path.
using base::BaseName;

}  // namespace mervox::osext
