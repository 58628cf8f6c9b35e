// Two agents on one account, where the service's paths change shape under
// them: names the agent never syncs that another client put on the service,
// a file replaced by a folder of the same name (and a folder by a file), a
// folder deleted the moment its files arrived, and files that reached the
// service before their folder. Each story ends with both folders equal, both
// agents "Up to date", and nothing undone. The engines' waits are scaled
// down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "tests/e2e/sync_pair.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(120);

// Looks every `every` until ready() holds; false when the limit passed first.
bool WaitFor(const std::function<bool()>& ready,
             std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

size_t CountFrom(const std::string& text, const std::string& what, size_t from) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The root-level names of a tree that look like conflict copies of `name`
// ("name (time)" or "name (time).ext").
std::vector<std::string> CopiesOf(const Tree& t, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [p, v] : t)
    if (p.find('/') == std::string::npos && p.starts_with(name + " (")) out.push_back(p);
  return out;
}

class SyncPaths : public SyncPair {
 protected:
  SyncPaths() : SyncPair("paths") {}

  std::string Out(PairDevice& d) { return d.agent().child().Stdout(); }

  // Both agents joined and in sync on what A holds now.
  void StartBoth(const std::string& what) {
    ASSERT_NO_FATAL_FAILURE(a_.Start());
    ASSERT_NO_FATAL_FAILURE(a_.Join());
    ASSERT_NO_FATAL_FAILURE(b_.Start());
    ASSERT_NO_FATAL_FAILURE(b_.Join());
    ExpectEqual(what);
  }

  // The service's entry at path: "" when it has none, else "dir", "file" or
  // "deleted".
  std::string ServiceKind(const std::string& path) {
    for (const auto& e : svc_.State()) {
      if (!e.is_object() || e.value("GroupID", int64_t{0}) != kGroup ||
          e.value("Path", std::string()) != path)
        continue;
      if (e.value("Deleted", false)) return "deleted";
      return e.value("IsDir", false) ? "dir" : "file";
    }
    return "";
  }

  // A change from another client of the service.
  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(svc_.Control(
        "put", base::Json{{"group", kGroup}, {"path", path}, {"content", content}}.dump()))
        << path;
  }

  // The idle loop's statistics requests so far (both devices).
  int StatusChecks() {
    int n = 0;
    for (const auto& e : svc_.Journal())
      if (e.value("Route", "") == "/api/v1/files/stats") ++n;
    return n;
  }
};

// Another client puts names on the service that the agent never syncs. Each
// device skips each of them with one line, keeps its statistics in step with
// the service's (which counts them), reaches "Up to date" and goes on
// syncing; the names never reach either folder.
TEST_F(SyncPaths, NamesThatAreNeverSyncedAreSkippedAndTheFolderGoesOn) {
  WriteWholeFile(a_.folder() + "/first.txt", "first");
  ASSERT_NO_FATAL_FAILURE(StartBoth("the first file on both"));
  const size_t fromA = Out(a_).size(), fromB = Out(b_).size();

  const std::vector<std::string> never = {".DS_Store", "notes.txt~", "sub/x.swp", "x.swx"};
  for (const std::string& p : never) ASSERT_NO_FATAL_FAILURE(Put(p, "from another client"));
  ASSERT_NO_FATAL_FAILURE(Put("sub/beside.txt", "beside"));
  // Seen on both first: an agent still shows its earlier "Up to date" until
  // the change's push reaches it.
  EXPECT_TRUE(WaitFor([&] {
    return fs::exists(a_.folder() + "/sub/beside.txt") &&
           fs::exists(b_.folder() + "/sub/beside.txt");
  })) << "the record beside them was never applied";
  ExpectEqual("the record beside them on both");
  EXPECT_EQ(ReadWholeFile(a_.folder() + "/sub/beside.txt"), "beside");

  // Idle through status checks, then another change and idle again: the
  // pass that change starts is given the skipped records again.
  const int checks = StatusChecks();
  EXPECT_TRUE(WaitFor([&] { return StatusChecks() >= checks + 4; }, std::chrono::milliseconds(200)))
      << "the agents never settled";
  ASSERT_NO_FATAL_FAILURE(Put("later.txt", "later"));
  WriteWholeFile(b_.folder() + "/from-b.txt", "from B");
  EXPECT_TRUE(WaitFor([&] {
    return fs::exists(a_.folder() + "/from-b.txt") && fs::exists(a_.folder() + "/later.txt") &&
           fs::exists(b_.folder() + "/later.txt");
  }));
  ExpectEqual("later changes on both");
  EXPECT_EQ(ReadWholeFile(a_.folder() + "/from-b.txt"), "from B");
  const int later = StatusChecks();
  EXPECT_TRUE(WaitFor([&] { return StatusChecks() >= later + 2; }, std::chrono::milliseconds(200)));

  for (PairDevice* d : {&a_, &b_}) {
    const std::string out = Out(*d);
    const size_t from = d == &a_ ? fromA : fromB;
    for (const std::string& p : never) {
      EXPECT_FALSE(fs::exists(d->folder() + "/" + p)) << d->folder() << " " << p;
      const std::string skip =
          "Skip service item - cannot be placed here: " + d->folder() + "/" + p + " ";
      EXPECT_GE(CountFrom(out, skip + "a name that is never synced", from), 1u)
          << p << " is not named by " << d->folder();
    }
    EXPECT_EQ(CountFrom(out, "invalid item type", from), 0u) << d->folder();
    EXPECT_EQ(CountFrom(out, "records not applied", from), 0u) << d->folder();
    EXPECT_EQ(CountFrom(out, "local and server stats are not equal", from), 0u) << d->folder();
  }
  for (const std::string& p : never) EXPECT_EQ(ServiceKind(p), "file") << "left alone: " << p;
}

