// files/logsink: the process's logger pointed at "tidewell.log" while any
// cycle holds it.
//
// Every engine's cycle that finds "tidewell.log" holds the file for its life;
// the logger writes into it while at least one holding lasts, and to standard
// error again once the last one ended. All holders share one descriptor.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace mervox::files {

class LogFileHold {
 public:
  // Opens (creating, appending, mode 0600) the file unless it is already
  // held; the first holder's path is the one used.
  static base::Result<std::unique_ptr<LogFileHold>> Acquire(const std::string& path);
  ~LogFileHold();
  LogFileHold(const LogFileHold&) = delete;
  LogFileHold& operator=(const LogFileHold&) = delete;

  // The number of holders (for tests).
  static int Holders();

 private:
  LogFileHold() = default;
};

}  // namespace mervox::files
