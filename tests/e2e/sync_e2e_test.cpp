// Two agents on one account keep two folders equal through devservice, driven
// over the local channel as the tray app drives them: log in, add the folder
// (the agent exits with status 1 and is started again), ping for status.
// The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE) so the
// whole story takes a minute or two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "tests/e2e/sync_pair.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::WSRequest;

constexpr auto kSyncLimit = std::chrono::seconds(120);

std::string ReadFile(const std::string& p) { return ReadWholeFile(p); }
void WriteFile(const std::string& p, const std::string& text) { WriteWholeFile(p, text); }

// The names of conflict copies of `name` in the tree's root folder.
std::vector<std::string> ConflictCopies(const Tree& t, const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& [p, v] : t)
    if (p != stem + ".txt" && p.starts_with(stem) && p.find('/') == std::string::npos)
      out.push_back(p);
  return out;
}

class Sync : public SyncPair {
 protected:
  Sync() : SyncPair("sync") {}

  // The story of a drive unmounted inside A's folder (below).
  void DriveUnmounted(bool whileStopped);
};

TEST_F(Sync, TwoAgentsKeepTwoFoldersEqual) {
  // A tree made on A before B joins.
  const std::string A = a_.folder(), B = b_.folder();
  WriteFile(A + "/readme.txt", "hello from A\n");
  WriteFile(A + "/empty.txt", "");
  WriteFile(A + "/My Documents/Notes & Plans.txt", "plans");
  WriteFile(A + "/Café/Résumé ü.md", "accents");
  WriteFile(A + "/deep/er/and/deeper/leaf.bin", std::string("\0\1\2binary\377", 10));
  fs::create_directories(A + "/empty folder");
  for (int i = 0; i < 60; ++i)
    WriteFile(A + "/bulk/f" + std::to_string(i) + ".txt", std::string(1024, char('a' + i % 26)));

  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  // Everything of A is on the service before B starts its first sync.
  auto end = std::chrono::steady_clock::now() + kSyncLimit;
  std::string statusA;
  while ((statusA = a_.Status()) != "Up to date" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_EQ(statusA, "Up to date");

  // B's first sync is killed halfway and started again.
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Join());
  end = std::chrono::steady_clock::now() + kSyncLimit;
  while (Snapshot(B).size() < 20 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(Snapshot(B).size(), Snapshot(A).size()) << "the first sync ended before the kill";
  b_.Kill();
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ExpectEqual("A's tree on B after a first sync that was killed");
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});

  // Edits, deletes, a new folder and a folder delete on B reach A.
  WriteFile(B + "/readme.txt", "edited on B\n");
  fs::remove(B + "/empty.txt");
  fs::remove_all(B + "/deep/er");
  WriteFile(B + "/new folder/inside.txt", "new on B");
  fs::create_directories(B + "/new folder/empty sub");
  ExpectEqual("B's changes on A");
  EXPECT_FALSE(fs::exists(A + "/deep/er"));
  EXPECT_EQ(ReadFile(A + "/readme.txt"), "edited on B\n");

  // A conflict: the same file edited on both while A is stopped.
  a_.Kill();
  auto serviceHash = [&] {
    for (const auto& e : svc_.State()) {
      if (e.value("Path", "") == "readme.txt" && !e.value("Deleted", false)) return e.value("Hash", "");
    }
    return std::string();
  };
  const std::string hashBefore = serviceHash();
  WriteFile(A + "/readme.txt", "A's version, made while A was stopped\n");
  WriteFile(B + "/readme.txt", "B's version\n");
  end = std::chrono::steady_clock::now() + kSyncLimit;
  // B's version reaches the service first (B's status alone can still be
  // the one from before its file event was handled).
  while (serviceHash() == hashBefore && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_NE(serviceHash(), hashBefore) << "B's version never reached the service";
  while (b_.Status() != "Up to date" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ExpectEqual("both versions of a conflict on both sides");
  Tree t = Snapshot(A);
  EXPECT_EQ(t["readme.txt"], "file 12 B's version\n");
  auto copies = ConflictCopies(t, "readme");
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(t);
  EXPECT_NE(t[copies[0]].find("A's version, made while A was stopped\n"), std::string::npos);

  // Nothing was left outside the folders, and no hidden temporary file inside.
  for (const Tree& side : {Snapshot(A), Snapshot(B)})
    for (const auto& [p, v] : side)
      EXPECT_EQ(fs::path(p).filename().string()[0] == '.', false) << p;
  EXPECT_EQ(a_.DuplicateRows(), std::vector<std::string>{});
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});
}

