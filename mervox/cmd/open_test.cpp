/*
 * Checks that opening a folder or page starts the opener with one untouched argument, and that
 * ended children are collected. Processes are real: a fake opener or "sleep" is started, and the
 * helpers read /proc to find this process's children, their state and how often the reaper thread
 * woke. As reaping happens in the background, the tests poll for it with a deadline of 30 seconds.
 */
#include "mervox/cmd/open.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "mervox/cmd/test_support.hpp"
#include "tests/support/child.hpp"

namespace mervox::cmd {
namespace {

using namespace std::chrono_literals;

// Children of this process that have ended but were not reaped.
int Zombies() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (struct dirent* e = ::readdir(d)) {
    std::string stat = testing::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The command name may itself hold spaces or parentheses, so the fields are counted from the
    // last ')'. In "7 (sh) Z 42" it is at 5, the state at 7 and the parent's pid from 9.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(AbsPath, Cleans) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("/a/b/../c/./d/"), "/a/c/d");
  EXPECT_EQ(*AbsPath("//a//b"), "/a/b");
  // ".." at the root stays at the root.
  EXPECT_EQ(*AbsPath("/../.."), "/");
  EXPECT_EQ(*AbsPath("-rf"), std::string(cwd) + "/-rf");  // never an option to the opener
  EXPECT_EQ(*AbsPath("x/.."), std::string(cwd) == "/" ? "/" : std::string(cwd));
}

TEST(Open, RunsTheOpenerWithOneArgumentAndReapsIt) {
  auto d = testsupport::TempDir::Make("open_test-");
  ASSERT_TRUE(d.ok());
  testing::FakeOpener opener(d->path());
  testing::CapturedStdout out;
  // Characters a shell would act on: they must arrive literally, as a single argument.
  OpenDirPath("/tmp/$(a) folder; rm -rf ~");
  OpenWeb("https://files.example/list", -7);
  OpenDirPath("");
  // Three calls but two runs: the empty path is printed and not opened.
  EXPECT_EQ(opener.WaitRuns(2), "/tmp/$(a) folder; rm -rf ~|\nhttps://files.example/list/-7|\n");
  EXPECT_EQ(out.Text(), "open: /tmp/$(a) folder; rm -rf ~\nopen webpage for groupID: -7\nopen: \n");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (Zombies() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Zombies(), 0);
}

// The voluntary context switches of this process's thread named `name`, -1
// when there is none.
long SwitchesOfThread(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  long out = -1;
  while (struct dirent* e = ::readdir(d)) {
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm = testing::ReadFile(dir + "/comm");
    // The kernel ends the name with a line break.
    if (comm != name + "\n") continue;
    std::string status = testing::ReadFile(dir + "/status");
    auto at = status.find("voluntary_ctxt_switches:");
    // 24 is the length of the label with its colon. The label is also the tail of
    // "nonvoluntary_ctxt_switches:", but the voluntary line comes first in the file, and find()
    // stops there.
    if (at != std::string::npos) out = std::strtol(status.c_str() + at + 24, nullptr, 10);
  }
  ::closedir(d);
  return out;
}

// Our children whose command is `comm`.
std::vector<pid_t> ChildrenNamed(const std::string& comm) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (struct dirent* e = ::readdir(d)) {
    std::string stat = testing::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    // In "7 (sleep) S 42" the parentheses are at 2 and 8, so the name is the 5 characters from 3.
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm)
      out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// A long-lived opener costs nothing while it lives: the reaper sleeps until
// a child ends instead of looking every few milliseconds, and still reaps it
// as soon as it ends.
TEST(Open, ReaperSleepsWhileAChildLivesAndReapsItWhenItEnds) {
  ASSERT_FALSE(StartDetached({"sleep", "600"}));
  ASSERT_FALSE(StartDetached({"sleep", "601"}));
  std::vector<pid_t> kids;
  // A child carries the name "sleep" only once it has become that program, hence up to 5 seconds
  // of looking.
  for (int i = 0; i < 500 && kids.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    kids = ChildrenNamed("sleep");
  }
  ASSERT_EQ(kids.size(), 2u);
  std::this_thread::sleep_for(50ms);  // let the reaper settle into its wait
  const long before = SwitchesOfThread("reaper");
  // -1 would mean that there is no thread named "reaper".
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(500ms);
  // A thread gives up the processor voluntarily each time it goes back to sleep, so the count
  // tells how often it woke; one stray wake-up is allowed.
  EXPECT_LE(SwitchesOfThread("reaper") - before, 1);  // polling every 50 ms: about 10
  for (pid_t p : kids) ::kill(p, SIGKILL);
  const auto end = std::chrono::steady_clock::now() + 30s;
  // A zombie keeps its name and parent, so the list becomes empty only when both children have
  // been reaped, not merely killed.
  while ((!ChildrenNamed("sleep").empty() || Zombies() > 0) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ChildrenNamed("sleep").empty());
  EXPECT_EQ(Zombies(), 0);
}

TEST(Open, MissingOpenerIsReported) {
  auto d = testsupport::TempDir::Make("open_test-");
  ASSERT_TRUE(d.ok());
  // Copied, because the pointer from getenv may not survive the setenv below.
  std::string old = getenv("PATH");
  ::setenv("PATH", d->path().c_str(), 1);
  // PATH now names an empty folder, so the lookup fails; OpenWeb below meets the same failure and
  // prints it instead of returning it.
  auto err = StartDetached({"xdg-open", "/x"});
  testing::CapturedStdout out;
  OpenWeb("https://h/list", 1);
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(err.Text(), "exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(out.Text(),
            "open webpage for groupID: 1\n"
            "open error: exec: \"xdg-open\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace mervox::cmd
