#include "platform/confdir/confdir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace platform::confdir {
namespace {

TEST(ConfDirPath, Table) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/cfg", "/home/ann", "/x/cfg/tidewell"},
      {"/x/cfg/", "/home/ann", "/x/cfg/tidewell"},
      {nullptr, "/home/ann", "/home/ann/.config/tidewell"},
      {"", "/home/ann", "/home/ann/.config/tidewell"},
      {"relative/cfg", "/home/ann", "/home/ann/.config/tidewell"},
      {"/", nullptr, "/tidewell"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"rel", "also/relative", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ConfDirPath(c.xdg, c.home);
    if (c.want == nullptr) {
      EXPECT_FALSE(p.ok()) << (c.xdg ? c.xdg : "null") << " " << (c.home ? c.home : "null");
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(*p, c.want);
  }
}

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/confdir_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(MakeDirsTest, MakesMissingParentsOwnerOnly) {
  std::string p = dir_ + "/home/.config/tidewell";
  ASSERT_TRUE(MakeDirs(p).ok());
  for (const std::string& d : {dir_ + "/home", dir_ + "/home/.config", p}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_TRUE(MakeDirs(p).ok());  // existing is fine
}

TEST_F(MakeDirsTest, PathTakenByAFile) {
  std::ofstream(dir_ + "/tidewell") << "x";
  EXPECT_EQ(MakeDirs(dir_ + "/tidewell").Text(), "mkdir " + dir_ + "/tidewell: not a directory");
  EXPECT_EQ(MakeDirs(dir_ + "/tidewell/sub").Text(),
            "mkdir " + dir_ + "/tidewell: not a directory");
}

TEST_F(MakeDirsTest, NoPermission) {
  // CI runs as root: the refusal is checked in a child without privileges.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string p = dir_ + "/ro/tidewell";
  ASSERT_EQ(::mkdir((dir_ + "/ro").c_str(), 0555), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    auto err = MakeDirs(p);
    _exit(err.Text() == "mkdir " + p + ": permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::confdir
