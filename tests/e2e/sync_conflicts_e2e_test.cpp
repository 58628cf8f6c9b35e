// Two agents on one account through devservice, where the service answers
// an upload with "conflict":
// - over a change of times alone (A touched the files B edited, and B's edits
//   reached the service first): no copy anywhere, B's edits simply win;
// - for every upload, as a faulty service might: the edit gets one conflict
//   copy, the copy is never copied again, and its uploads stop after a
//   bounded number of tries, said once.
// The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/e2e/sync_pair.hpp"

namespace e2e {
namespace {

class Conflicts : public SyncPair {
 protected:
  Conflicts() : SyncPair("conflicts") {}

  // Both agents running, joined, and in sync on what A's folder holds.
  void StartInSync(size_t entries) {
    ASSERT_NO_FATAL_FAILURE(a_.Start());
    ASSERT_NO_FATAL_FAILURE(a_.Join());
    ASSERT_TRUE(WaitUntil([&] { return ServicePaths(svc_, kGroup).size() == entries; }))
        << "A's files never all reached the service";
    ASSERT_NO_FATAL_FAILURE(b_.Start());
    ASSERT_NO_FATAL_FAILURE(b_.Join());
    ExpectEqual("the first sync");
  }
  std::string ServiceHash(const std::string& path) {
    for (const auto& e : svc_.State())
      if (e.value("Path", "") == path && !e.value("Deleted", false)) return e.value("Hash", "");
    return "";
  }
  size_t UploadRequests() {
    size_t n = 0;
    for (const auto& e : svc_.Journal())
      if (e.value("Route", "") == "/api/v1/files/upload") ++n;
    return n;
  }
  // Ends A's idle period with a push message and waits until A has begun
  // another cycle and is idle again. A message that comes while A is between
  // two cycles (its push channel closed) reaches nobody: it is sent again.
  void OneMoreCycle() {
    const size_t before = Count(a_.agent().child().Stdout(), "websocket client ping");
    auto pinged = [&] {
      return Count(a_.agent().child().Stdout(), "websocket client ping") > before;
    };
    for (int i = 0; i < 60 && !pinged(); ++i) {
      ASSERT_TRUE(svc_.Control("push", base::Json{{"group", kGroup}}.dump()));
      WaitUntil(pinged, std::chrono::seconds(3));
    }
    ASSERT_TRUE(pinged()) << "A began no new cycle";
    ASSERT_TRUE(WaitUntil([&] { return a_.Status() == "Up to date"; })) << a_.Status();
  }
};

// Names of the form a conflict copy is given: "<stem> (...)<ext>".
bool LooksLikeACopy(const std::string& path) { return path.find(" (") != std::string::npos; }

Tree WithoutCopies(Tree t) {
  std::erase_if(t, [](const auto& e) { return LooksLikeACopy(e.first); });
  return t;
}

// A is stopped and touches every file (new times, the same bytes); B edits
// a few of them meanwhile, and B's edits reach the service. When A starts,
// it sends its touches: those of the edited files meet B's newer versions
// as conflicts. A touch kept the very content B's edits were made on, so it
// is no version: B's edits win, and no copy is made on either device or the
// service.
TEST_F(Conflicts, ATouchBesideAnEditOnTheOtherDeviceMakesNoConflictCopy) {
  constexpr int kFiles = 12, kEdited = 4;
  auto name = [](int i) { return "f" + std::to_string(10 + i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i)
    WriteWholeFile(a_.folder() + "/" + name(i), "version one of " + name(i) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartInSync(kFiles));
  a_.Kill();

  for (int i = 0; i < kFiles; ++i) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = 1600000000 + i;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (a_.folder() + "/" + name(i)).c_str(), ts, 0), 0);
  }
  std::vector<std::string> hashesBefore;
  for (int i = 0; i < kEdited; ++i) hashesBefore.push_back(ServiceHash(name(i)));
  for (int i = 0; i < kEdited; ++i)
    WriteWholeFile(b_.folder() + "/" + name(i), "B's edit of " + name(i) + "\n");
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kEdited; ++i)
      if (ServiceHash(name(i)) == hashesBefore[i]) return false;
    return true;
  })) << "B's edits never reached the service";

  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ExpectEqual("B's edits beside A's touches");
  for (const std::string& side : {a_.folder(), b_.folder()}) {
    Tree t = Snapshot(side);
    EXPECT_EQ(t.size(), static_cast<size_t>(kFiles)) << side << ": " << ::testing::PrintToString(t);
    for (int i = 0; i < kEdited; ++i) {
      const std::string want = "B's edit of " + name(i) + "\n";
      EXPECT_EQ(t[name(i)], "file " + std::to_string(want.size()) + " " + want) << side;
    }
  }
  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.insert(name(i));
  EXPECT_EQ(ServicePaths(svc_, kGroup, true), names) << "the service never saw a copy";
}

// The service answers every upload with "conflict". A's edit of report.txt
// is kept as one conflict copy and report.txt takes the service's version;
// the copy's own uploads, answered "conflict" too, copy nothing again. After
// a bounded number of tries A says so once and stops sending it, while both
// devices report "Up to date" and nothing reaches the service.
TEST_F(Conflicts, AServiceThatKeepsAnsweringConflictGetsOneCopyAndNoLongerNames) {
  WriteWholeFile(a_.folder() + "/report.txt", "the first version\n");
  ASSERT_NO_FATAL_FAILURE(StartInSync(1));
  ASSERT_TRUE(svc_.Control("conflict", base::Json{{"group", kGroup}, {"every", true}}.dump()));
  WriteWholeFile(a_.folder() + "/report.txt", "A's edit\n");

  const std::string said = "upload conflict keeps coming back - not sent again:";
  for (int i = 0; i < 10 && Count(a_.agent().child().Stdout(), said) == 0; ++i)
    ASSERT_NO_FATAL_FAILURE(OneMoreCycle());
  ASSERT_EQ(Count(a_.agent().child().Stdout(), said), 1u) << "a recurring conflict is said once";

  // Further cycles send nothing more and say nothing more.
  ExpectEqual("A's edit kept aside, the service's version in place", WithoutCopies);
  const size_t sent = UploadRequests();
  ASSERT_NO_FATAL_FAILURE(OneMoreCycle());
  ASSERT_NO_FATAL_FAILURE(OneMoreCycle());
  EXPECT_EQ(UploadRequests(), sent) << "the copy is no longer sent";
  EXPECT_EQ(Count(a_.agent().child().Stdout(), said), 1u);

  Tree t = Snapshot(a_.folder());
  std::vector<std::string> copies;
  for (const auto& [path, what] : t) {
    if (path == "report.txt") continue;
    copies.push_back(path);
    EXPECT_EQ(what, "file 9 A's edit\n") << path;
  }
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(t);
  EXPECT_TRUE(copies[0].starts_with("report (") && copies[0].ends_with(").txt")) << copies[0];
  EXPECT_EQ(copies[0].find(" (", 7), std::string::npos) << "a copy of a copy: " << copies[0];
  EXPECT_EQ(t["report.txt"], "file 18 the first version\n");
  EXPECT_EQ(ServicePaths(svc_, kGroup, true), std::set<std::string>{"report.txt"});
}

}  // namespace
}  // namespace e2e
