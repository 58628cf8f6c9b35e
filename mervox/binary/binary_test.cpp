/*
 * Checks that the kept hash of an executable is given only while the file is unchanged, by
 * comparing Kept, which goes through ExecutableHash, with Fresh, which hashes the file anew. The
 * tests write short texts as the program's content, since only the bytes and the file's identity
 * matter here. What ExecutableHash keeps lives in the process and not in the fixture, so SetUp
 * makes a new folder for each test.
 */
#include "mervox/binary/binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "mervox/filehash/filehash.hpp"

namespace mervox::binary {
namespace {

class ExecutableHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable memory and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tw-binary-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_ = dir_ + "/mervox";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good());
  }
  static void SetModified(const std::string& path, time_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // What a fresh hash of the file gives, to compare the kept one with.
  static std::string Fresh(const std::string& path) {
    auto h = filehash::FileHash(path, "mervox");
    EXPECT_TRUE(h.ok());
    return h.ok() ? h->fileHash : "";
  }
  static std::string Kept(const std::string& path) {
    auto h = ExecutableHash(path);
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().Text());
    return h.ok() ? h->fileHash : "";
  }

  std::string dir_, exe_;
};

// Each change to the file must give the new content's hash, never the kept one.
TEST_F(ExecutableHashTest, AChangedOrReplacedFileIsHashedAgain) {
  Write(exe_, "build one");
  SetModified(exe_, 1'700'000'000);
  const std::string first = Kept(exe_);
  ASSERT_EQ(first, Fresh(exe_));
  // Nothing changed since the last call, so the kept hash may be given; the check covers the
  // value, not whether the file was read again.
  EXPECT_EQ(Kept(exe_), first);

  struct Change {
    const char* what;
    void (*apply)(const std::string& exe, const std::string& dir);
  };
  const Change changes[] = {
      {"rewritten in place, same size, modification time put back",
       [](const std::string& exe, const std::string&) {
         // "build one" and "build two" are both nine bytes, and the file is rewritten under the
         // same inode. With the modification time put back, only the change time differs, which
         // utimensat cannot set to a chosen value.
         Write(exe, "build two");
         SetModified(exe, 1'700'000'000);
       }},
      {"rewritten in place with another size",
       [](const std::string& exe, const std::string&) { Write(exe, "build three, longer"); }},
      {"replaced by a rename, same size and times",
       [](const std::string& exe, const std::string& dir) {
         const std::string next = dir + "/mervox.new";
         Write(next, "build four, longer");
         struct stat st;
         ASSERT_EQ(::stat(exe.c_str(), &st), 0);
         // Both files exist until the rename, so their inodes must differ even though the old
         // file's times are copied.
         timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
         ASSERT_EQ(::rename(next.c_str(), exe.c_str()), 0);
       }},
  };
  std::string previous = first;
  // The cases run in order on one file, each starting from what the one before it left.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply(exe_, dir_);
    const std::string now = Kept(exe_);
    EXPECT_NE(now, previous);
    EXPECT_EQ(now, Fresh(exe_));
    previous = now;
  }
}

TEST_F(ExecutableHashTest, AFileThatIsGoneIsAnErrorNotTheKeptHash) {
  Write(exe_, "build one");
  ASSERT_FALSE(Kept(exe_).empty());
  ASSERT_EQ(::unlink(exe_.c_str()), 0);
  EXPECT_FALSE(ExecutableHash(exe_).ok());
}

TEST_F(ExecutableHashTest, AnotherPathWithTheSameContentIsHashedUnderItsOwnIdentity) {
  Write(exe_, "build one");
  const std::string other = dir_ + "/other";
  Write(other, "another build");
  EXPECT_EQ(Kept(exe_), Fresh(exe_));
  EXPECT_EQ(Kept(other), Fresh(other));
  // Asking for the first path again, after the second, catches a kept hash that is given without
  // regard to which file it came from.
  EXPECT_EQ(Kept(exe_), Fresh(exe_));
}

}  // namespace
}  // namespace mervox::binary
