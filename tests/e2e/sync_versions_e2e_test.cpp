// Two agents on one account, each with its own service token, through
// devservice: no version of a file is lost when both devices change it.
// - An edit made while the other device's newer version is downloading (its
//   device was told of that version but never got it): both versions stay.
// - A change of times alone (touch) on one device leaves the other's real
//   edit standing: no conflict copy, no return to the old content.
// - An edit made under a folder that another device deleted survives, with
//   its folders, while what was unchanged in the folder stays deleted.
// The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "tests/e2e/sync_device.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "pw-versions-e2e";
constexpr int64_t kGroup = 7;
constexpr auto kSyncLimit = std::chrono::seconds(180);

// A busy machine can hold an agent's start past the start-up wait: it is
// started again, as the app would. (Refused stamps are sealed again by the
// device's requests.)
class Device : public e2e::Device {
 public:
  Device(DevService& svc, const std::string& label)
      : e2e::Device(svc, label, {"TIDEWELL_ENGINE_TIME_SCALE=20"}) {}
  void Start() {
    std::string err;
    for (int i = 0; i < 3; ++i)
      if ((err = e2e::Device::Start()).empty()) break;
    ASSERT_EQ(err, "");
  }
  void Join() { ASSERT_EQ(e2e::Device::Join("ann@example.com", kPassword, "Docs"), ""); }
};

// The files of the tree's root whose names begin with stem, other than
// stem + ".txt" itself: its conflict copies.
std::vector<std::string> ConflictCopies(const Tree& t, const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& [p, v] : t)
    if (p != stem + ".txt" && p.starts_with(stem + " (") && p.find('/') == std::string::npos)
      out.push_back(p);
  return out;
}

class SyncVersions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()) << "devservice did not start"; }
  void TearDown() override {
    if (!::testing::Test::HasFailure()) return;
    for (auto [d, name] : {std::pair{&a_, "a"}, std::pair{&b_, "b"}}) {
      if (!d->running()) continue;
      const std::string file = std::string("e2e-versions-agent-") + name + ".log";
      std::ofstream(file) << d->agent().child().Stdout();
      std::cerr << "agent " << name << "'s output: " << fs::absolute(file).string() << "\n";
    }
  }

  template <typename Pred>
  bool WaitFor(Pred done, std::chrono::seconds limit = kSyncLimit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
  }

  // Both folders hold the same tree and both agents report "Up to date".
  void ExpectEqual(const std::string& what) {
    bool equal = WaitFor([&] {
      return Snapshot(a_.folder()) == Snapshot(b_.folder()) && a_.Status() == "Up to date" &&
             b_.Status() == "Up to date";
    });
    EXPECT_TRUE(equal) << what;
    EXPECT_EQ(Snapshot(b_.folder()), Snapshot(a_.folder())) << what;
  }

  // The service's live entry at path, as its state lists it.
  base::Json Entry(const std::string& path) {
    for (const auto& e : svc_.State())
      if (e.value("Path", "") == path && !e.value("Deleted", false)) return e;
    return base::Json();
  }
  std::string ServiceValue(const std::string& path, const std::string& key) {
    base::Json e = Entry(path);
    return e.is_object() ? e.value(key, "") : "";
  }

  // Both agents running, joined, and in sync on note.txt.
  void StartInSync(const std::string& name, const std::string& content) {
    WriteWholeFile(a_.folder() + "/" + name, content);
    ASSERT_NO_FATAL_FAILURE(a_.Start());
    ASSERT_NO_FATAL_FAILURE(a_.Join());
    ASSERT_TRUE(WaitFor([&] { return !ServiceValue(name, "Hash").empty(); }));
    ASSERT_NO_FATAL_FAILURE(b_.Start());
    ASSERT_NO_FATAL_FAILURE(b_.Join());
    ExpectEqual("the first sync");
  }

  DevService svc_{{"--user", std::string("ann@example.com:") + kPassword, "--group",
                   std::to_string(kGroup) + ":Docs:ann@example.com"}};
  Device a_{svc_, "a"};
  Device b_{svc_, "b"};
};

