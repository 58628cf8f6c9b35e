// Free ports, the single-instance lock, the machine name, the resources
// folder and the UTF-8 reads, against real sockets, real processes and
// real folders.
#include "korvel/port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "korvel/resources.hpp"
#include "korvel/single_instance.hpp"
#include "korvel/system.hpp"
#include "korvel/utf8_chunks.hpp"
#include "tests/support/child.hpp"

#ifndef KORVEL_TEST_CHILD
#error "KORVEL_TEST_CHILD must name the helper program"
#endif

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A listening socket on addr:port (port 0: any), or -1.
int Listen(const char* addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// n consecutive ports, each held by a listener on every interface.
std::vector<int> HoldBlock(int n, int* base) {
  std::mt19937 gen(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int start = std::uniform_int_distribution<int>(20000, 60000)(gen);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Listen("0.0.0.0", start + i);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == n) {
      *base = start;
      return fds;
    }
    for (int fd : fds) ::close(fd);
  }
  return {};
}

TEST(Port, BusyAndFreePorts) {
  for (const char* addr : {"0.0.0.0", "127.0.0.1"}) {
    int fd = Listen(addr, 0);
    ASSERT_GE(fd, 0);
    const int port = PortOf(fd);
    EXPECT_FALSE(IsOpenPort(port)) << addr;
    ::close(fd);
    // Free again: the probe leaves nothing open and someone else can listen.
    EXPECT_TRUE(IsOpenPort(port)) << addr;
    int again = Listen("0.0.0.0", port);
    EXPECT_GE(again, 0);
    ::close(again);
  }
}

TEST(Port, RandomOpenPortNeverReturnsABusyPort) {
  int base = 0;
  std::vector<int> held = HoldBlock(6, &base);
  ASSERT_EQ(held.size(), 6u);
  // Free two of the six.
  ::close(held[1]);
  ::close(held[4]);
  std::set<int> seen;
  for (int i = 0; i < 60; ++i) {
    auto p = RandomOpenPort(base, base + 6);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_TRUE(*p == base + 1 || *p == base + 4) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 2u) << "the choice is random";
  // A one-port range whose port is free.
  EXPECT_EQ(RandomOpenPort(base + 4, base + 5).value_or(-1), base + 4);
  // A full range fails with the message, after one try of each port.
  int fd1 = Listen("0.0.0.0", base + 1);
  int fd4 = Listen("0.0.0.0", base + 4);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd4, 0);
  auto none = RandomOpenPort(base, base + 6);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "no free port in " + std::to_string(base) + "-" + std::to_string(base + 5));
  EXPECT_FALSE(RandomOpenPort(base, base).ok());
  for (int fd : {held[0], held[2], held[3], held[5], fd1, fd4}) ::close(fd);
}

TEST(Port, TheAppRangeGivesAPortOfTheRange) {
  auto p = RandomOpenPort(8001, 9000);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_GE(*p, 8001);
  EXPECT_LE(*p, 8999);
}

struct LockCopy {
  std::unique_ptr<testsupport::Child> child;
};

std::unique_ptr<testsupport::Child> StartCopy(const std::vector<std::string>& env,
                                              const std::string& go) {
  testsupport::ChildOptions o;
  o.args = {KORVEL_TEST_CHILD, "lock", "tarnwick", "waitfile", go};
  o.env = env;
  auto c = testsupport::Child::Start(o);
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(SingleInstance, ASecondCopyExitsWithTheMessage) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::vector<std::string> env = {"HOME=" + dir->path(), "XDG_CONFIG_HOME",
                                        "XDG_RUNTIME_DIR"};
  const std::string go = dir->path() + "/go";
  auto first = StartCopy(env, go);
  ASSERT_TRUE(first && first->WaitStdout("holding tarnwick\n", 10s)) << first->Stdout();

  auto second = StartCopy(env, go);
  ASSERT_TRUE(second);
  auto status = second->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited(0)) << testsupport::Describe(*status);
  EXPECT_EQ(second->Stdout(), "Application already opened.  Exiting ...\n");
  EXPECT_TRUE(first->Running());

  // The lock sits in the configuration folder and names its holder.
  const std::string conf = dir->path() + "/.config/tidewell";
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((conf + "/tarnwick.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream lock(conf + "/tarnwick.lock");
  std::string pid;
  std::getline(lock, pid);
  EXPECT_EQ(pid, std::to_string(first->Pid()));

  // Once the first copy has ended, the lock is free again.
  std::ofstream(go) << "";
  ASSERT_TRUE(first->Wait(10s).has_value());
  ::unlink(go.c_str());
  auto third = StartCopy(env, go);
  EXPECT_TRUE(third && third->WaitStdout("holding tarnwick\n", 10s));
  std::ofstream(go) << "";
  EXPECT_TRUE(third->Wait(10s).has_value());
}

// The lock belongs to the configuration folder: copies that differ in their
// runtime folder (another one, none, one that cannot be used) but share the
// configuration folder are one app; another configuration folder is another.
TEST(SingleInstance, OneCopyPerConfigurationFolderWhateverTheEnvironment) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string go = dir->path() + "/go";
  for (const char* sub : {"/run-a", "/run-b"}) ::mkdir((dir->path() + sub).c_str(), 0700);
  std::ofstream(dir->path() + "/notadir") << "";
  const std::string home = "HOME=" + dir->path();
  const std::string xdgHome = "XDG_CONFIG_HOME=" + dir->path() + "/.config";
  auto first =
      StartCopy({home, "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR=" + dir->path() + "/run-a"}, go);
  ASSERT_TRUE(first && first->WaitStdout("holding tarnwick\n", 10s))
      << first->Stdout() << first->Stderr();
  const std::vector<std::vector<std::string>> others = {
      {home, "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR=" + dir->path() + "/run-b"},
      {home, "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"},
      {home, "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR=" + dir->path() + "/notadir"},
      // The same folder named through XDG_CONFIG_HOME.
      {"HOME=/nonexistent", xdgHome, "XDG_RUNTIME_DIR=" + dir->path() + "/run-a"},
  };
  for (const auto& env : others) {
    auto second = StartCopy(env, go);
    ASSERT_TRUE(second);
    auto status = second->Wait(10s);
    ASSERT_TRUE(status.has_value()) << env[2];
    EXPECT_TRUE(status->Exited(0)) << env[2];
    EXPECT_EQ(second->Stdout(), "Application already opened.  Exiting ...\n") << env[2];
  }
  // Another configuration folder, the same runtime folder: a copy of its own.
  ::mkdir((dir->path() + "/other").c_str(), 0700);
  auto other = StartCopy({"HOME=" + dir->path() + "/other", "XDG_CONFIG_HOME",
                          "XDG_RUNTIME_DIR=" + dir->path() + "/run-a"},
                         go);
  EXPECT_TRUE(other && other->WaitStdout("holding tarnwick\n", 10s)) << other->Stdout();
  std::ofstream(go) << "";
  EXPECT_TRUE(first->Wait(10s).has_value());
  if (other) {
    EXPECT_TRUE(other->Wait(10s).has_value());
  }
}

