/*
 * Pins the exact wording of the refusal line, with a known holder and without one.
 */
#include "mervox/cmd/instance_lock.hpp"

#include <gtest/gtest.h>

namespace mervox::cmd {
namespace {

TEST(InstanceLock, TheRefusalLine) {
  EXPECT_EQ(AgentAlreadyRunsText(4242, "/home/ann/.config/tidewell"),
            "another mervox (pid 4242) already runs on the configuration folder "
            "/home/ann/.config/tidewell");
  // 0 is not above 0, so no number is printed.
  EXPECT_EQ(AgentAlreadyRunsText(0, "/c"),
            "another mervox (pid unknown) already runs on the configuration folder /c");
}

}  // namespace
}  // namespace mervox::cmd