// On A the file x becomes a folder with two files; on B the folder y becomes
// a file. Both devices end with the new shapes, the service holds them, and
// nobody's unedited file turns into a conflict copy.
TEST_F(SyncPaths, AFileReplacedByAFolderAndAFolderByAFileSettleWithoutCopies) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/x", "x was a file");
  WriteWholeFile(A + "/y/a.txt", "a in y");
  WriteWholeFile(A + "/y/b.txt", "b in y");
  WriteWholeFile(A + "/keep.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(StartBoth("x and y on both"));

  fs::remove(A + "/x");
  WriteWholeFile(A + "/x/a.txt", "a in x");
  WriteWholeFile(A + "/x/b.txt", "b in x");
  fs::remove_all(B + "/y");
  WriteWholeFile(B + "/y", "y is a file now");

  EXPECT_TRUE(WaitFor([&] {
    return fs::is_regular_file(A + "/y") && fs::exists(B + "/x/a.txt") &&
           fs::exists(B + "/x/b.txt");
  })) << "the new shapes never reached the other device";
  ExpectEqual("the new shapes on both");
  for (const std::string& side : {A, B}) {
    const Tree t = Snapshot(side);
    EXPECT_EQ(t.count("x") ? t.at("x") : "", "dir") << side;
    EXPECT_EQ(t.count("x/a.txt") ? t.at("x/a.txt") : "", "file 6 a in x") << side;
    EXPECT_EQ(t.count("y") ? t.at("y") : "", "file 15 y is a file now") << side;
    EXPECT_EQ(t.count("y/a.txt"), 0u) << side;
    EXPECT_EQ(CopiesOf(t, "x"), std::vector<std::string>{}) << side;
    EXPECT_EQ(CopiesOf(t, "y"), std::vector<std::string>{}) << side;
  }
  EXPECT_EQ(ServiceKind("x"), "dir");
  EXPECT_EQ(ServiceKind("x/a.txt"), "file");
  EXPECT_EQ(ServiceKind("y"), "file");
  EXPECT_EQ(ServiceKind("y/a.txt"), "deleted");
  EXPECT_EQ(ServiceKind("y/b.txt"), "deleted");
  for (const auto& p : ServicePaths(svc_, kGroup))
    EXPECT_FALSE(p.starts_with("x (") || p.starts_with("y (")) << "a copy on the service: " << p;
  EXPECT_EQ(a_.DuplicateRows(), std::vector<std::string>{});
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});
}

// While A is stopped, B makes a folder w and then replaces it by a file.
// A's user meanwhile made a folder w of A's own with a new file in it, so
// that A, started again, sends its folder (made on no version of w, never
// on B's file) and its file before it hears of B's file. Neither user's
// content may go: B's file stays at w everywhere, and A's folder is kept
// beside it as a conflict copy; B's a.txt, removed by B, stays gone, and
// the service keeps nothing below the file.
TEST_F(SyncPaths, AFolderSentOverAFileItsDeviceNeverHadKeepsBoth) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/keep.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(StartBoth("keep.txt on both"));

  a_.Kill();
  WriteWholeFile(B + "/w/a.txt", "a in w");
  ASSERT_TRUE(WaitFor([&] { return ServiceKind("w/a.txt") == "file"; }))
      << "B's folder never reached the service";
  fs::remove_all(B + "/w");
  WriteWholeFile(B + "/w", "w is B's file");
  ASSERT_TRUE(WaitFor([&] { return ServiceKind("w") == "file"; }))
      << "B's file never reached the service";
  WriteWholeFile(A + "/w/new.txt", "new on A");
  ASSERT_NO_FATAL_FAILURE(a_.Start());

  auto settled = [](const Tree& t) {
    const auto copies = CopiesOf(t, "w");
    return t.count("w") && t.at("w") == "file 13 w is B's file" && copies.size() == 1 &&
           t.count(copies[0] + "/new.txt");
  };
  EXPECT_TRUE(WaitFor([&] { return settled(Snapshot(A)) && settled(Snapshot(B)); }))
      << "B's file and A's new file were not both kept on both devices";
  ExpectEqual("B's file and A's folder copy on both");
  for (const std::string& side : {A, B}) {
    const Tree t = Snapshot(side);
    EXPECT_EQ(t.count("w") ? t.at("w") : "", "file 13 w is B's file") << side;
    const auto copies = CopiesOf(t, "w");
    ASSERT_EQ(copies.size(), 1u) << side;
    EXPECT_EQ(t.count(copies[0] + "/new.txt") ? t.at(copies[0] + "/new.txt") : "",
              "file 8 new on A")
        << side;
    EXPECT_EQ(t.count(copies[0] + "/a.txt"), 0u) << side;
  }
  EXPECT_EQ(ServiceKind("w"), "file");
  for (const auto& p : ServicePaths(svc_, kGroup))
    EXPECT_FALSE(p.starts_with("w/")) << "a live entry below the file: " << p;
}

