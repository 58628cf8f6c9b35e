// The app's model against the real agent while the service cannot be
// reached (a host under .invalid, which never resolves). The agent holds a
// "getGroups" until it has a login, as it holds it in its retry while the
// network is gone; each showing of the settings tab asks for the groups at
// once and 5 seconds later. The requests the agent holds must end at their
// time limit and never keep the status poll from getting through.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>

#include "tarnwick/agent_start.hpp"
#include "tarnwick/items_provider.hpp"
#include "tarnwick/settings_view.hpp"
#include "tarnwick/test_util.hpp"
#include "tests/support/captured_stdout.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client.hpp"

namespace {

using tarnwick::testing::Spin;
using tarnwick::testing::Until;

TEST(TrayOffline, HeldRequestsEndAndTheStatusPollGetsThrough) {
  auto h = testsupport::TempDir::Make("tray-offline-");
  ASSERT_TRUE(h.ok());
  const std::string home = h->path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  ::setenv("TIDEWELL_SERVICE_URL", "http://files.tidewell.invalid", 1);
  testsupport::CapturedStdout out;

  tarnwick::ItemsProviderOptions o;
  o.serviceHost = "files.tidewell.invalid";
  o.process.resourcesDir = TRAY_RESOURCES;
  o.staleStampResends = testsupport::kStampRetries;
  // Short, so that the test sees held requests end; the poll's own limit
  // stays as the app has it.
  o.requestTimeLimit = base::seconds(3);
  auto made = tarnwick::ItemsProvider::Make(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto& ip = **made;
  tarnwick::AgentStarter agent(ip, true, true, TRAY_RESOURCES);
  ASSERT_FALSE(agent.Start());

  // The agent has no login: it answers the status poll at once.
  ASSERT_TRUE(Until([&] { return !ip.isLoggedIn(); }, 120000)) << out.Text();

  tarnwick::ViewEnv env;
  tarnwick::SettingsView settings(ip, env);
  constexpr int kShowings = 20;
  int mostInFlight = 0;
  for (int i = 0; i < kShowings; ++i) {
    settings.show();
    Spin(100);
    settings.hide();
    mostInFlight = std::max(mostInFlight, ip.inFlight());
  }
  // Past the second request of every showing.
  for (int i = 0; i < 60; ++i) {
    Spin(100);
    mostInFlight = std::max(mostInFlight, ip.inFlight());
  }
  // One "getGroups" and the poll's "ping", never more.
  EXPECT_LE(mostInFlight, 2);
  // A held request ended at its limit.
  EXPECT_TRUE(Until([&] { return out.Text().find("/request\": timeout\n") != std::string::npos; },
                    60000));
  // The status poll still gets through, answer after answer.
  const int64_t answered = ip.statusAnswers();
  EXPECT_TRUE(Until([&] { return ip.statusAnswers() >= answered + 20; }, 120000))
      << answered << " " << ip.statusAnswers();
  EXPECT_FALSE(ip.isLoggedIn());
  agent.Stop();
}

}  // namespace
