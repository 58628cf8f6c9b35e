/*
 * Checks path building with a table of environment values, and checks folder creation and mode
 * narrowing on real folders under /tmp. The path cases touch no disk and pass their values as
 * arguments, so the process's environment plays no part. The other tests share a fixture that
 * gives each test its own temporary folder and removes it afterwards. Error texts are compared
 * whole, so the operation, the path and the reason in them are part of what is tested.
 */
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
  // Each level is checked, since the mode must hold for the parents made on the way and not just
  // for the last folder.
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
  // Looking up a name below a regular file fails, so MakeDirs recurses to the parent and finds the
  // file there. That is why the expected text names tidewell and not tidewell/sub.
  EXPECT_EQ(MakeDirs(dir_ + "/tidewell/sub").Text(),
            "mkdir " + dir_ + "/tidewell: not a directory");
}

TEST_F(MakeDirsTest, NoPermission) {
  // CI runs as root: the refusal is checked in a child without privileges.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string p = dir_ + "/ro/tidewell";
  // Mode 0555 lets the child look inside ro but not create in it, so the mkdir of tidewell is what
  // fails. The chmod above matters because mkdtemp makes the folder 0700: another user could not
  // enter it, and the error would name ro.
  ASSERT_EQ(::mkdir((dir_ + "/ro").c_str(), 0555), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because after setuid gives up root the setgid call would be
    // refused. Exit code 3 marks a failed drop, apart from 1 for a wrong error text.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    auto err = MakeDirs(p);
    _exit(err.Text() == "mkdir " + p + ": permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  // lstat reports on the entry itself, so a symbolic link would not be mistaken for its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A folder left wider by an older version or by hand: the folder becomes
// 0700 and its files owner-only; links, what they point at and subfolders
// stay as they were.
TEST_F(MakeDirsTest, MakePrivateNarrowsTheFolderAndItsFiles) {
  const std::string p = dir_ + "/tidewell";
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0755 whatever
  // the umask is.
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  struct File {
    const char* name;
    mode_t before, after;
  } files[] = {
      {"systray-7-docs.db", 0644, 0600},
      {"systray-7-docs.db-wal", 0644, 0600},
      {"tidewell.log", 0666, 0600},
      {"conf.yaml", 0600, 0600},
      {"run.sh", 0755, 0700},
  };
  for (const File& f : files) {
    std::ofstream(p + "/" + f.name) << "x";
    ASSERT_EQ(::chmod((p + "/" + f.name).c_str(), f.before), 0);
  }
  std::ofstream(dir_ + "/outside") << "x";
  ASSERT_EQ(::chmod((dir_ + "/outside").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (p + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((p + "/staging").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((p + "/staging").c_str(), 0755), 0);

  ASSERT_TRUE(MakePrivate(p).ok());
  EXPECT_EQ(ModeOf(p), 0700u);
  for (const File& f : files) EXPECT_EQ(ModeOf(p + "/" + f.name), f.after) << f.name;
  // The link in the folder points at this file, so an unchanged 0644 shows that the narrowing did
  // not go through the link.
  EXPECT_EQ(ModeOf(dir_ + "/outside"), 0644u);
  EXPECT_EQ(ModeOf(p + "/staging"), 0755u);
  EXPECT_TRUE(MakePrivate(p).ok());  // again: nothing to do
  EXPECT_EQ(ModeOf(p), 0700u);
  EXPECT_FALSE(MakePrivate(dir_ + "/missing").ok());
}

}  // namespace
}  // namespace platform::confdir
