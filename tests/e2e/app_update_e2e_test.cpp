// An update of the installed app while it runs, with two real builds of the
// program (build 41 and build 42, both trusting the test signing key) and
// the real agent behind two small launchers that say which build's agent
// runs. Build 41, installed in a folder of its own, finds build 42 in
// devservice's feed and installs it; its agent, killed afterwards, is
// started again as build 41's. Once build 41 has ended, the installed
// program is build 42, and it runs build 42's agent from its first start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.hpp"
#include "tarnwick/update_testing.hpp"
#include "tarnwick/update_verify.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/child.hpp"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteExecutable(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms(0755));
}

// An agent that says whose it is, then is the real agent.
std::string Launcher(int build) {
  return "#!/bin/sh\necho \"agent of build " + std::to_string(build) + "\"\nexec " +
         std::string(MERVOX_BINARY) + " \"$@\"\n";
}

// The one child process of pid (the app's agent), or 0.
pid_t ChildOf(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Read("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) return std::atoi(name.c_str());
  }
  return 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How many GET requests of the service's journal ended in suffix.
int Fetches(e2e::DevService& svc, const std::string& suffix) {
  int n = 0;
  for (const auto& e : svc.Journal())
    if (e.value("Method", "") == "GET" && e.value("Path", "").ends_with(suffix)) ++n;
  return n;
}

bool Until(const std::function<bool()>& cond, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (cond()) return true;
    ::usleep(50 * 1000);
  }
  return cond();
}

TEST(AppUpdate, TheAppAndItsAgentAreAlwaysOfOneBuild) {
  const std::string agentName = "mervox-" + tarnwick::UpdatePlatform();
  e2e::DevService svc({});
  ASSERT_TRUE(svc.ok());
  auto made = testsupport::TempDir::Make("app-update-e2e-");
  ASSERT_TRUE(made.ok());
  testsupport::TempDir dir = std::move(*made);
  const std::string root = dir.path() + "/installed", home = dir.path() + "/home";
  fs::create_directories(home);
  WriteExecutable(root + "/bin/tarnwick", Read(OLD_BUILD));
  WriteExecutable(root + "/lib/tidewell/" + agentName, Launcher(41));

  const std::string newApp = Read(NEW_BUILD);
  ASSERT_FALSE(newApp.empty());
  const std::string archive = tarnwick::testing::TarWriter()
                                  .Dir("bin/")
                                  .File("bin/tarnwick", newApp, 0755)
                                  .Dir("lib/")
                                  .Dir("lib/tidewell/")
                                  .File("lib/tidewell/" + agentName, Launcher(42), 0755)
                                  .Gz();
  base::Json build42 = {
      {"version", "2.42"},
      {"build", 42},
      {"archive", base::Base64Encode(archive)},
      {"signature",
       base::Base64Encode(tarnwick::testing::SignBuild(
           42, archive, {},
           {"2.42", svc.URL() + "/assets/releases/linux/tarnwick-42.html", "the next build"}))},
      {"notes", "the next build"}};
  ASSERT_TRUE(svc.Control("publish-app", build42.dump()));

  testsupport::ChildOptions co;
  co.args = {root + "/bin/tarnwick"};
  co.env = {"QT_QPA_PLATFORM=offscreen",
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_RUNTIME_DIR=" + home,
            "TIDEWELL_SERVICE_URL=" + svc.URL(),
            "TIDEWELL_RESOURCES"};

  // Build 41 runs its agent, and installs build 42 in the background.
  pid_t agent = 0;
  {
    auto c = testsupport::Child::Start(co);
    ASSERT_TRUE(c.ok());
    auto& app = **c;
    ASSERT_TRUE(app.WaitStdout("o: agent of build 41", base::seconds(60))) << app.Stdout();
    ASSERT_TRUE(app.WaitStdout("updates: version 2.42 (build 42) is installed", base::seconds(240)))
        << app.Stdout() << app.Stderr();
    EXPECT_EQ(Read(root + "/bin/tarnwick"), newApp);

    // The agent ends (a crash, a folder added, a logout): the running app
    // starts its own build's agent again, never the one just installed.
    ASSERT_TRUE(Until([&] { return (agent = ChildOf(app.Pid())) > 0; }, 30000));
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(Until(
        [&] {
          pid_t now = ChildOf(app.Pid());
          return now > 0 && now != agent && Count(app.Stdout(), "o: agent of build") >= 2;
        },
        60000))
        << app.Stdout();
    agent = ChildOf(app.Pid());
    EXPECT_EQ(Count(app.Stdout(), "o: agent of build 41"), 2u) << app.Stdout();
    EXPECT_EQ(Count(app.Stdout(), "o: agent of build 42"), 0u) << app.Stdout();

    app.Signal(SIGTERM);
    ASSERT_TRUE(app.Wait(base::seconds(30)).has_value());
  }
  // Its agent sees its parent gone within a few seconds.
  EXPECT_TRUE(Until([&] { return agent == 0 || ::kill(agent, 0) != 0; }, 30000));

  // The installed program is build 42 now: its agents go in place before
  // its first agent runs.
  {
    auto c = testsupport::Child::Start(co);
    ASSERT_TRUE(c.ok());
    auto& app = **c;
    ASSERT_TRUE(app.WaitStdout("o: agent of build", base::seconds(60))) << app.Stdout();
    const std::string out = app.Stdout();
    EXPECT_NE(out.find("updates: the agents of build 42 are in place: " + agentName),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("o: agent of build 42"), std::string::npos) << out;
    EXPECT_EQ(out.find("o: agent of build 41"), std::string::npos) << out;
    // It reads the feed too, and finds nothing newer than itself.
    ASSERT_TRUE(Until([&] { return Fetches(svc, "/tarnwick.json") >= 2; }, 60000));
    app.Signal(SIGTERM);
    ASSERT_TRUE(app.Wait(base::seconds(30)).has_value());
  }
  EXPECT_EQ(Fetches(svc, "/tarnwick-42.tar.gz"), 1);
  EXPECT_EQ(Read(root + "/lib/tidewell/" + agentName), Launcher(42));
  for (const auto& e : fs::directory_iterator(root + "/lib/tidewell"))
    EXPECT_EQ(e.path().filename().string().rfind(".pending", 0), std::string::npos)
        << e.path() << " is left";
}

}  // namespace
