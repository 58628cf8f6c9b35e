#include "platform/instancelock/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/child.hpp"

namespace platform::instancelock {
namespace {

// What stands where the lock file goes: a lock is taken only on a regular
// file, never through a link, and never blocks on a pipe.
TEST(InstanceLock, OnlyARegularFileIsLocked) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string d = dir->path();
  ASSERT_EQ(::mkfifo((d + "/fifo.lock").c_str(), 0600), 0);
  std::ofstream(d + "/target") << "";
  ASSERT_EQ(::symlink((d + "/target").c_str(), (d + "/link.lock").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/dir.lock").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string dir;
    std::string want;  // error text, empty when the lock is taken
  } cases[] = {
      {"fresh.lock", d, ""},
      {"fifo.lock", d, "open " + d + "/fifo.lock: not a regular file"},
      {"link.lock", d, "open " + d + "/link.lock: too many levels of symbolic links"},
      {"dir.lock", d, "open " + d + "/dir.lock: is a directory"},
      {"x.lock", d + "/missing", "open " + d + "/missing/x.lock: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto lock = HoldInstanceLock(c.dir, c.name);
    if (c.want.empty()) {
      ASSERT_TRUE(lock.ok()) << c.name << ": " << lock.error().Text();
      EXPECT_TRUE(lock->held) << c.name;
    } else {
      ASSERT_FALSE(lock.ok()) << c.name;
      EXPECT_EQ(lock.error().Text(), c.want) << c.name;
    }
  }
}

// The holder's id is in the file, over whatever an earlier holder left;
// asking again in the same process finds the lock held.
TEST(InstanceLock, TheHolderWritesItsIdAndKeepsTheLock) {
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/held.lock";
  std::ofstream(path) << "123456789012\nleft by a crashed holder\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto lock = HoldInstanceLock(dir->path(), "held.lock");
  ASSERT_TRUE(lock.ok()) << lock.error().Text();
  EXPECT_TRUE(lock->held);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
  auto again = HoldInstanceLock(dir->path(), "held.lock");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->held);
  // Another open file description of the same file cannot take it.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace platform::instancelock
