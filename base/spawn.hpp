// base/spawn: starting a helper program that is not ours to talk to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace base {

// Starts argv (argv[0] looked up in PATH, without a shell) with its standard
// input, output and error on /dev/null, none of our other descriptors, default
// handling of every signal and nothing blocked, whatever this process ignores
// or blocks. Errors in Go's words: `exec: "x": executable file not found in
// $PATH` (kind NotFound) or `fork/exec x: <errno text>`. The caller reaps the
// child.
Result<pid_t> SpawnQuiet(const std::vector<std::string>& argv);

}  // namespace base
