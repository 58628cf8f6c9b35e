/*
 * Builds the refusal line; a holder of 0 or below reads as "pid unknown".
 */
#include "mervox/cmd/instance_lock.hpp"

namespace mervox::cmd {

std::string AgentAlreadyRunsText(int64_t holder, const std::string& dir) {
  return "another mervox (" + (holder > 0 ? "pid " + std::to_string(holder) : "pid unknown") +
         ") already runs on the configuration folder " + dir;
}

}  // namespace mervox::cmd
