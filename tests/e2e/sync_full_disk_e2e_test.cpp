// Two agents on one account through devservice, where B's folder is a small
// file system of its own (a tmpfs mounted on it) that A's files do not fit
// in: while files wait, B's status says why and never "Up to date"; once
// there is room again, B fetches them at its next idle check, not at the
// half-hourly rescan. Mounting needs root, which CI is.
// The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/e2e/sync_pair.hpp"

namespace e2e {
namespace {

class FullDisk : public SyncPair {
 protected:
  FullDisk() : SyncPair("full-disk") {}

  void SetUp() override {
    SyncPair::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(::mount("tmpfs", b_.folder().c_str(), "tmpfs", 0, "size=1m"), 0)
        << "mount tmpfs on " << b_.folder() << ": " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    SyncPair::TearDown();
    if (!mounted_) return;
    b_.Kill();
    ::umount2(b_.folder().c_str(), MNT_DETACH);
  }

  bool mounted_ = false;
};

TEST_F(FullDisk, FilesWaitingForSpaceAreNamedAndFetchedOnceThereIsRoom) {
  // About 2 MiB for a file system of 1 MiB.
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i)
    WriteWholeFile(a_.folder() + "/big" + std::to_string(i) + ".bin",
                   std::string(256 << 10, static_cast<char>('a' + i)));
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  ASSERT_TRUE(WaitUntil([&] { return ServicePaths(svc_, kGroup).size() == kFiles; }))
      << "A's files never reached the service";
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Join());

  const std::string waiting = "Not enough free space.  Cannot download ";
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    status = b_.Status();
    return status.starts_with(waiting);
  })) << "B's status while A's files do not fit: "
      << status;
  EXPECT_TRUE(status.ends_with(" into (" + b_.folder() + ").  Please free some space.")) << status;
  EXPECT_LT(CountEntries(b_.folder()), static_cast<size_t>(kFiles));
  // An idle check later it still says so: the files still wait.
  const std::string said = "files wait for free space: " + b_.folder();
  const size_t checks = Count(b_.agent().child().Stdout(), said);
  ASSERT_TRUE(WaitUntil([&] { return Count(b_.agent().child().Stdout(), said) > checks; }));
  EXPECT_TRUE(b_.Status().starts_with(waiting)) << b_.Status();

  // Room again: the next idle check sees it and the next pass fetches them.
  const size_t freedAt = b_.agent().child().Stdout().size();
  ASSERT_EQ(::mount(nullptr, b_.folder().c_str(), nullptr, MS_REMOUNT, "size=16m"), 0)
      << std::strerror(errno);
  ExpectEqual("all of A's files on B once there is room");
  const std::string later = b_.agent().child().Stdout();
  const size_t fetch = later.find("free space again - fetch the waiting files:", freedAt);
  ASSERT_NE(fetch, std::string::npos) << "B never looked for room";
  EXPECT_EQ(later.substr(0, fetch).find("start 30 min rescan:", freedAt), std::string::npos)
      << "the waiting files came with the half-hourly rescan";
}

}  // namespace
}  // namespace e2e
