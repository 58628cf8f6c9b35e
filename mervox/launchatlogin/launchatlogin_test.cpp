#include "mervox/launchatlogin/launchatlogin.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace mervox::launchatlogin {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/launchatlogin_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempHome() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const char kExpected[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\" >\n"
    "<plist version='1.0'>\n"
    "  <dict>\n"
    "    <key>Disabled</key>\n    <false/>\n"
    "    <key>KeepAlive</key>\n    <true/>\n"
    "    <key>Label</key>\n    <string>com.tarnwick.tarnwick</string>\n"
    "    <key>ProgramArguments</key>\n    <array>\n"
    "      <string>/opt/A &amp; B/&lt;mervox&gt;</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n    <true/>\n"
    "    <key>SessionCreate</key>\n    <false/>\n"
    "  </dict>\n</plist>\n";

TEST(Create, FirstStartWritesThePropertyListAndWaitsForASignal) {
  TempHome home;
  int waits = 0;
  Options o;
  o.home = home.path();
  o.executable = "/opt/A & B/<mervox>";
  o.waitForSignal = [&] { ++waits; };
  ASSERT_TRUE(Create(base::Context::Background(), o).ok());
  EXPECT_EQ(waits, 1);
  std::string path = home.path() + "/Library/LaunchAgents/com.tarnwick.tarnwick.plist";
  EXPECT_EQ(ReadFile(path), kExpected);
  struct stat st;
  ASSERT_EQ(::stat((home.path() + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Already installed: nothing is written, nothing waits.
  std::ofstream(path) << "kept";
  ASSERT_TRUE(Create(base::Context::Background(), o).ok());
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(ReadFile(path), "kept");
}

TEST(Create, UnusableHomeIsAnError) {
  TempHome home;
  std::ofstream(home.path() + "/Library") << "a file where a folder belongs";
  Options o;
  o.home = home.path();
  o.executable = "/bin/true";
  o.waitForSignal = [] { FAIL() << "no wait after a failed install"; };
  auto err = Create(base::Context::Background(), o);
  EXPECT_EQ(err.Text(), "mkdir " + home.path() + "/Library/LaunchAgents: not a directory");
}

TEST(Create, FailedWriteLeavesNoPropertyList) {
  // A half-written property list would pass for an installed one at every
  // later start. The write is made to fail with a file-size limit, in a child
  // so that the limit stays there.
  TempHome home;
  const std::string path = home.path() + "/Library/LaunchAgents/com.tarnwick.tarnwick.plist";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small {
      64, 64
    };
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
    Options o;
    o.home = home.path();
    o.executable = "/bin/true";
    o.waitForSignal = [] {};
    auto err = Create(base::Context::Background(), o);
    if (!err) _exit(2);
    if (err.Text().find("write " + path + ": file too large") == std::string::npos) _exit(4);
    _exit(::access(path.c_str(), F_OK) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the partial file was left, 2: no error, 4: other error";
}

TEST(RenderPlist, OptionalKeysInOrder) {
  Config c;
  c.environment = {{"A", "1<2"}};
  c.arguments = {"-x"};
  c.rootDirectory = "/r";
  c.userName = "ann";
  c.workingDirectory = "/w";
  std::string s = RenderPlist(c, "/bin/m");
  std::vector<std::string> keys;
  for (size_t at = 0; (at = s.find("<key>", at)) != std::string::npos; ++at)
    keys.push_back(s.substr(at + 5, s.find("</key>", at) - at - 5));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Disabled", "EnvironmentVariables", "A", "KeepAlive", "Label",
                                      "ProgramArguments", "RootDirectory", "RunAtLoad",
                                      "SessionCreate", "UserName", "WorkingDirectory"}));
  EXPECT_NE(s.find("<string>1&lt;2</string>"), std::string::npos);
  EXPECT_NE(s.find("<string>/bin/m</string>\n      <string>-x</string>"), std::string::npos);
}

TEST(SignalWaiter, ReturnsOnTerminateAndRestoresTheHandler) {
  {
    SignalWaiter w;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(w.Wait(), SIGTERM);
  }
  {
    SignalWaiter w;
    std::thread t([] { ::kill(::getpid(), SIGINT); });
    EXPECT_EQ(w.Wait(), SIGINT);
    t.join();
  }
  struct ::sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace mervox::launchatlogin
