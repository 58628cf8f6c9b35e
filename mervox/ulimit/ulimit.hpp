// mervox/ulimit: raises the process's soft limit on open files.
//
// An engine keeps many files open at once (parallel transfers, its database,
// the folder watcher), so every engine run first lifts the soft limit of
// RLIMIT_NOFILE as high as the system allows; the hard limit is never
// changed. Where the system takes the hard limit itself (the usual case on
// Linux) that is one call; where it refuses (an unlimited hard limit above
// the system's per-process maximum) the highest accepted value is searched.
// The limit calls can be replaced for tests. Thread-safe (the limit is the
// process's; concurrent callers reach the same value).
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.hpp"

namespace mervox::ulimit {

struct Limit {
  uint64_t cur = 0;
  uint64_t max = 0;
};

struct Ops {
  std::function<base::Error(Limit&)> get;
  std::function<base::Error(const Limit&)> set;
};

// getrlimit/setrlimit of RLIMIT_NOFILE.
Ops SystemOps();

// Errors: "error getting Rlimit: <text>", "error setting Rlimit: <text>",
// "rLimit.Cur update failure - expected at least: <n> result: <m>".
base::Error SetMax(const Ops& ops = SystemOps());

}  // namespace mervox::ulimit