// Puts an environment variable back as it was when the test ends.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST(SingleInstance, InProcess) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  SavedEnv home("HOME"), config("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", dir->path().c_str(), 1);
  auto held = AcquireSingleInstanceLock("tarnwick-inprocess");
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_TRUE(*held);
  EXPECT_TRUE(AcquireSingleInstanceLock("tarnwick-inprocess").value_or(false)) << "held already";
  EXPECT_EQ(SingleInstanceLockDir().value_or(""), dir->path() + "/tidewell");
  // No usable folder at all: an error, and the check lets the app run.
  ::setenv("HOME", "relative", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(AcquireSingleInstanceLock("tarnwick-nowhere").ok());
  ExitAppIfAlreadyOpen("tarnwick-nowhere");
  SUCCEED() << "still running";
}

TEST(System, ArchitectureIsTheMachineName) {
  testsupport::ChildOptions o;
  o.args = {"uname", "-m"};
  auto c = testsupport::Child::Start(o);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Wait(10s).has_value());
  EXPECT_EQ(SystemArchitecture() + "\n", (*c)->Stdout());
  EXPECT_FALSE(SystemArchitecture().empty());
}

TEST(Resources, FolderAndNames) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir->path() + "/mervox-linux-amd64") << "x";
  ::mkdir((dir->path() + "/folder").c_str(), 0700);
  EXPECT_EQ(ResourcePath(dir->path(), "mervox-linux-amd64").value_or(""),
            dir->path() + "/mervox-linux-amd64");
  for (const char* bad : {"missing", "folder", "", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(ResourcePath(dir->path(), bad).has_value()) << bad;
  }
  SavedEnv saved("TIDEWELL_RESOURCES");
  ::setenv("TIDEWELL_RESOURCES", dir->path().c_str(), 1);
  EXPECT_EQ(ResourcesDir(), dir->path());
  ::unsetenv("TIDEWELL_RESOURCES");
  EXPECT_TRUE(ResourcesDir().ends_with("/../lib/tidewell"));
}

TEST(Utf8Chunks, Table) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::optional<std::string>> want;
  };
  const Case cases[] = {
      {{"plain"}, {"plain"}},
      {{"a\xc3", "\xa4z"}, {"a", "\xc3\xa4z"}},
      {{"\xe2", "\x82", "\xac"}, {std::nullopt, std::nullopt, "\xe2\x82\xac"}},
      {{"\xf0\x9f", "\x98\x80."}, {std::nullopt, "\xf0\x9f\x98\x80."}},
      // A read that is invalid in itself is dropped; what follows is not.
      {{"x\xff", "ok"}, {std::nullopt, "ok"}},
      // Invalid, but ending in the start of a character: the start carries over.
      {{"\xff\xc3", "\xa4"}, {std::nullopt, "\xc3\xa4"}},
      // A lone continuation byte cannot be completed.
      {{"\x80", "ok"}, {std::nullopt, "ok"}},
      // A carried start that the next read does not continue.
      {{"a\xc3", "b"}, {"a", std::nullopt}},
  };
  for (const auto& c : cases) {
    Utf8Chunks u;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(u.Push(c.reads[i]), c.want[i]) << "read " << i << " of case " << c.reads[0];
    }
  }
}

}  // namespace
}  // namespace korvel
