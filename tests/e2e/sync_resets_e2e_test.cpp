// Two agents on one account through devservice, where an agent's cycle is
// cut short (a failed upload, a kill in the middle of one) and it starts
// again, so that its rows wait for the service to confirm them:
// - a deletion made meanwhile stays done on every device (the reset of the
//   rows keeps the version the device had, and the deletion names it);
// - a file whose upload a kill cut off is sent in the first cycle after the
//   start, not after every row was thrown away;
// - a deletion whose upload failed is sent again by the next cycle, and
//   stays done;
// - service records the agent cannot place are still counted after a
//   restart, so its statistics never differ from the service's.
// The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "tests/e2e/sync_pair.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kUploadRoute[] = "/api/v1/files/upload";

class SyncResets : public SyncPair {
 protected:
  SyncResets() : SyncPair("resets") {}

  std::string Output(PairDevice& d) { return d.agent().child().Stdout(); }
  bool Printed(PairDevice& d, const std::string& what) {
    return Output(d).find(what) != std::string::npos;
  }
  bool ServiceHas(const std::string& path) { return ServicePaths(svc_, kGroup).count(path) > 0; }
  // The size of the service's live entry at path (-1: none).
  int64_t ServiceSize(const std::string& path) {
    for (const auto& e : svc_.State())
      if (e.is_object() && e.value("Path", std::string()) == path && !e.value("Deleted", false))
        return e.value("Size", int64_t{-1});
    return -1;
  }
  // Requests on a route so far, and those of them answered with status.
  size_t Requests(const std::string& route, int status = 0) {
    size_t n = 0;
    for (const auto& e : svc_.Journal())
      if (e.value("Route", "") == route && (status == 0 || e.value("Status", 0) == status)) ++n;
    return n;
  }
  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(svc_.Control(
        "put", base::Json{{"group", kGroup}, {"path", path}, {"content", content}}.dump()));
  }
  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(a_.Start());
    ASSERT_NO_FATAL_FAILURE(a_.Join());
    ASSERT_NO_FATAL_FAILURE(b_.Start());
    ASSERT_NO_FATAL_FAILURE(b_.Join());
  }
};

// A has B's b.txt. A's next cycle fails on an upload, A is stopped, its user
// deletes b.txt and starts it again: the first cycle resets A's rows (they
// wait for confirmation) and sends the deletion, which must name the version
// A had, or the service keeps b.txt as a version A never saw and it comes
// back.
TEST_F(SyncResets, ADeletionAfterAnInterruptedCycleStaysDone) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(B + "/b.txt", "made on B\n");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ExpectEqual("the first sync");
  ASSERT_EQ(ReadWholeFile(A + "/b.txt"), "made on B\n");

  const size_t failedBefore = Requests(kUploadRoute, 500);
  ASSERT_TRUE(svc_.Control("fail", base::Json{{"route", kUploadRoute}, {"status", 500},
                                              {"count", 100000}}
                                       .dump()));
  WriteWholeFile(A + "/new.txt", "made on A\n");
  ASSERT_TRUE(WaitUntil([&] {
    return Requests(kUploadRoute, 500) > failedBefore && Printed(a_, "startClient error:");
  })) << "A's cycle never failed on the upload";
  a_.Kill();
  ASSERT_TRUE(
      svc_.Control("fail", base::Json{{"route", kUploadRoute}, {"status", 500}, {"count", 0}}
                               .dump()));

  fs::remove(A + "/b.txt");
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ExpectEqual("after the deletion");
  EXPECT_TRUE(Printed(a_, "First walk not done - server - redownload all server file information"))
      << "the rows were not reset: the case was not reached";
  EXPECT_FALSE(fs::exists(A + "/b.txt")) << "the deletion was undone on A";
  EXPECT_FALSE(fs::exists(B + "/b.txt")) << "the deletion never reached B";
  EXPECT_FALSE(ServiceHas("b.txt"));
  EXPECT_EQ(ReadWholeFile(B + "/new.txt"), "made on A\n");
}

// A is killed after the record step of a new file's upload (the service
// answered, the content never went): the row has no service time and the
// service has no entry. The first cycle of the next start sends it again;
// no row has to be thrown away for it.
TEST_F(SyncResets, AFileWhoseUploadAKillCutOffIsSentInTheNextCycle) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/first.txt", "the first file\n");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ExpectEqual("the first sync");

  // The answer to the next upload request is held back.
  const size_t uploads = Requests(kUploadRoute);
  ASSERT_TRUE(
      svc_.Control("stall", base::Json{{"route", kUploadRoute}, {"afterBytes", 0}}.dump()));
  WriteWholeFile(A + "/cut.txt", "cut off\n");
  ASSERT_TRUE(WaitUntil([&] { return Requests(kUploadRoute) > uploads; }))
      << "A never sent the record";
  a_.Kill();
  ASSERT_FALSE(ServiceHas("cut.txt"));

  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_TRUE(WaitUntil([&] { return Printed(a_, "Up to date:"); }, kSettleLimit))
      << "A never went idle";
  EXPECT_TRUE(ServiceHas("cut.txt")) << "A went idle without the file";
  const std::string out = Output(a_);
  EXPECT_EQ(Count(out, "remove all files and sync again"), 0u);
  EXPECT_EQ(Count(out, "server recheck did not update all zero server items"), 0u);
  ExpectEqual("after the restart");
  EXPECT_EQ(ReadWholeFile(B + "/cut.txt"), "cut off\n");
}

