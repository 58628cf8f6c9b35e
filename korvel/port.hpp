// korvel/port: a free local TCP port for the agent's endpoint.
//
// IsOpenPort binds a socket to the port on every IPv4 interface (no address
// reuse), puts it into listening and closes it again: true when both worked.
// RandomOpenPort tries each port of the half-open range [lower, upper) at
// most once, in random order, and fails with "no free port in 8001-8999"
// (the range given, upper bound included) when none passes. Nothing reserves
// the port afterwards. Thread-safe, no state.
#pragma once

#include "base/error.hpp"

namespace korvel {

bool IsOpenPort(int port);
base::Result<int> RandomOpenPort(int lower, int upper);

}  // namespace korvel