// Waits, looking every few milliseconds, until ready() holds.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds every =
                                                     std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + kSyncLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

TEST_F(Sync, ADeletionRightAfterADownloadStaysDeleted) {
  // Both in sync on a small tree first.
  const std::string A = a_.folder(), B = b_.folder();
  WriteFile(A + "/keep.txt", "kept\n");
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Join());
  ExpectEqual("the first tree on both");

  // New items on A; the moment they are on B, B's user deletes a file and a
  // folder of them.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
  WriteFile(A + "/fresh/big.bin", big);
  WriteFile(A + "/fresh/stays.txt", "stays");
  WriteFile(A + "/fresh/sub/note.txt", "note");
  fs::create_directories(A + "/fresh/sub/empty");
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::file_size(B + "/fresh/big.bin", ec) == big.size() && !ec &&
           fs::exists(B + "/fresh/sub/note.txt", ec) && fs::exists(B + "/fresh/sub/empty", ec);
  })) << "the new items never reached B";
  fs::remove(B + "/fresh/big.bin");
  fs::remove_all(B + "/fresh/sub");

  ExpectEqual("B's deletions made right after the downloads");
  for (const std::string& side : {A, B}) {
    EXPECT_FALSE(fs::exists(side + "/fresh/big.bin")) << side;
    EXPECT_FALSE(fs::exists(side + "/fresh/sub")) << side;
    EXPECT_TRUE(fs::exists(side + "/fresh/stays.txt")) << side;
  }
  for (const auto& e : svc_.State()) {
    const std::string path = e.value("Path", "");
    if (path == "fresh/big.bin" || path.starts_with("fresh/sub")) {
      EXPECT_TRUE(e.value("Deleted", false)) << path << " is live on the service";
    }
  }
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});
}

TEST_F(Sync, AFolderDeletedElsewhereItemByItemStaysDeleted) {
  // Another device deletes a folder, its file first: the file's deletion is
  // applied here before the folder's reaches the service. The agent's own
  // removal changed the folder's times; sent back as a live folder, that
  // would bring the folder back on every device.
  const std::string A = a_.folder();
  WriteFile(A + "/gone/x.txt", "x");
  WriteFile(A + "/keep.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  ASSERT_TRUE(WaitFor([&] { return a_.Status() == "Up to date"; }, std::chrono::milliseconds(50)));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& e : svc_.State())
          if (e.value("Path", "") == "gone/x.txt") return true;
        return false;
      },
      std::chrono::milliseconds(50)));

  ASSERT_TRUE(svc_.Control("put", R"({"group":7,"path":"gone/x.txt","deleted":true})"));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(A + "/gone/x.txt"); }))
      << "the file's deletion never reached A";
  ASSERT_TRUE(svc_.Control("put", R"({"group":7,"path":"gone","isDir":true,"deleted":true})"));

  ASSERT_TRUE(WaitFor([&] { return !fs::exists(A + "/gone") && a_.Status() == "Up to date"; },
                      std::chrono::milliseconds(50)))
      << "the folder stayed on A";
  // A few more cycles (each push and file event starts one) change nothing.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(A + "/gone"));
  EXPECT_EQ(ReadFile(A + "/keep.txt"), "kept");
  for (const auto& e : svc_.State())
    if (e.value("Path", "").starts_with("gone")) {
      EXPECT_TRUE(e.value("Deleted", false)) << e.value("Path", "") << " is live on the service";
    }
}

TEST_F(Sync, AnEmptiedFolderSyncsAgainOnceItHoldsEntries) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteFile(A + "/one.txt", "one");
  WriteFile(A + "/two.txt", "two");
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Join());
  ExpectEqual("the first tree on both");

  // B's folder is emptied: B holds (an unmounted drive looks the same) and
  // says so at each tick.
  const std::string held = "Folder is empty or not mounted: " + B;
  const size_t before = Count(b_.agent().child().Stdout(), held);
  fs::remove(B + "/one.txt");
  fs::remove(B + "/two.txt");
  ASSERT_TRUE(WaitFor([&] { return Count(b_.agent().child().Stdout(), held) >= before + 2; },
                      std::chrono::milliseconds(50)))
      << "B did not hold the emptied folder";
  // Meanwhile A adds a file; then B's user puts a file into the folder.
  WriteFile(A + "/from A.txt", "made on A while B was held");
  WriteFile(B + "/from B.txt", "put back on B");

  ExpectEqual("B syncs again both ways once its folder holds entries");
  EXPECT_EQ(ReadFile(A + "/from B.txt"), "put back on B");
  EXPECT_EQ(ReadFile(B + "/from A.txt"), "made on A while B was held");
  for (const std::string& side : {A, B}) {
    EXPECT_FALSE(fs::exists(side + "/one.txt")) << "the deletions that stayed are real ones";
    EXPECT_FALSE(fs::exists(side + "/two.txt"));
  }
}