// A deletion recorded in A's rows whose upload the service answered with 500:
// the next cycle sends it again. Left unsent, the row says "deleted" while
// the service and B keep the file, the statistics differ, and the reset of
// A's rows that follows brings the file back.
TEST_F(SyncResets, ADeletionWhoseUploadFailedIsSentAgain) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(B + "/b.txt", "made on B\n");
  // A folder left empty is held as not mounted: another file stays.
  WriteWholeFile(B + "/stays.txt", "stays\n");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ExpectEqual("before the deletion");
  ASSERT_EQ(ReadWholeFile(A + "/b.txt"), "made on B\n");

  const size_t failed = Requests(kUploadRoute, 500);
  ASSERT_TRUE(svc_.Control(
      "fail", base::Json{{"route", kUploadRoute}, {"status", 500}, {"count", 1}}.dump()));
  fs::remove(A + "/b.txt");
  ASSERT_TRUE(WaitUntil([&] { return Requests(kUploadRoute, 500) > failed; }))
      << "A never sent the deletion";
  ASSERT_TRUE(WaitUntil([&] { return !ServiceHas("b.txt"); }, kSettleLimit))
      << "the deletion never reached the service";
  ExpectEqual("after the deletion");
  EXPECT_FALSE(fs::exists(A + "/b.txt")) << "the deletion was undone on A";
  EXPECT_FALSE(fs::exists(B + "/b.txt")) << "the deletion never reached B";
  EXPECT_EQ(Count(Output(a_), "remove all files and sync again"), 0u);
}

// A deletes x.txt while it is stopped; meanwhile B's edit of it reached the
// service. A's deletion names the version A had, so the service keeps B's
// edit (a write concurrent with a delete wins) and A places it. A's row
// says "deleted" later than the service's time for x.txt: that is no
// reason to throw every row away, which would also drop any other change
// still waiting to be sent.
TEST_F(SyncResets, ADeletionThatMeetsAnotherDevicesEditPlacesTheEditWithoutAReset) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/x.txt", "first\n");
  WriteWholeFile(A + "/stays.txt", "stays\n");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ExpectEqual("the first sync");

  a_.Stop(SIGTERM);
  WriteWholeFile(B + "/x.txt", "edited on B\n");
  ASSERT_TRUE(WaitUntil([&] { return ServiceSize("x.txt") == 12; }))
      << "B's edit never reached the service";
  fs::remove(A + "/x.txt");
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ExpectEqual("after the deletion");
  EXPECT_EQ(ReadWholeFile(A + "/x.txt"), "edited on B\n") << "B's edit was lost on A";
  EXPECT_EQ(ReadWholeFile(B + "/x.txt"), "edited on B\n") << "B's edit was lost on B";
  EXPECT_EQ(Count(Output(a_), "delete all and retry"), 0u);
}

// A record this machine cannot hold (a name too long for its file system)
// is skipped; a later record moves the download cursors past it. After a
// restart the agent still counts it: its idle checks find the service's
// statistics equal, and no row is reset.
TEST_F(SyncResets, SkippedServiceRecordsAreStillCountedAfterARestart) {
  const std::string A = a_.folder();
  WriteWholeFile(A + "/first.txt", "first");
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  ASSERT_TRUE(WaitUntil([&] { return ServiceHas("first.txt") && Printed(a_, "Up to date:"); }));

  const std::string longName(5000, 'L');
  ASSERT_NO_FATAL_FAILURE(Put(longName, "long"));
  ASSERT_TRUE(WaitUntil([&] {
    return Printed(a_, "Skip service item - cannot be placed here: " + A + "/" + longName);
  })) << "the record was never skipped";
  ASSERT_NO_FATAL_FAILURE(Put("later.txt", "after it"));
  ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(A + "/later.txt") == "after it"; }));
  const size_t checks = Requests("/api/v1/files/stats");
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/files/stats") >= checks + 2; }))
      << "A never settled";

  a_.Kill();
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  const size_t restarted = Requests("/api/v1/files/stats");
  EXPECT_TRUE(WaitUntil([&] { return Requests("/api/v1/files/stats") >= restarted + 3; },
                        kSettleLimit))
      << "A never settled after the restart";
  const std::string out = Output(a_);
  EXPECT_EQ(Count(out, "local and server stats are not equal"), 0u);
  EXPECT_EQ(Count(out, "redownload all server file information"), 0u);
  EXPECT_TRUE(ServiceHas(longName)) << "the service's copy is left alone";
}

}  // namespace
}  // namespace e2e