// B makes a folder of 50 files; the moment all of them are on A, A's user
// removes the folder. It is gone on both devices and the service, and stays
// gone through later cycles; no device resets its rows over it.
TEST_F(SyncPaths, AFolderDeletedTheMomentItArrivedStaysGoneEverywhere) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/keep.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(StartBoth("the first file on both"));
  const size_t fromA = Out(a_).size(), fromB = Out(b_).size();

  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i)
    WriteWholeFile(B + "/dir/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < kFiles; ++i)
      if (ReadWholeFile(A + "/dir/f" + std::to_string(i) + ".txt") !=
          "file " + std::to_string(i))
        return false;
    return true;
  }, std::chrono::milliseconds(5)))
      << "the folder never reached A";
  fs::remove_all(A + "/dir");

  EXPECT_TRUE(WaitFor([&] { return !fs::exists(B + "/dir"); })) << "the deletion never reached B";
  ExpectEqual("the folder's deletion on both");
  // Later cycles on both (each change starts one) bring nothing back.
  for (int round = 0; round < 3; ++round) {
    const std::string name = "/later" + std::to_string(round) + ".txt";
    WriteWholeFile(A + name, "later");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(B + name); }));
    ExpectEqual("a later change on both");
  }
  for (const std::string& side : {A, B}) EXPECT_FALSE(fs::exists(side + "/dir")) << side;
  for (const auto& p : ServicePaths(svc_, kGroup))
    EXPECT_FALSE(p == "dir" || p.starts_with("dir/")) << "live on the service: " << p;
  // The folder's files were recorded as one folder's removal, not each as
  // an item that went missing on its own; and neither device took the
  // folder's story for a sync that never finished.
  const std::string outA = Out(a_), outB = Out(b_);
  EXPECT_EQ(CountFrom(outA, "deleteLocalDir uploadFileEntry error", fromA), 0u);
  for (const std::string* out : {&outA, &outB}) {
    const size_t from = out == &outA ? fromA : fromB;
    EXPECT_EQ(CountFrom(*out, "First walk not done", from), 0u);
    EXPECT_EQ(CountFrom(*out, "records not applied", from), 0u);
    EXPECT_EQ(CountFrom(*out, "local and server stats are not equal", from), 0u);
  }
  EXPECT_EQ(a_.DuplicateRows(), std::vector<std::string>{});
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});
}

// The service refuses A's new folder once (503) and then takes the files in
// it: B places the files all the same (making the folder they need), the
// folder is on the service in the end, and while the upload route answered
// 503, A's status said so.
TEST_F(SyncPaths, FilesThatReachTheServiceBeforeTheirFolderArePlaced) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/keep.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(StartBoth("the first file on both"));
  const size_t fromB = Out(b_).size();

  ASSERT_TRUE(svc_.Control("fail", R"({"route":"uploadURL","status":503,"count":1})"));
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i)
    WriteWholeFile(A + "/d000/f0000" + std::to_string(i) + ".txt", "in d000 " + std::to_string(i));

  // A's statuses until the files are on B.
  std::set<std::string> seenA;
  ASSERT_TRUE(WaitFor([&] {
    seenA.insert(a_.Status());
    for (int i = 0; i < kFiles; ++i)
      if (!fs::exists(B + "/d000/f0000" + std::to_string(i) + ".txt")) return false;
    return true;
  }, std::chrono::milliseconds(20)))
      << "the files never reached B";
  ExpectEqual("the folder and its files on both");
  EXPECT_EQ(ServiceKind("d000"), "dir");
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadWholeFile(B + "/d000/f0000" + std::to_string(i) + ".txt"),
              "in d000 " + std::to_string(i));

  bool said = false;
  for (const std::string& s : seenA)
    said = said || s == "Service error - retrying: bad status: 503 Service Unavailable";
  EXPECT_TRUE(said) << "A's status never named the service's answer: "
                    << ::testing::PrintToString(seenA);
  const std::string outB = Out(b_);
  EXPECT_EQ(CountFrom(outB, "d000: no such file or directory", fromB), 0u);
  EXPECT_EQ(CountFrom(outB, "records not applied", fromB), 0u);
}

}  // namespace
}  // namespace e2e
