// base/appexit: ending the process.
//
// The process ends only through Exit: registered flushes run, then _exit. No
// static destructor runs while other threads may still be live. Thread-safe.
#pragma once

#include <functional>

namespace base {

[[noreturn]] void Exit(int status);
// Runs before the process ends through Exit (for example, syncing a log file).
void AtExit(std::function<void()> fn);

}  // namespace base
