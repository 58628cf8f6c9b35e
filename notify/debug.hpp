// notify/debug: the watcher's debug lines ("[D] "), switched on by the
// environment variable NOTIFY_DEBUG at package start. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/output.hpp"

namespace notify {

// True when debug lines are written; fixed at package start.
bool debugOn();

// One log line: "[D] " and the formatted text.
template <typename... Args>
void dbgprintf(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugOn()) return;
  base::Log().Output(__FILE__, __LINE__, "[D] " + fmt::format(f, std::forward<Args>(args)...));
}

// One log line: "[D] " and the operands, each after a blank.
template <typename... Args>
void dbgprint(const Args&... args) {
  if (!debugOn()) return;
  std::string line = "[D] ";
  ((line += ' ', line += fmt::format("{}", args)), ...);
  base::Log().Output(__FILE__, __LINE__, line);
}

}  // namespace notify