// A was told of B's newer version (it is in the list A was served, and A is
// downloading it) but does not have it when A's user edits the file: A's
// edit must not replace B's version, and B's version must not replace A's
// edit. Both stay, one of them as a conflict copy, on both devices.
TEST_F(SyncVersions, AnEditDuringTheDownloadOfANewerVersionKeepsBoth) {
  ASSERT_NO_FATAL_FAILURE(StartInSync("note.txt", "the first version\n"));
  const std::string A = a_.folder(), B = b_.folder();
  // Every download fails as a connection failure and is retried, until the
  // control is lifted.
  const std::string downloads = "/api/v1/files/download";
  ASSERT_TRUE(svc_.Control("fail", R"({"route":")" + downloads + R"(","status":502,"count":100000})"));

  const std::string hashBefore = ServiceValue("note.txt", "Hash");
  WriteWholeFile(B + "/note.txt", "B's newer version\n");
  ASSERT_TRUE(WaitFor([&] { return ServiceValue("note.txt", "Hash") != hashBefore; }))
      << "B's version never reached the service";
  // A's download of it has begun (and failed once).
  auto downloading = [&] {
    for (const auto& e : svc_.Journal())
      if (e.value("Path", "").starts_with(downloads + "/7/note.txt") && e.value("Status", 0) == 502)
        return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(downloading)) << "A never began to download B's version";
  WriteWholeFile(A + "/note.txt", "A's edit, made during the download\n");
  ASSERT_TRUE(svc_.Control("fail", R"({"route":")" + downloads + R"(","status":502,"count":0})"));

  ExpectEqual("both versions after an edit during a download");
  for (const std::string& side : {A, B}) {
    Tree t = Snapshot(side);
    std::vector<std::string> copies = ConflictCopies(t, "note");
    ASSERT_EQ(copies.size(), 1u) << side << ": " << ::testing::PrintToString(t);
    std::set<std::string> versions = {t["note.txt"], t[copies[0]]};
    EXPECT_EQ(versions, (std::set<std::string>{"file 18 B's newer version\n",
                                               "file 35 A's edit, made during the download\n"}))
        << side << ": " << ::testing::PrintToString(t);
  }
}

// B is stopped; A only touches the file (new times, same bytes), which A
// sends; B's user edits the file meanwhile. B's edit is made on the content
// the touch kept, so it goes in as it is: no conflict copy, and the file
// does not go back to the old content on either device.
TEST_F(SyncVersions, ATouchOnOneDeviceLeavesTheOthersEditStanding) {
  ASSERT_NO_FATAL_FAILURE(StartInSync("t.txt", "the original\n"));
  const std::string A = a_.folder(), B = b_.folder();
  b_.Kill();

  const std::string modBefore = ServiceValue("t.txt", "ModTime");
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = 1600000000;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (A + "/t.txt").c_str(), ts, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return ServiceValue("t.txt", "ModTime") != modBefore; }))
      << "A's touch never reached the service";
  EXPECT_EQ(ServiceValue("t.txt", "ModTime"), "2020-09-13T12:26:40Z");

  WriteWholeFile(B + "/t.txt", "B's real edit\n");
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ExpectEqual("B's edit after A's touch");
  for (const std::string& side : {A, B}) {
    Tree t = Snapshot(side);
    EXPECT_EQ(t["t.txt"], "file 14 B's real edit\n") << side;
    EXPECT_EQ(ConflictCopies(t, "t"), std::vector<std::string>{}) << side;
  }
}

// The service deletes folder d0 (as another device does) while A is
// stopped, and A's user edits d0/sub/f0.txt meanwhile. A's first cycle sends
// the edit, which the service takes under the deleted folder, and then
// applies the folder's deletion: the edit is a write concurrent with the
// delete and stays, its folders are made again on the service and reach B,
// and the files nobody changed stay deleted everywhere.
TEST_F(SyncVersions, AnEditUnderAFolderDeletedElsewhereSurvivesWithItsFolders) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/d0/sub/f0.txt", "the first version\n");
  WriteWholeFile(A + "/d0/sub/keep.txt", "never changed\n");
  WriteWholeFile(A + "/d0/other.txt", "never changed either\n");
  ASSERT_NO_FATAL_FAILURE(StartInSync("top.txt", "beside the folder\n"));
  ASSERT_EQ(ReadWholeFile(B + "/d0/sub/f0.txt"), "the first version\n");

  a_.Kill();
  ASSERT_TRUE(svc_.Control("put", R"({"group":7,"path":"d0","isDir":true,"deleted":true})"));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(B + "/d0"); })) << "B kept the deleted folder";
  const std::string edit = "edited on A while the folder was deleted elsewhere\n";
  WriteWholeFile(A + "/d0/sub/f0.txt", edit);
  ASSERT_NO_FATAL_FAILURE(a_.Start());

  ExpectEqual("an edit under a folder deleted elsewhere");
  for (const std::string& side : {A, B}) {
    Tree t = Snapshot(side);
    EXPECT_EQ(t["d0/sub/f0.txt"], "file " + std::to_string(edit.size()) + " " + edit)
        << side << ": " << ::testing::PrintToString(t);
    EXPECT_FALSE(fs::exists(side + "/d0/sub/keep.txt")) << side;
    EXPECT_FALSE(fs::exists(side + "/d0/other.txt")) << side;
  }
  for (const char* live : {"d0", "d0/sub", "d0/sub/f0.txt"})
    EXPECT_TRUE(Entry(live).is_object()) << live << " is not live on the service";
  for (const char* gone : {"d0/sub/keep.txt", "d0/other.txt"})
    EXPECT_FALSE(Entry(gone).is_object()) << gone << " is live on the service";
}

}  // namespace
}  // namespace e2e
