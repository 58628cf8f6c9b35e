#include "mervox/files/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/files/logsink.hpp"
#include "mervox/files/staletemps.hpp"
#include "mervox/files/testutil.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"
#include "tests/support/captured_stdout.hpp"

namespace mervox::files {
namespace {

using testutil::TableFixture;

// One folder's cycle on a real table, a manual clock and scripted phases.
class CycleTest : public ::testing::Test {
 protected:
  CycleTest() {
    walkPath_ = dir_.Join("folder");
    std::filesystem::create_directories(walkPath_);
    confDir_ = dir_.Join("conf");
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    opts_.clock = &clock_;
    Phases& p = opts_.phases;
    opts_.confDir = confDir_;
    p.statsV2 = [this](const base::Context&, const std::string&, const std::string& url,
                       int64_t) -> base::Result<fileinfo::StatsV2> {
      {
        std::lock_guard lk(mu_);
        statsCalls_.push_back({url, clock_.Now()});
      }
      if (statsFn_) return statsFn_(url);
      return fileinfo::StatsV2{};
    };
    p.update = [this](const base::Context&, bool beta, const std::string& binBaseURL,
                      const fileinfo::StatsV2&) {
      std::lock_guard lk(mu_);
      updates_.push_back({beta, binBaseURL});
      return base::Error();
    };
    p.scanDirs = [this](Server&, const base::Context&, bool zero, const std::string& phase,
                        int64_t, const network::NetworkDownCh&, const StatusCh&,
                        const std::string&, const std::string& uploadURL, const std::string&) {
      std::lock_guard lk(mu_);
      scans_.push_back(phase + " " + uploadURL);
      scanFlags_.push_back({phase, zero});
      return base::Error();
    };
    p.walk = [this](Server&, const base::Context& ctx, const network::NetworkDownCh&,
                    const StatusCh& st, const std::string&, const std::string&, int64_t,
                    const std::string&) -> base::Result<bool> {
      network::SetStringCh(st, "2 of 6 - Scan local filesystem ...");
      network::SetStringCh(st, "3 of 6 - Wait for uploads to finish ...");
      if (walkFn_) return walkFn_(ctx);
      return false;
    };
    p.server = [this](Server&, const base::Context&, const network::NetworkDownCh&,
                      const std::string&, const std::string& listURL, const StatusCh& st,
                      const std::string&, int64_t, const std::string&, base::Time dirsTS,
                      base::Time filesTS) -> base::Result<bool> {
      network::SetStringCh(st, "5 of 6 - Check for files to download ...");
      network::SetStringCh(st, "6 of 6 - Wait for all files to download ...");
      {
        std::lock_guard lk(mu_);
        serverPasses_.push_back(listURL);
        cursors_.push_back({dirsTS, filesTS});
      }
      if (serverFn_) return serverFn_();
      return false;
    };
    p.push = [this](const base::Context& ctx, const std::string&, const std::string&, bool,
                    const std::string&, const std::string& room,
                    const std::function<void(std::string)>& onMessage) -> base::Error {
      {
        std::lock_guard lk(mu_);
        rooms_.push_back(room);
      }
      ++pushTasks_;
      struct Left {
        std::atomic<int>& n;
        ~Left() { --n; }
      } left{pushTasks_};
      while (true) {
        std::optional<std::string> msg;
        std::optional<base::Error> end;
        bool done = false;
        base::Select()
            .Recv<std::string>(pushFeed_, [&](auto m) { msg = m; })
            .Recv<base::Error>(pushEnd_, [&](auto e) { end = e; })
            .Done(ctx, [&] { done = true; })
            .Wait();
        if (done) return ctx.Err();
        if (end) return *end;
        if (msg) {
          onMessage(*msg);
          taken_.TrySend(true);
        }
      }
    };
  }
  ~CycleTest() override {
    cancel_();
    if (t_.joinable()) t_.join();
    // The push tasks end with their cycle's context, a moment after it.
    for (int i = 0; i < 2000 && pushTasks_ > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void StartCycleTask() {
    finished_ = false;
    t_ = std::thread([this] {
      result_ = StartCycle(fx_.s(), st_, opts_, ctx_, down_, events_, status_, sleepWake_,
                           *routes_, "svc-token", 7, walkPath_);
      finished_ = true;
    });
  }
  // Runs one whole cycle, stepping the clock by `step` while it waits.
  base::Error RunCycle(base::Duration step = base::seconds(20)) {
    StartCycleTask();
    while (!finished_) {
      if (clock_.WaitForPending(1, base::milliseconds(20))) clock_.Advance(step);
    }
    t_.join();
    return result_;
  }
  // Lets the push channel's grace second pass.
  void PassGrace() {
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(base::seconds(1));
  }
  bool Step(base::Duration d) {
    if (!clock_.WaitForPending(1, base::seconds(5))) return false;
    clock_.Advance(d);
    return true;
  }
  bool WaitFinished() {
    for (int i = 0; i < 2500 && !finished_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (finished_ && t_.joinable()) t_.join();
    return finished_;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    while (auto t = status_.TryRecv()) out.push_back(*t);
    return out;
  }
  // The idle ticks (20 s apart, counted from "Up to date") of the checks.
  std::vector<int64_t> CheckTicks(base::Time upToDate) {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (auto& [url, t] : statsCalls_)
      if (url.ends_with("/api/v1/files/stats")) out.push_back(t.Sub(upToDate) / base::seconds(20));
    return out;
  }
  int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }

  testutil::TempDir dir_{testutil::FastDir()};
  std::string walkPath_, confDir_;
  TableFixture fx_{"sqlite3"};
  base::ManualClock clock_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  RunState st_;
  Options opts_;
  network::NetworkDownCh down_{1};
  notify::EventChan events_{1};
  StatusCh status_{500};  // keeps every text, in order
  base::Chan<bool> sleepWake_{1};
  std::shared_ptr<routes::RoutesV1> routes_ = routes::NewV1("svc.invalid", false, "/wswithtoken");
  base::Chan<std::string> pushFeed_{0};
  base::Chan<base::Error> pushEnd_{0};
  base::Chan<bool> taken_{1};  // a message was handed to the cycle
  std::function<base::Result<fileinfo::StatsV2>(const std::string&)> statsFn_;
  std::function<base::Result<bool>(const base::Context&)> walkFn_;
  std::function<base::Result<bool>()> serverFn_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Time>> statsCalls_;
  std::vector<std::pair<bool, std::string>> updates_;
  std::vector<std::string> scans_, serverPasses_, rooms_;
  std::vector<std::pair<std::string, bool>> scanFlags_;  // each check's phase and its flag
  std::vector<std::pair<base::Time, base::Time>> cursors_;  // of each pass
  std::thread t_;
  std::atomic<bool> finished_{false};
  std::atomic<int> pushTasks_{0};
  base::Error result_;
};

TEST_F(CycleTest, IdleChecksThinOutAndTheLoopEndsAfterThirtyMinutes) {
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  const base::Time upToDate = clock_.Now();
  int ticks = 0;
  while (!finished_ && Step(base::seconds(20))) ++ticks;
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_.ok()) << result_.Text();
  EXPECT_EQ(ticks, 90);
  EXPECT_EQ(CheckTicks(upToDate),
            (std::vector<int64_t>{2, 5, 9, 14, 20, 27, 35, 44, 54, 65, 77}));
  std::string text = out.Text();
  EXPECT_NE(text.find("start 30 min rescan: " + walkPath_), std::string::npos);
  // "Up to date:" at the start and before each of the first five checks.
  EXPECT_EQ(Count(text, "Up to date: " + walkPath_), 6);
}

TEST_F(CycleTest, StatusTextsInOrder) {
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(Step(base::seconds(20)));
  ASSERT_TRUE(Step(base::seconds(20)));  // tick 2: the first check, equal
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{
                            "1 of 6 - Check for changes to local dirs and files ...",
                            "2 of 6 - Scan local filesystem ...",
                            "3 of 6 - Wait for uploads to finish ...",
                            "4 of 6 - Rescan - Check for changes to local files ...",
                            "5 of 6 - Check for files to download ...",
                            "6 of 6 - Wait for all files to download ...",
                            "Up to date",
                            "Up to date",
                            "Server status check ...",
                            "Up to date",
                        }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(scans_, std::vector<std::string>{"1 http://svc.invalid/api/v1/files/upload"});
  ASSERT_GE(statsCalls_.size(), 1u);
  EXPECT_EQ(statsCalls_[0].first, "http://svc.invalid/api/v1/files/statsmetadata");
  ASSERT_GE(updates_.size(), 2u);  // set-up and the idle check
  EXPECT_EQ(updates_[0],
            (std::pair<bool, std::string>{false, "http://svc.invalid/assets/releases/linux"}));
  // The cycle made the configuration folder, owner-only.
  struct stat st;
  ASSERT_EQ(::stat(confDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The recheck of phase 4 runs after the walk has stored new items and handed
// them to the upload pool: they have no service time yet, and the recheck
// leaves them alone, as phase 1 does while the first walk is not done, instead
// of hashing and sending each one again.
TEST_F(CycleTest, TheRecheckLeavesItemsTheWalkJustHandedOnAlone) {
  walkFn_ = [this](const base::Context&) -> base::Result<bool> {
    if (auto err = fx_.Insert(fx_.Item("new"))) return err;
    if (auto err = fx_.Insert(fx_.Item("new/file.txt"))) return err;
    return true;
  };
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  // The rows never get a service time here: the download passes run out
  // their rechecks and end the cycle.
  while (!finished_) {
    if (clock_.WaitForPending(1, base::milliseconds(20))) clock_.Advance(base::seconds(1));
  }
  t_.join();
  EXPECT_TRUE(result_.ok()) << result_.Text();
  EXPECT_NE(out.Text().find("Recheck - file items count (including deleted): " + walkPath_ + " 2"),
            std::string::npos)
      << out.Text();
  std::lock_guard lk(mu_);
  EXPECT_EQ(scanFlags_, (std::vector<std::pair<std::string, bool>>{{"1", false}, {"4", true}}));
}

// Rows that all have their service time keep the recheck's flag as the cycle
// found it: pending local changes are sent again.
TEST_F(CycleTest, TheRecheckKeepsTheCyclesFlagWhenEveryRowHasAServiceTime) {
  walkFn_ = [this](const base::Context&) -> base::Result<bool> {
    File dir = fx_.Item("known", true);
    dir.ServerUpdatedAt = base::Time::Date(2024, 3, 5, 4, 7);
    if (auto err = fx_.Insert(dir)) return err;
    return true;
  };
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(clock_.WaitForPending(1));  // the idle loop's timer
  std::lock_guard lk(mu_);
  EXPECT_EQ(scanFlags_, (std::vector<std::pair<std::string, bool>>{{"1", false}, {"4", false}}));
}

TEST_F(CycleTest, ALateTickEndsTheCycle) {
  // The first check takes 12 seconds: the next tick comes 32 s after the last.
  statsFn_ = [this](const std::string& url) -> base::Result<fileinfo::StatsV2> {
    if (url.ends_with("/stats")) clock_.Advance(base::seconds(12));
    return fileinfo::StatsV2{};
  };
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(Step(base::seconds(20)));
  ASSERT_TRUE(Step(base::seconds(20)));  // the slow check
  ASSERT_TRUE(Step(base::seconds(20)));  // late
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_.ok());
  EXPECT_NE(out.Text().find("timer reset issue: " + walkPath_), std::string::npos);
  // The cycle's push channel joined the group's room, and ended with the cycle.
  std::lock_guard lk(mu_);
  EXPECT_EQ(rooms_, std::vector<std::string>{"7"});
  EXPECT_EQ(pushTasks_, 0);
}

TEST_F(CycleTest, SleepOrWakeEndsTheCycleAfterFiveSeconds) {
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(clock_.WaitForPending(1));
  ASSERT_TRUE(sleepWake_.TrySend(true));
  ASSERT_TRUE(out.WaitFor("macOS sleep or wake detected: " + walkPath_));
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(base::milliseconds(4999));
  EXPECT_FALSE(finished_);
  clock_.Advance(base::milliseconds(1));
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_.ok());
  EXPECT_EQ(sleepWake_.Len(), 0u);
}

TEST_F(CycleTest, AFileEventEndsTheCycleAfterFiveSeconds) {
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(clock_.WaitForPending(1));
  ASSERT_TRUE(events_.TrySend(nullptr));
  ASSERT_TRUE(out.WaitFor("local ping: " + walkPath_));
  ASSERT_TRUE(Step(base::seconds(5)));
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_.ok());
}

TEST_F(CycleTest, APushMessageDuringTheWalkIsTakenByTheIdleLoop) {
  walkFn_ = [this](const base::Context& ctx) -> base::Result<bool> {
    EXPECT_TRUE(base::SendCtx(ctx, pushFeed_, std::string("changed")));
    return false;
  };
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  const base::Time idleAt = clock_.Now();
  // The idle loop takes the message at once; then only its 10-second wait runs.
  ASSERT_TRUE(base::RecvCtx(ctx_, taken_).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (!finished_ && clock_.Now().Sub(idleAt) < base::seconds(15)) {
    if (clock_.WaitForPending(1, base::seconds(5))) clock_.Advance(base::seconds(1));
  }
  ASSERT_TRUE(WaitFinished()) << out.Text();
  // The message's 10 seconds, before any tick.
  EXPECT_GE(clock_.Now().Sub(idleAt), base::seconds(10));
  EXPECT_LE(clock_.Now().Sub(idleAt), base::seconds(12));
  EXPECT_TRUE(result_.ok());
  EXPECT_NE(out.Text().find("websocket client ping - groupID: 7 " + walkPath_ + "  - message: changed"),
            std::string::npos)
      << out.Text();
  std::lock_guard lk(mu_);
  // No server check ran: the message came first.
  EXPECT_EQ(statsCalls_.size(), 1u);
}

TEST_F(CycleTest, APushChannelThatFailsAtOnceEndsTheCycleTwoSecondsLater) {
  testsupport::CapturedStdout out;
  StartCycleTask();
  ASSERT_TRUE(base::SendCtx(ctx_, pushEnd_, base::Error::New("bad status: 502 Bad Gateway")));
  ASSERT_TRUE(out.WaitFor("Restart websocket client: " + walkPath_));
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(base::seconds(2));
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(result_.Text(), "bad status: 502 Bad Gateway");
  EXPECT_NE(out.Text().find("startClient inital websocket error: bad status: 502 Bad Gateway"),
            std::string::npos);
  auto st = Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), "Connecting ...");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(statsCalls_.empty());
}

TEST_F(CycleTest, RowsWithoutAServerTimeResetTwiceThenDeleteAll) {
  File f = fx_.Item("a.txt");
  ASSERT_FALSE(fx_.Insert(f));
  testsupport::CapturedStdout out;
  // Every pass leaves the row without a service time: five passes, then the cycle ends.
  for (int cycle = 1; cycle <= 3; ++cycle) {
    base::Error err = RunCycle();
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(fx_.Rows().empty(), cycle == 3) << cycle;
  }
  std::string text = out.Text();
  EXPECT_NE(text.find("First walk not done - server - redownload all server file information count (1): " + walkPath_), std::string::npos);
  EXPECT_NE(text.find("First walk not done - server - redownload all server file information count (2): " + walkPath_), std::string::npos);
  EXPECT_NE(text.find("First walk not done - server - remove all files and sync again (3): " + walkPath_), std::string::npos);
  EXPECT_EQ(Count(text, "error: server recheck did not update all zero server items: " + walkPath_), 2);
  EXPECT_EQ(Count(text, "warning: server recheck required: " + walkPath_), 8);
  EXPECT_EQ(st_.downloadsCount, 0);
  std::lock_guard lk(mu_);
  EXPECT_EQ(serverPasses_.size(), 5u + 5u + 1u);
}

// A failed download pass (some of its records were not applied) and a
// conflict that dropped a path's rows keep every other row's service time:
// they are the versions the folder's changes are made on. The next pass asks
// for the whole list instead, so no record the folder still needs is passed
// over; the one after it goes on from the rows' cursors.
TEST_F(CycleTest, AFailedPassOrDroppedRowsKeepTheRowsAndAskForTheWholeList) {
  const base::Time confirmed = base::Time::FromUnix(1700000000);
  for (const char* path : {"a.txt", "b.txt"}) {
    File f = fx_.Item(path);
    f.ServerUpdatedAt = confirmed;
    f.LocalUpdatedAt = confirmed;
    ASSERT_FALSE(fx_.Insert(f));
  }
  // Every pass that goes through changed the folder, so each cycle ends
  // right after it (the idle loop's checks play no part).
  int pass = 0;
  serverFn_ = [&]() -> base::Result<bool> {
    if (++pass == 1) return base::Error::New("download pass: 2 of 9 records not applied");
    return true;
  };
  testsupport::CapturedStdout out;
  base::Error err = RunCycle();
  EXPECT_EQ(err.Text(), "download pass: 2 of 9 records not applied");
  for (const File& r : fx_.Rows()) {
    EXPECT_EQ(r.ServerUpdatedAt, confirmed) << r.Path << ": not reset";
    EXPECT_EQ(r.LocalUpdatedAt, confirmed) << r.Path;
  }
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_TRUE(RunCycle().ok());
  // A conflict drops one path's rows.
  ASSERT_FALSE(fx_.s().deletePath(ctx_, "b.txt"));
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_EQ(Count(out.Text(), "whole download list requested: " + walkPath_), 2);
  EXPECT_EQ(Count(out.Text(), "First walk not done"), 0);
  std::lock_guard lk(mu_);
  ASSERT_EQ(cursors_.size(), 5u);
  const base::Time zero;
  EXPECT_EQ(cursors_[0].second, confirmed);
  EXPECT_EQ(cursors_[1].second, zero) << "after the failed pass";
  EXPECT_EQ(cursors_[2].second, confirmed);
  EXPECT_EQ(cursors_[3].second, zero) << "after the dropped rows";
  EXPECT_EQ(cursors_[4].second, confirmed);
}

// The staging folder that a sync or the user removed is made again by the
// next cycle, before its passes need it; the cycle keeps the item count the
// statistics announced, which bounds the download list.
TEST_F(CycleTest, AMissingStagingFolderIsMadeAgainAndTheAnnouncedCountKept) {
  const std::string spool = StagingDir(confDir_, walkPath_);
  fx_.s().spoolDir = spool;
  statsFn_ = [](const std::string&) -> base::Result<fileinfo::StatsV2> {
    fileinfo::StatsV2 s;
    s.ItemsCount = 12;
    return s;
  };
  std::vector<bool> present;
  serverFn_ = [&]() -> base::Result<bool> {
    struct stat st {};
    present.push_back(::stat(spool.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    return true;
  };
  EXPECT_EQ(fx_.s().announcedItems->load(), -1);
  EXPECT_TRUE(RunCycle().ok());
  std::filesystem::remove_all(confDir_ + "/staging");
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_EQ(present, (std::vector<bool>{true, true}));
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fx_.s().announcedItems->load(), 12);
}

TEST_F(CycleTest, StatisticsMismatchesRetryThenResetThenDeleteAll) {
  File f = fx_.Item("a.txt");
  f.ServerUpdatedAt = base::Time::Date(2024, 4, 1);
  ASSERT_FALSE(fx_.Insert(f));
  statsFn_ = [](const std::string&) -> base::Result<fileinfo::StatsV2> {
    fileinfo::StatsV2 s;
    s.ItemsCount = 99;
    return s;
  };
  testsupport::CapturedStdout out;
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_EQ(st_.statsCount, 1);
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_EQ(st_.statsCount, 2);
  // The reset cleared the service times; the next cycle's start counts that.
  for (auto& r : fx_.Rows()) EXPECT_TRUE(r.ServerUpdatedAt.IsZero());
  EXPECT_TRUE(RunCycle().ok());
  std::string text = out.Text();
  EXPECT_NE(text.find("local and server stats are not equal - retry: " + walkPath_), std::string::npos);
  EXPECT_NE(text.find("local and server stats are not equal - redownload all server file information " + walkPath_), std::string::npos);
  EXPECT_NE(text.find("server stats: files.StatsV2{ItemsCount:99"), std::string::npos);
  EXPECT_NE(text.find("local stats: files.StatsV2{ItemsCount:"), std::string::npos);
}

TEST_F(CycleTest, AMismatchWithAFileEventPendingLeavesTheCountAlone) {
  statsFn_ = [this](const std::string& url) -> base::Result<fileinfo::StatsV2> {
    fileinfo::StatsV2 s;
    if (url.ends_with("/stats")) {
      s.ItemsCount = 5;
      events_.TrySend(nullptr);  // a change arrives during the check
    }
    return s;
  };
  EXPECT_TRUE(RunCycle().ok());
  EXPECT_EQ(st_.statsCount, 0);
}

TEST_F(CycleTest, AMissingPhaseFailsTheCycle) {
  opts_.phases.walk = nullptr;
  EXPECT_EQ(RunCycle().Text(), "walk: not available in this build");
}

TEST_F(CycleTest, TheLogFileIsHeldForTheCycleAndSelectsTheBetaChannel) {
  std::filesystem::create_directories(confDir_);
  { std::ofstream(confDir_ + "/tidewell.log") << ""; }
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(clock_.WaitForPending(1));  // idle
  EXPECT_EQ(LogFileHold::Holders(), 1);
  TW_LOG("a line while the cycle holds the file");
  cancel_();
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(LogFileHold::Holders(), 0);
  std::ifstream f(confDir_ + "/tidewell.log");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("a line while the cycle holds the file"), std::string::npos);
  std::lock_guard lk(mu_);
  ASSERT_FALSE(updates_.empty());
  EXPECT_EQ(updates_[0],
            (std::pair<bool, std::string>{true, "http://svc.invalid/assets/betas/linux"}));
  EXPECT_NE(out.Text().find("Running beta: http://svc.invalid/assets/betas/linux"),
            std::string::npos);
}

TEST(LogFileHold, SharedByHoldersAndReleasedByTheLast) {
  testutil::TempDir d;
  auto a = LogFileHold::Acquire(d.Join("tidewell.log"));
  ASSERT_TRUE(a.ok());
  auto b = LogFileHold::Acquire(d.Join("tidewell.log"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(LogFileHold::Holders(), 2);
  a->reset();
  TW_LOG("still into the file");
  b->reset();
  EXPECT_EQ(LogFileHold::Holders(), 0);
  std::ifstream f(d.Join("tidewell.log"));
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("still into the file"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(d.Join("tidewell.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The run's loop: the wait after a failed cycle and none after a normal one.
TEST_F(CycleTest, TheRunWaitsThirtySecondsAfterAFailedCycleOnly) {
  std::atomic<int> metaCalls{0};
  std::vector<base::Time> starts;
  statsFn_ = [&](const std::string& url) -> base::Result<fileinfo::StatsV2> {
    if (url.ends_with("statsmetadata")) {
      starts.push_back(clock_.Now());
      if (++metaCalls == 1) return base::Error::New("bad status: 500 Internal Server Error");
    }
    return fileinfo::StatsV2{};
  };
  serverFn_ = [] { return base::Result<bool>(true); };  // every pass changed the folder: rescan
  opts_.startWatch = [this](const std::string&) -> base::Result<Options::Watch> {
    return Options::Watch{events_, [] {}};
  };
  testsupport::CapturedStdout out;
  base::Error runErr = base::Error::New("not ended");
  std::atomic<bool> ended{false};
  std::thread run([&] {
    runErr = startRepeater(ctx_, status_, sleepWake_, "svc-token", *routes_, 7,
                           dir_.Join("run.db"), walkPath_, opts_);
    ended = true;
  });
  ASSERT_TRUE(Step(base::seconds(1)));   // grace of cycle 1, which fails
  ASSERT_TRUE(clock_.WaitForPending(1));  // the 30-second wait
  clock_.Advance(base::seconds(29));
  EXPECT_EQ(metaCalls, 1);
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(Step(base::seconds(1)));  // grace of cycle 2
  ASSERT_TRUE(Step(base::seconds(1)));  // cycle 3 began at once after 2
  ASSERT_TRUE(clock_.WaitForPending(1));
  cancel_();
  run.join();
  EXPECT_TRUE(runErr.ok());
  ASSERT_GE(starts.size(), 3u);
  // 30 s after the failure, then cycle 2's own grace second.
  EXPECT_EQ(starts[1].Sub(starts[0]), base::seconds(31));
  EXPECT_EQ(starts[2].Sub(starts[1]), base::seconds(1));   // only cycle 3's own grace
  std::string text = out.Text();
  EXPECT_NE(text.find("startClient error: " + walkPath_ + " bad status: 500 Internal Server Error"),
            std::string::npos);
  EXPECT_NE(text.find("Restarting: " + walkPath_), std::string::npos);
  EXPECT_NE(text.find("startClient server file change - rescan: " + walkPath_), std::string::npos);
  auto st = Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front(), "Starting ...");
}

// A folder that cannot be read when the run starts (here: not there) holds
// the run with the permissions text; once it can be read the run goes on.
TEST_F(CycleTest, TheRunHoldsWhileTheFolderCannotBeReadAndGoesOnOnceItCan) {
  std::filesystem::remove_all(walkPath_);
  std::atomic<int> watches{0}, runStarts{0};
  opts_.startWatch = [&](const std::string&) -> base::Result<Options::Watch> {
    ++watches;
    return Options::Watch{events_, [] {}};
  };
  opts_.phases.runStart = [&](const std::string&) {
    ++runStarts;
    return base::Error();
  };
  testsupport::CapturedStdout out;
  std::thread run([&] {
    (void)startRepeater(ctx_, status_, sleepWake_, "svc-token", *routes_, 7, dir_.Join("run.db"),
                        walkPath_, opts_);
  });
  // Each step of the clock waits for the text it brings.
  std::vector<std::string> seen;
  auto waitFor = [&](const std::string& want) {
    for (int i = 0; i < 5000; ++i) {
      while (auto t = status_.TryRecv()) {
        seen.push_back(*t);
        if (*t == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  const std::string perm = network::PermissionsText(walkPath_);
  ASSERT_TRUE(waitFor("Starting ..."));
  ASSERT_TRUE(Step(base::seconds(5)));
  ASSERT_TRUE(waitFor(perm));
  ASSERT_TRUE(Step(base::seconds(5)));
  ASSERT_TRUE(waitFor(perm));
  EXPECT_EQ(watches, 0);
  EXPECT_EQ(runStarts, 0);
  std::filesystem::create_directories(walkPath_);
  ASSERT_TRUE(Step(base::seconds(5)));  // the hold looks again and lets go
  EXPECT_TRUE(waitFor("1 of 6 - Check for changes to local dirs and files ..."));
  EXPECT_EQ(watches, 1);
  EXPECT_EQ(runStarts, 1);
  cancel_();
  run.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"Starting ...", perm, perm,
                                            "1 of 6 - Check for changes to local dirs and files ..."}));
  EXPECT_NE(out.Text().find("folder can be read again: " + walkPath_), std::string::npos);
}

// An executable replaced on disk ends the agent with status 1 once the cycle
// is over: found at the cycle's start, the phases still run and the cycle
// ends where it would idle; found at an idle check, the cycle ends there.
TEST_F(CycleTest, AReplacedExecutableEndsTheRunAfterTheCycle) {
  for (int replacedAtUpdate : {1, 2}) {
    SCOPED_TRACE(replacedAtUpdate);
    std::atomic<int> updates{0};
    std::atomic<bool> replaced{false};
    opts_.phases.update = [&](const base::Context&, bool, const std::string&,
                              const fileinfo::StatsV2&) {
      if (++updates == replacedAtUpdate) replaced = true;
      return base::Error();
    };
    opts_.exitAfterCycle = [&] { return replaced.load(); };
    opts_.safePoints = std::make_shared<SafePoints>();  // a process of its own
    std::vector<int> exits;
    opts_.exit = [&](int status) { exits.push_back(status); };
    opts_.startWatch = [this](const std::string&) -> base::Result<Options::Watch> {
      return Options::Watch{events_, [] {}};
    };
    testsupport::CapturedStdout out;
    base::Error runErr = base::Error::New("not ended");
    std::atomic<bool> ended{false};
    std::thread run([&] {
      runErr = startRepeater(ctx_, status_, sleepWake_, "svc-token", *routes_, 7,
                             dir_.Join("run.db"), walkPath_, opts_);
      ended = true;
    });
    while (!ended) {
      if (clock_.WaitForPending(1, base::milliseconds(20))) clock_.Advance(base::seconds(20));
    }
    run.join();
    EXPECT_TRUE(runErr.ok()) << runErr.Text();
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(updates, replacedAtUpdate);
    auto st = Statuses();
    EXPECT_NE(std::find(st.begin(), st.end(), "6 of 6 - Wait for all files to download ..."),
              st.end());
    EXPECT_EQ(std::find(st.begin(), st.end(), "Up to date") != st.end(), replacedAtUpdate == 2);
    EXPECT_NE(out.Text().find("executable replaced - exit after the cycle: " + walkPath_),
              std::string::npos);
    EXPECT_EQ(out.Text().find("startClient error:"), std::string::npos);
  }
}

// Two folders' runs in one process. The executable is found replaced at an
// idle check of A while B is in the middle of its phases (its walk): A's
// run ends its cycle and waits, and the process ends only once B's cycle
// has reached a safe point too, never in the middle of B's phases. While
// the end is pending no run begins new phases.
TEST_F(CycleTest, AReplacedExecutableEndsTheProcessOnlyOnceEveryFolderIsAtASafePoint) {
  const std::string folderA = walkPath_, folderB = dir_.Join("folderB");
  std::filesystem::create_directories(folderB);
  std::atomic<bool> bInWalk{false}, releaseB{false}, bWalkDone{false}, replaced{false};
  std::atomic<int> exits{0}, exitStatus{0}, walksAfterEnd{0};
  opts_.phases.walk = [&](Server&, const base::Context& ctx, const network::NetworkDownCh&,
                          const StatusCh&, const std::string&, const std::string&, int64_t,
                          const std::string& walkPath) -> base::Result<bool> {
    if (exits > 0) ++walksAfterEnd;
    if (walkPath == folderB && !releaseB) {
      bInWalk = true;
      while (!releaseB && !ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (ctx.Err()) return ctx.Err();
      bWalkDone = true;
    }
    return false;
  };
  opts_.phases.update = [&](const base::Context&, bool, const std::string&,
                            const fileinfo::StatsV2&) {
    if (bInWalk) replaced = true;
    return base::Error();
  };
  opts_.exitAfterCycle = [&] { return replaced.load(); };
  opts_.exit = [&](int status) {
    exitStatus = status;
    ++exits;
  };
  opts_.startWatch = [this](const std::string&) -> base::Result<Options::Watch> {
    return Options::Watch{events_, [] {}};
  };
  testsupport::CapturedStdout out;
  std::atomic<int> ended{0};
  auto run = [&](const std::string& folder, const std::string& db) {
    return std::thread([&, folder, db] {
      StatusCh status(500);
      base::Error err = startRepeater(ctx_, status, sleepWake_, "svc-token", *routes_, 7,
                                      dir_.Join(db), folder, opts_);
      EXPECT_TRUE(err.ok()) << err.Text();
      ++ended;
    });
  };
  std::thread a = run(folderA, "a.db"), b = run(folderB, "b.db");
  // A idles (its checks run on the manual clock) until it finds the
  // executable replaced, which it does only once B is in its walk.
  for (int i = 0; i < 20000 && !opts_.safePoints->ExitPending() && exits == 0; ++i)
    if (clock_.WaitForPending(1, base::milliseconds(5))) clock_.Advance(base::seconds(20));
  ASSERT_TRUE(opts_.safePoints->ExitPending() || exits > 0) << out.Text();
  EXPECT_EQ(exits, 0) << "the process ended in the middle of B's phases";
  EXPECT_TRUE(bInWalk);
  EXPECT_FALSE(bWalkDone);

  releaseB = true;
  for (int i = 0; i < 20000 && ended < 2; ++i)
    if (clock_.WaitForPending(1, base::milliseconds(5))) clock_.Advance(base::seconds(20));
  a.join();
  b.join();
  EXPECT_TRUE(bWalkDone) << "B's walk ran to its end";
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exitStatus, 1);
  EXPECT_EQ(walksAfterEnd, 0);
  EXPECT_NE(out.Text().find("executable replaced - exit after the cycle: " + folderA),
            std::string::npos);
}

// Without a folder of its own the cycle uses the agent's configuration
// folder, by the same rule as the agent: a relative XDG_CONFIG_HOME is
// ignored, and missing parents are made.
TEST_F(CycleTest, TheAgentsConfigurationFolderWithARelativeXdgConfigHome) {
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(const char* n, const std::string& v) : name(n) {
      if (const char* o = std::getenv(n)) old = o;
      ::setenv(n, v.c_str(), 1);
    }
    ~Env() {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  };
  Env xdg("XDG_CONFIG_HOME", "relative/cfg");
  Env home("HOME", dir_.Join("home"));
  opts_.confDir.clear();
  testsupport::CapturedStdout out;
  StartCycleTask();
  PassGrace();
  ASSERT_TRUE(clock_.WaitForPending(1));  // idle: the cycle did not fail
  cancel_();
  ASSERT_TRUE(WaitFinished());
  struct stat st;
  ASSERT_EQ(::stat(dir_.Join("home/.config/tidewell").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists("relative/cfg"));
  EXPECT_NE(out.Text().find("Up to date: " + walkPath_), std::string::npos);
}

// A failed cycle's status while the service answers with a server error.
TEST(ServiceErrorStatus, NamesTheServicesServerErrorsOnly) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const base::Error unavailable = network::BadStatus(503);
  const Case cases[] = {
      {"503", unavailable, "Service error - retrying: bad status: 503 Service Unavailable"},
      {"500 wrapped by the walk",
       network::BadStatus(500).Wrap("uploader error: bad status: 500 Internal Server Error"),
       "Service error - retrying: bad status: 500 Internal Server Error"},
      {"502 is a network failure (Connecting ...)", network::BadStatus(502), ""},
      {"404 is no server error", network::BadStatus(404), ""},
      {"a data error naming a status", base::Error::New("file bad status: 503.txt"), ""},
      {"no error", base::Error(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceErrorStatus(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace mervox::files
