#include "mervox/network/permissions_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/output.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/status_queue.hpp"
#include "mervox/network/stdout_capture_testing.hpp"

namespace mervox::network {
namespace {

using mervox::network::testing::CapturedStdout;

TEST(PermissionsLockTest, ReportsEveryFiveSecondsUntilCancelled) {
  base::ManualClock clock;
  auto [ctx0, cancel] = base::WithCancel(base::Context::Background());
  auto ctx = base::WithClock(ctx0, clock);
  base::Chan<std::string> status(1);
  CapturedStdout out;
  std::thread t([&] {
    PermissionsCheckLock(ctx, status, "/w/docs", fileinfo::ErrPermissions().Prefix("walk"));
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(status.Len(), 0u);  // nothing before the first 5 seconds
  clock.Advance(base::seconds(5));
  auto first = status.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(
      *first,
      "Permissions error.  Cannot access (/w/docs).  Please fix this issue and then restart.");
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(status.Recv().has_value());
  cancel();
  t.join();
  std::string text = out.Text();
  const std::string line =
      "Permissions error.  Cannot access (/w/docs).  Please fix this issue and then restart. \n";
  EXPECT_EQ(text, line + line);
}

TEST(PermissionsLockTest, OtherErrorsAndCancelledContextsReturnAtOnce) {
  base::Chan<std::string> status(1);
  CapturedStdout out;
  PermissionsCheckLock(base::Context::Background(), status, "/w",
                       base::Error::New("permissions error"));  // same text, other error
  PermissionsCheckLock(base::Context::Background(), status, "/w", base::Error());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  CheckLock(ctx, status, "/w");
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(status.Len(), 0u);
}

// A folder that cannot be read (here: not there yet) holds with the
// permissions text until it can be read, and the hold then lets go.
TEST(PermissionsLockTest, HoldWhileUnreadableLetsGoOnceTheFolderCanBeRead) {
  char tmpl[] = "/tmp/permlock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/docs";
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  base::Chan<std::string> status(1);
  CapturedStdout out;
  std::optional<bool> held;
  std::thread t([&] { held = HoldWhileUnreadable(ctx, status, dir); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(5));
  auto first = status.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, PermissionsText(dir));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(5));
  t.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(*held);
  EXPECT_EQ(out.Text(), PermissionsText(dir) + " \nfolder can be read again: " + dir + "\n");
  // A readable folder is no hold at all; a cancelled one gives false.
  EXPECT_TRUE(HoldWhileUnreadable(base::Context::Background(), status, dir));
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(HoldWhileUnreadable(cctx, status, dir + "/none"));
  ::rmdir(dir.c_str());
  ::rmdir(tmpl);
}

// A file standing where the watched folder was says so, not that access
// was refused; once the folder is back the hold lets go.
TEST(PermissionsLockTest, AFileInTheFoldersPlaceSaysSo) {
  char tmpl[] = "/tmp/permlock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/docs";
  std::ofstream(dir) << "now a file";
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  base::Chan<std::string> status(1);
  CapturedStdout out;
  std::optional<bool> held;
  std::thread t([&] { held = HoldWhileUnreadable(ctx, status, dir); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(5));
  auto first = status.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "Not a folder.  (" + dir +
                        ") is a file now.  Please put the folder back or stop watching it.");
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(5));
  t.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(*held);
  EXPECT_EQ(out.Text(), *first + " \nfolder can be read again: " + dir + "\n");
  // A folder that is not there is still the permissions text.
  EXPECT_EQ(UnreadableFolderText(dir + "/none"), PermissionsText(dir + "/none"));
  ::rmdir(dir.c_str());
  ::rmdir(tmpl);
}

TEST(SetStringChTest, KeepsOnlyTheNewestTextAndNeverWaits) {
  base::Chan<std::string> ch(1);
  SetStringCh(ch, "1 of 6");
  SetStringCh(ch, "2 of 6");
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.Recv().value_or(""), "2 of 6");
}

}  // namespace
}  // namespace mervox::network