// A drive mounted inside A's folder (a bind mount here) is unmounted lazily,
// with a file left under its mount point, while A keeps running or while A
// is stopped (a reboot without the drive): none of the drive's files is
// deleted on B or on the service, A shows why it holds, and once the drive is
// mounted again what was added to it meanwhile reaches B.
void Sync::DriveUnmounted(bool whileStopped) {
  const std::string A = a_.folder(), B = b_.folder();
  auto drive = testsupport::TempDir::Make("e2e-sync-drive-");
  ASSERT_TRUE(drive.ok()) << drive.error().Text();
  const std::vector<std::string> onDrive = {"d0.txt", "d1.txt", "sub/d2.txt", "sub/d3.txt"};
  for (const std::string& n : onDrive) WriteFile(drive->path() + "/" + n, "on the drive: " + n);
  WriteFile(A + "/top.txt", "top");
  fs::create_directories(A + "/ext");
  if (::mount(drive->path().c_str(), (A + "/ext").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{A + "/ext"};

  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Join());
  ExpectEqual("the folder with the mounted drive on both");
  for (const std::string& n : onDrive) ASSERT_TRUE(fs::exists(B + "/ext/" + n)) << n;

  // Unmounted; the mount point keeps a placeholder, and a change elsewhere in
  // the folder starts a cycle (or A is started again).
  const std::string held = "Folder is empty or not mounted: " + fs::canonical(A).string() + "/ext";
  if (whileStopped) a_.Kill();
  const size_t before = whileStopped ? 0 : Count(a_.agent().child().Stdout(), held);
  ASSERT_EQ(::umount2((A + "/ext").c_str(), MNT_DETACH), 0) << std::strerror(errno);
  WriteFile(A + "/ext/placeholder.txt", "under the mount point");
  WriteFile(A + "/other.txt", "made while the drive was away");
  if (whileStopped) {
    ASSERT_NO_FATAL_FAILURE(a_.Start());
  }
  // Without the hold the checks below show what was lost.
  EXPECT_TRUE(WaitFor([&] { return Count(a_.agent().child().Stdout(), held) >= before + 3; },
                      std::chrono::milliseconds(50)))
      << "A did not hold for the unmounted drive";
  EXPECT_TRUE(WaitFor([&] { return a_.Status() == held; }, std::chrono::milliseconds(50)))
      << "A's status: " << a_.Status();
  for (const std::string& n : onDrive)
    EXPECT_EQ(ReadFile(B + "/ext/" + n), "on the drive: " + n) << "B lost a file of the drive";
  for (const auto& e : svc_.State()) {
    const std::string path = e.value("Path", "");
    if (path == "ext" || path.starts_with("ext/")) {
      EXPECT_FALSE(e.value("Deleted", false)) << path << " was recorded as deleted";
      EXPECT_NE(path, "ext/placeholder.txt") << "the mount point's own file was sent";
    }
  }

  if (::testing::Test::HasFailure()) return;

  // The drive, with a file added elsewhere meanwhile, is mounted again.
  WriteFile(drive->path() + "/new.txt", "added while unmounted");
  ASSERT_EQ(::mount(drive->path().c_str(), (A + "/ext").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ExpectEqual("the drive mounted again");
  EXPECT_EQ(ReadFile(B + "/ext/new.txt"), "added while unmounted");
  EXPECT_EQ(ReadFile(B + "/other.txt"), "made while the drive was away");
  for (const std::string& n : onDrive) EXPECT_TRUE(fs::exists(B + "/ext/" + n)) << n;
  EXPECT_FALSE(fs::exists(B + "/ext/placeholder.txt"));
}

TEST_F(Sync, ADriveUnmountedInsideTheFolderDeletesNothingOnTheOtherDevice) {
  DriveUnmounted(false);
}

TEST_F(Sync, ADriveUnmountedWhileTheAgentIsStoppedDeletesNothingOnTheOtherDevice) {
  DriveUnmounted(true);
}

}  // namespace
}  // namespace e2e
