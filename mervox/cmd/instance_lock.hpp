// mervox/cmd/instance_lock: the agent's single-instance lock, taken with the
// lock shared with the app (platform/instancelock), and its refusal line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/instancelock/instance_lock.hpp"

namespace mervox::cmd {

inline constexpr std::string_view kAgentLockName = "mervox.agent.lock";

using platform::instancelock::HoldInstanceLock;
using platform::instancelock::InstanceLock;

// The agent's line for a refused start: "another mervox (pid N) already runs
// on the configuration folder DIR" ("pid unknown" when the holder did not say).
std::string AgentAlreadyRunsText(int64_t holder, const std::string& dir);

}  // namespace mervox::cmd
