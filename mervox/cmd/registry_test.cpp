#include "mervox/cmd/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/cmd/conf_write.hpp"
#include "mervox/cmd/folders.hpp"
#include "mervox/cmd/login_testutil_test.hpp"
#include "mervox/cmd/test_support.hpp"
#include "mervox/network/status_queue.hpp"
#include "mervox/routes/routes.hpp"

namespace mervox::cmd {
namespace {

using logintest::FakeService;
using logintest::StoreFixture;

TEST(GetDBName, Table) {
  struct Case {
    int64_t group;
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {12, "/Users/ann/My Docs", "systray-12-Users-ann-My-Docs.db"},
           {3, "/Users/ann/Café & Co.", "systray-3-Users-ann-Cafe-Co-.db"},
           {-4, "/home/x", "systray--4-home-x.db"},
           {1, "/a/ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏ", "systray-1-a-AAAAAAAAEC" "EEEEIIII.db"},
           {1, "/ÐŁÑÒÓÔÕÖØŒÙÚÜÛÝÞẞ", "systray-1-DLNOOOOOEOEOEUUUEUYTHSS.db"},
           {1, "/àáâãäåæçèéêëìíîï", "systray-1-aaaaaeaaaeceeeeiiii.db"},
           {1, "/ðłñńòóôõōöøœśùúûūüýÿżþß", "systray-1-dlnnooooooeoeoesuuuuueyyzthss.db"},
           {5, "  /x y_z=a+b:c  ", "systray-5-x-y-z-a-b-c.db"},
           {5, "/x/日本/ü.txt", "systray-5-x-ue-txt.db"},
           {5, "/x//--/y", "systray-5-x-y.db"},
           {5, "/x\ty\n", "systray-5-xy.db"},
       })
    EXPECT_EQ(GetDBName(c.group, c.path, 1), c.want) << c.path;
}

// Waits until pred holds, polling; a generous bound, so that a loaded
// machine only makes a passing test slower.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Steps a manual clock forward while anything waits on it, so code that waits
// 2-second steps runs at once and the elapsed manual time can be measured.
class AutoAdvance {
 public:
  explicit AutoAdvance(base::ManualClock& c) : c_(c), t_([this] { Loop(); }) {}
  ~AutoAdvance() {
    stop_ = true;
    t_.join();
  }

 private:
  void Loop() {
    while (!stop_) {
      if (c_.Pending() > 0) c_.Advance(base::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
  base::ManualClock& c_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// An engine entry that records each run and plays a script on it.
class FakeEngine {
 public:
  struct Run {
    base::Context ctx;
    base::Chan<bool> sleepWakeCh;
    std::string token;
    int64_t groupID;
    std::string dbPath, walkPath;
    base::Chan<std::string> statusCh{1};
  };
  // The script of a run: sends texts, gives the run's result.
  using Script = std::function<base::Error(Run&)>;

  explicit FakeEngine(Script script = Forever) : script_(std::move(script)) {}

  static base::Error Forever(Run& r) {
    network::SetStringCh(r.statusCh, "Starting ...");
    base::RecvCtx(r.ctx, r.ctx.Done());
    return {};
  }

  NewEngineFunc Func() {
    return [this](const base::Context& ctx, const base::Chan<bool>& sw, const std::string& token,
                  const std::string&, bool, const std::string&, int64_t groupID,
                  const std::string& dbPath, const std::string& walkPath) {
      auto run = std::make_shared<Run>(Run{ctx, sw, token, groupID, dbPath, walkPath});
      EngineQueues q{run->statusCh, base::Chan<base::Error>(0)};
      {
        std::lock_guard lk(mu_);
        runs_.push_back(run);
      }
      base::Go("fakeengine", [this, run, errCh = q.errCh] {
        base::Error err = script_(*run);
        errCh.Send(err);
        errCh.Close();
        run->statusCh.Close();
        ended_++;
      });
      return q;
    };
  }
  std::vector<std::shared_ptr<Run>> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  bool WaitRuns(size_t n) {
    return Eventually([&] { return Runs().size() >= n; });
  }
  int Ended() const { return ended_; }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Run>> runs_;
  std::atomic<int> ended_{0};
};

// Parts that detached tasks may still use after a test: kept reachable for
// the life of the process.
std::vector<void*>& Graveyard() {
  static auto* g = new std::vector<void*>;
  return *g;
}

// A Store with a fake service, a manual clock, a fake engine and recorded
// exits. Its parts outlive the test: registry tasks are detached and end
// with the root context, some moments after the test.
struct Agent {
  explicit Agent(FakeEngine::Script script = FakeEngine::Forever)
      : svc(new FakeService),
        clock(new base::ManualClock),
        engine(new FakeEngine(script)),
        root(base::Context::Background()) {
    svc->AddUser("ann@example.com", "PW", "svc-token-ann");
    svc->SetGroups({{7, "Docs"}, {8, "Photos"}, {9, "Empty"}});
    fx = new StoreFixture(svc->Host(), clock);
    Handlers h = DefaultHandlers();
    h.newEngine = engine->Func();
    h.sleepNotifier = [this]() -> base::Result<std::unique_ptr<platform::power::Notifier>> {
      auto n = std::make_unique<platform::power::ManualNotifier>();
      activities = n->Activities();
      return std::unique_ptr<platform::power::Notifier>(std::move(n));
    };
    FolderOptions o;
    o.exit = [this](int status) { exits.push_back(status); };
    o.keepAwakeCommand = {"sh", "-c", "echo run >> " + fx->dir() + "/caf; exec sleep 60"};
    InstallFolderHandlers(h, o);
    // The fixture's Store with our table.
    Store::Settings st;
    st.confDir = fx->dir();
    st.localHost = "127.0.0.1:1";
    st.localAuthToken = fx->store().localAuthToken;
    st.routes = fx->store().routes;
    st.handlers = h;
    st.clock = clock;
    auto kx = keyexchange::New_Curve25519_SHA256_HKDF_AESGCM(fx->store().localAuthToken);
    EXPECT_TRUE(kx.ok());
    store = new Store(std::move(st), std::move(*kx));
    std::tie(root, cancelRoot) = base::WithCancel(base::Context::Background());
  }
  ~Agent() {
    cancelRoot();
    // Give the detached tasks a moment to see the end.
    Eventually([&] { return engine->Ended() >= int(engine->Runs().size()); });
    Graveyard().insert(Graveyard().end(), {svc, clock, engine, fx, store});
  }
  void WriteConf(const std::string& yaml) { testing::WriteFile(store->confFile, yaml, 0600); }
  std::shared_ptr<WatchDir> Folder(const std::string& path) {
    std::lock_guard lk(store->mu);
    auto it = store->m.find(path);
    return it == store->m.end() ? nullptr : it->second;
  }
  std::string Status(const std::string& path) {
    auto wd = Folder(path);
    if (!wd) return "<none>";
    std::lock_guard lk(wd->mu);
    return wd->status;
  }
  bool WaitStatus(const std::string& path, const std::string& want) {
    return Eventually([&] { return Status(path) == want; });
  }

  FakeService* svc;
  base::ManualClock* clock;
  FakeEngine* engine;
  StoreFixture* fx;
  Store* store;
  base::Context root;
  base::CancelFunc cancelRoot;
  base::Chan<platform::power::Activity> activities;
  std::vector<int> exits;
};

const char* kTwoGroups =
    "email: ann@example.com\ntoken: svc-token-ann\ngroups:\n"
    "  - groupid: 7\n    name: Docs\n    walkpaths:\n      - /data/a\n      - /data/b\n"
    "  - groupid: 8\n    name: Photos\n    walkpaths:\n      - /data/a\n      - /data/c\n"
    "  - groupid: 9\n    name: Empty\n    walkpaths: []\n";

TEST(Registry, APathInTwoGroupsGetsOneEngine) {
  Agent a;
  a.WriteConf(kTwoGroups);
  AutoAdvance adv(*a.clock);
  ASSERT_TRUE(AddWatchDirs(*a.store, a.root).ok());
  ASSERT_TRUE(a.engine->WaitRuns(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto runs = a.engine->Runs();
  ASSERT_EQ(runs.size(), 3u);
  std::map<std::string, int64_t> groups;
  for (auto& r : runs) {
    groups[r->walkPath] = r->groupID;
    EXPECT_EQ(r->token, "svc-token-ann");
    EXPECT_EQ(r->dbPath, a.fx->dir() + "/" + GetDBName(r->groupID, r->walkPath, 1));
  }
  EXPECT_EQ(groups, (std::map<std::string, int64_t>{{"/data/a", 7}, {"/data/b", 7}, {"/data/c", 8}}));
  EXPECT_EQ(a.Folder("/data/a")->name, "Docs");
  // The engine's texts reach the folder's record.
  EXPECT_TRUE(a.WaitStatus("/data/c", "Starting ..."));
}

TEST(Registry, ASleepNoticeReachesEveryFolderOnce) {
  Agent a;
  a.WriteConf(kTwoGroups);
  testing::CapturedStdout out;
  AutoAdvance adv(*a.clock);
  ASSERT_TRUE(AddWatchDirs(*a.store, a.root).ok());
  ASSERT_TRUE(a.engine->WaitRuns(3));
  ASSERT_TRUE(base::SendCtx(a.root, a.activities, platform::power::Activity::kSleep));
  ASSERT_TRUE(out.WaitFor("machine sleeping"));
  Eventually([&] {
    bool all = true;
    for (auto& r : a.engine->Runs()) all = all && r->sleepWakeCh.Len() == 1;
    return all;
  });
  for (auto& r : a.engine->Runs()) EXPECT_EQ(r->sleepWakeCh.Len(), 1u) << r->walkPath;
  // A second notice while the first is untaken is dropped, not queued.
  ASSERT_TRUE(base::SendCtx(a.root, a.activities, platform::power::Activity::kAwake));
  ASSERT_TRUE(out.WaitFor("machine awake"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& r : a.engine->Runs()) EXPECT_EQ(r->sleepWakeCh.Len(), 1u) << r->walkPath;
  // The end of the agent closes every folder's queue.
  a.cancelRoot();
  for (auto& r : a.engine->Runs()) {
    EXPECT_TRUE(Eventually([&] { return r->sleepWakeCh.Closed(); }));
  }
}

TEST(Registry, NoNotifierIsOneLineAndNothingElse) {
  Agent a;
  a.WriteConf(kTwoGroups);
  Handlers h = a.store->handlers;
  testing::CapturedStdout out;
  AutoAdvance adv(*a.clock);
  // The store's table has a notifier; build the same agent without one.
  Store::Settings st;
  st.confDir = a.fx->dir();
  st.localHost = "x";
  st.localAuthToken = a.store->localAuthToken;
  st.routes = a.store->routes;
  h.sleepNotifier = [] { return base::Result<std::unique_ptr<platform::power::Notifier>>(
                             base::Error::New("system bus: no such file or directory")); };
  st.handlers = h;
  st.clock = a.clock;
  auto kx = keyexchange::New_Curve25519_SHA256_HKDF_AESGCM(a.store->localAuthToken);
  auto* s2 = new Store(std::move(st), std::move(*kx));
  Graveyard().push_back(s2);
  ASSERT_TRUE(AddWatchDirs(*s2, a.root).ok());
  ASSERT_TRUE(a.engine->WaitRuns(3));
  EXPECT_NE(out.Text().find("sleep and wake notices unavailable: system bus: no such file or "
                            "directory\n"),
            std::string::npos);
}

// While the service cannot be reached the folders of the file are listed as
// waiting, with no engine, and the login check is tried again until the
// service answers; then every folder starts as usual. Both a gateway's
// "502 Bad Gateway" and a refused connection (nothing listens) count.
TEST(Registry, FoldersWaitListedForAServiceThatCannotBeReached) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "connection refused" : "502 Bad Gateway");
    Agent a;
    a.WriteConf(kTwoGroups);
    Store* store = a.store;
    if (refused) {
      // The same agent with its service on a port where nothing listens.
      Store::Settings st;
      st.confDir = a.fx->dir();
      st.localHost = "x";
      st.localAuthToken = a.store->localAuthToken;
      st.routes = routes::NewV1("127.0.0.1:1", false, "/wswithtoken");
      st.handlers = a.store->handlers;
      st.clock = a.clock;
      auto kx = keyexchange::New_Curve25519_SHA256_HKDF_AESGCM(a.store->localAuthToken);
      store = new Store(std::move(st), std::move(*kx));
      Graveyard().push_back(store);
    } else {
      a.svc->FailGroups(502);
    }
    testing::CapturedStdout out;
    AutoAdvance adv(*a.clock);
    std::atomic<bool> returned{false};
    base::Error result;
    std::thread t([&] {
      result = AddWatchDirs(*store, a.root);
      returned = true;
    });
    auto status = [&](const std::string& path) {
      std::lock_guard lk(store->mu);
      auto it = store->m.find(path);
      if (it == store->m.end()) return std::string("<none>");
      std::lock_guard lk2(it->second->mu);
      return it->second->status;
    };
    EXPECT_TRUE(Eventually([&] {
      return status("/data/a") == "Connecting..." && status("/data/b") == "Connecting..." &&
             status("/data/c") == "Connecting...";
    })) << out.Text();
    // Tried again and again, without ending and without an engine.
    EXPECT_TRUE(Eventually([&] {
      const std::string text = out.Text();
      size_t n = 0;
      for (size_t at = 0; (at = text.find("the service cannot be reached, retrying", at)) !=
                          std::string::npos;
           ++at)
        ++n;
      return n >= 3;
    })) << out.Text();
    EXPECT_FALSE(returned.load()) << result.Text();
    EXPECT_TRUE(a.engine->Runs().empty());
    if (refused) {
      a.cancelRoot();
      t.join();
      EXPECT_TRUE(result.ok()) << result.Text();
      continue;
    }
    a.svc->FailGroups(0);
    t.join();
    EXPECT_TRUE(result.ok()) << result.Text();
    ASSERT_TRUE(a.engine->WaitRuns(3));
    EXPECT_TRUE(a.WaitStatus("/data/c", "Starting ..."));
    EXPECT_EQ(a.engine->Runs().size(), 3u);
  }
}

TEST(Registry, AnEngineThatKeepsFailingIsRestarted) {
  Agent a([](FakeEngine::Run& r) {
    network::SetStringCh(r.statusCh, "Starting ...");
    return base::Error::New("open-files limit refused");
  });
  a.WriteConf(
      "email: ann@example.com\ntoken: svc-token-ann\ngroups:\n"
      "  - groupid: 7\n    name: Docs\n    walkpaths:\n      - /data/a\n");
  testing::CapturedStdout out;
  AutoAdvance adv(*a.clock);
  ASSERT_TRUE(AddWatchDirs(*a.store, a.root).ok());
  base::Time t0 = a.clock->Now();
  ASSERT_TRUE(a.engine->WaitRuns(4));
  base::Time t3 = a.clock->Now();
  // Three gaps of at least 2 s (before "Connecting...") + 2 s (the login look).
  EXPECT_GE(t3.Sub(t0), base::seconds(12));
  std::string text = out.Text();
  EXPECT_NE(text.find("start: Docs /data/a"), std::string::npos);
  EXPECT_NE(text.find("done: Docs /data/a\ntidewell error: open-files limit refused"),
            std::string::npos)
      << text;
}

TEST(Registry, AnEnginesTextsReachTheFolderInOrderAndTheLastStays) {
  // Texts written as fast as the engine can: the folder's status only ever
  // moves forward and ends at the last one, whichever the collector skipped.
  Agent a([](FakeEngine::Run& r) {
    for (int i = 1; i <= 5000; ++i) network::SetStringCh(r.statusCh, "text " + std::to_string(i));
    base::RecvCtx(r.ctx, r.ctx.Done());
    return base::Error();
  });
  a.WriteConf(
      "email: ann@example.com\ntoken: svc-token-ann\ngroups:\n"
      "  - groupid: 7\n    name: Docs\n    walkpaths:\n      - /data/a\n");
  AutoAdvance adv(*a.clock);
  ASSERT_TRUE(AddWatchDirs(*a.store, a.root).ok());
  int seen = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string s = a.Status("/data/a");
    if (s.rfind("text ", 0) != 0) return false;
    const int n = std::stoi(s.substr(5));
    EXPECT_GE(n, seen) << s;
    seen = n;
    return n == 5000;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a.Status("/data/a"), "text 5000");
}

TEST(Registry, TheRestartLoopWritesItsOwnTextsBetweenRuns) {
  // The engine ends at once; between runs the folder shows "Connecting..."
  // and then "Starting...". Record the sequence the collector stores.
  Agent a([](FakeEngine::Run&) { return base::Error(); });
  auto wd = std::make_shared<WatchDir>();
  wd->path = "/data/a";
  wd->name = "Docs";
  wd->groupID = 7;
  a.WriteConf(
      "email: ann@example.com\ntoken: svc-token-ann\ngroups:\n"
      "  - groupid: 7\n    name: Docs\n    walkpaths:\n      - /data/a\n");
  // Watch the folder's own status queue instead of the collector.
  base::Chan<bool> sw(1);
  ASSERT_TRUE(AddNewWatchDir(*a.store, a.root, sw, "svc-token-ann", 7, "Docs", "/data/a"));
  AutoAdvance adv(*a.clock);
  ASSERT_TRUE(a.WaitStatus("/data/a", "Connecting..."));
  ASSERT_TRUE(a.WaitStatus("/data/a", "Starting..."));
  ASSERT_TRUE(a.engine->WaitRuns(2));
}

TEST(Registry, ThreeTextsFasterThanTheCollectorKeepOnlyTheLast) {
  Agent a;
  auto wd = std::make_shared<WatchDir>();
  wd->path = "/data/a";
  network::SetStringCh(wd->statusCh, "1 of 6 - Check for changes to local dirs and files ...");
  network::SetStringCh(wd->statusCh, "2 of 6 - Scan local filesystem ...");
  network::SetStringCh(wd->statusCh, "3 of 6 - Wait for uploads to finish ...");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { WatchDirStatusCollector(*a.store, ctx, wd); });
  Eventually([&] { return a.store->updateCh.Len() > 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lk(wd->mu);
    EXPECT_EQ(wd->status, "3 of 6 - Wait for uploads to finish ...");
  }
  EXPECT_EQ(a.store->updateCh.Len(), 1u);
  // The same text again: no offer. A new one: one more.
  network::SetStringCh(wd->statusCh, "3 of 6 - Wait for uploads to finish ...");
  network::SetStringCh(wd->statusCh, "Up to date");
  Eventually([&] { return a.store->updateCh.Len() >= 2; });
  EXPECT_EQ(a.store->updateCh.Len(), 2u);
  // A full updateCh never holds the collector up.
  for (int i = 0; i < 10; ++i) {
    std::string text = "text " + std::to_string(i);
    network::SetStringCh(wd->statusCh, text);
    Eventually([&] {
      std::lock_guard lk(wd->mu);
      return wd->status == text;
    });
  }
  EXPECT_EQ(a.store->updateCh.Len(), 5u);
  cancel();
  t.join();
}

TEST(Registry, ACollectorUnderATextStormEndsAtTheLastTextAndStopsWithItsFolder) {
  Agent a;
  auto wd = std::make_shared<WatchDir>();
  wd->path = "/data/a";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread collector([&, ctx = ctx] { WatchDirStatusCollector(*a.store, ctx, wd); });
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) network::SetStringCh(wd->statusCh, "text " + std::to_string(i));
  });
  writer.join();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(wd->mu);
    return wd->status == "text 20000";
  }));
  // A last text after a quiet moment is taken too, and the end of the
  // folder's context ends the collector.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  network::SetStringCh(wd->statusCh, "Up to date");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(wd->mu);
    return wd->status == "Up to date";
  }));
  cancel();
  collector.join();
}

TEST(StopWatching, RemovesTheFolderItsEngineAndItsDatabase) {
  Agent a;
  a.WriteConf(kTwoGroups);
  {
    AutoAdvance adv(*a.clock);
    ASSERT_TRUE(AddWatchDirs(*a.store, a.root).ok());
    ASSERT_TRUE(a.engine->WaitRuns(3));
  }
  const std::string db = a.fx->dir() + "/" + GetDBName(7, "/data/b", 1);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) testing::WriteFile(db + suffix, "x");
  const std::string other = a.fx->dir() + "/" + GetDBName(7, "/data/a", 1);
  testing::WriteFile(other, "keep");
  std::shared_ptr<FakeEngine::Run> run;
  for (auto& r : a.engine->Runs())
    if (r->walkPath == "/data/b") run = r;
  ASSERT_TRUE(run);

  base::Time t0 = a.clock->Now();
  AutoAdvance adv(*a.clock);
  base::Error err = a.store->StopWatching(base::Context::Background(), "/data/b");
  ASSERT_TRUE(err.ok()) << err.Text();
  // 2 s for the login look, 2 s in Cancel, 2 + 2 s in DeleteDB. (The manual
  // clock also moves while the group request's deadline timer is pending, so
  // only the lower bound is exact.)
  base::Duration took = a.clock->Now().Sub(t0);
  EXPECT_GE(took, base::seconds(8));
  EXPECT_TRUE(run->ctx.Err());
  EXPECT_EQ(a.Folder("/data/b"), nullptr);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(db + suffix)) << suffix;
  EXPECT_TRUE(std::filesystem::exists(other));
  auto c = ReadConf(a.store->confFile);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c->Groups[0].WalkPaths, (std::vector<std::string>{"/data/a"}));
  EXPECT_EQ(*c->Groups[1].WalkPaths, (std::vector<std::string>{"/data/a", "/data/c"}));
  // The folder is gone from the status replies' source; the others stay.
  std::lock_guard lk(a.store->mu);
  EXPECT_EQ(a.store->m.size(), 2u);
}

TEST(StopWatching, AnUnknownPathIsRefusedAndChangesNothing) {
  Agent a;
  a.WriteConf(kTwoGroups);
  AutoAdvance adv(*a.clock);
  ASSERT_TRUE(AddWatchDirs(*a.store, a.root).ok());
  ASSERT_TRUE(a.engine->WaitRuns(3));
  std::string before = testing::ReadFile(a.store->confFile);
  base::Error err = a.store->StopWatching(base::Context::Background(), "/data/zzz");
  EXPECT_EQ(err.Text(), "not watching: /data/zzz");
  // Exact text: a path listed in conf but given with a trailing slash is unknown.
  err = a.store->StopWatching(base::Context::Background(), "/data/a/");
  EXPECT_EQ(err.Text(), "not watching: /data/a/");
  EXPECT_EQ(testing::ReadFile(a.store->confFile), before);
  for (auto& r : a.engine->Runs()) EXPECT_FALSE(r->ctx.Err());
}

class FolderRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    a.svc->SetGroups({{7, "Docs"}});
    a.WriteConf(
        "email: ann@example.com\ntoken: svc-token-ann\ngroups:\n"
        "  - groupid: 7\n    name: Docs\n    walkpaths: []\n");
    auto d = testsupport::TempDir::Make("folders-");
    ASSERT_TRUE(d.ok());
    tmp.emplace(std::move(*d));
  }
  Agent a;
  std::optional<testsupport::TempDir> tmp;
};

TEST_F(FolderRequests, AddWatchDirStoresTheAbsolutePathAndExitsWithOne) {
  std::filesystem::create_directories(tmp->path() + "/rel/Docs");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp->path());
  AutoAdvance adv(*a.clock);
  base::Error err = a.store->AddWatchDir(base::Context::Background(), "Docs", "rel/./Docs/");
  std::filesystem::current_path(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(a.exits, std::vector<int>{1});
  auto c = ReadConf(a.store->confFile);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c->Groups[0].WalkPaths, (std::vector<std::string>{tmp->path() + "/rel/Docs"}));
  struct stat st;
  ASSERT_EQ(::stat(a.store->confFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FolderRequests, AddWatchDirErrors) {
  AutoAdvance adv(*a.clock);
  auto before = ReadConf(a.store->confFile);
  ASSERT_TRUE(before.ok());
  base::Error err = a.store->AddWatchDir(base::Context::Background(), "Docs", tmp->path() + "/no");
  EXPECT_EQ(err.Text(), "stat " + tmp->path() + "/no: no such file or directory");
  err = a.store->AddWatchDir(base::Context::Background(), "Nope", tmp->path());
  EXPECT_EQ(err.Text(), "no group with name: Nope");
  // A file is no folder to watch.
  testing::WriteFile(tmp->path() + "/notes.txt", "x", 0600);
  err = a.store->AddWatchDir(base::Context::Background(), "Docs", tmp->path() + "/notes.txt");
  EXPECT_EQ(err.Text(), "not a folder: " + tmp->path() + "/notes.txt");
  EXPECT_TRUE(a.exits.empty());
  auto after = ReadConf(a.store->confFile);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
}

TEST_F(FolderRequests, ARequestThatEndsDuringTheLoginWaitChangesNothing) {
  a.WriteConf("email: ann@example.com\ngroups:\n  - groupid: 7\n    name: Docs\n    walkpaths: []\n");
  std::string before = testing::ReadFile(a.store->confFile);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread t([&, ctx = ctx] { err = a.store->AddWatchDir(ctx, "Docs", tmp->path()); });
  ASSERT_TRUE(a.clock->WaitForPending(1));
  a.clock->Advance(base::seconds(2));  // a look: no login yet
  ASSERT_TRUE(a.clock->WaitForPending(1));
  cancel();
  t.join();
  EXPECT_TRUE(err.Is(base::Canceled())) << err.Text();
  EXPECT_TRUE(a.exits.empty());
  EXPECT_EQ(testing::ReadFile(a.store->confFile), before);
}

TEST_F(FolderRequests, LogoutClearsOnlyTheTokenAndExitsWithZero) {
  a.WriteConf(
      "email: ann@example.com\ntoken: svc-token-ann\ngroups:\n"
      "  - groupid: 7\n    name: Docs\n    walkpaths:\n      - /data/a\n");
  ::chmod(a.store->confFile.c_str(), 0644);  // an older file's looser mode is tightened
  AutoAdvance adv(*a.clock);
  base::Error err = a.store->LogoutAndExit(base::Context::Background());
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(a.exits, std::vector<int>{0});
  auto c = ReadConf(a.store->confFile);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Email, "ann@example.com");
  EXPECT_EQ(c->Token, "");
  ASSERT_EQ(c->Groups.size(), 1u);
  EXPECT_EQ(*c->Groups[0].WalkPaths, (std::vector<std::string>{"/data/a"}));
  struct stat st;
  ASSERT_EQ(::stat(a.store->confFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The keep-awake loop with a stand-in command that logs each start.
class KeepAwakeTest : public ::testing::Test {
 protected:
  int Starts() {
    std::string s = testing::ReadFile(a.fx->dir() + "/caf");
    return int(std::count(s.begin(), s.end(), '\n'));
  }
  bool WaitStarts(int n) {
    return Eventually([&] { return Starts() >= n; });
  }
  std::shared_ptr<WatchDir> Add(const std::string& path, const std::string& status, bool enabled) {
    auto wd = std::make_shared<WatchDir>();
    wd->path = path;
    wd->status = status;
    wd->enabled = enabled;
    std::lock_guard lk(a.store->mu);
    a.store->m[path] = wd;
    return wd;
  }
  void Set(const std::shared_ptr<WatchDir>& wd, const std::string& status) {
    std::lock_guard lk(wd->mu);
    wd->status = status;
  }
  // One round: 10 s pass and the check has run (the loop waits for its
  // next round again).
  void Round() {
    ASSERT_TRUE(a.clock->WaitForPending(1));
    a.clock->Advance(base::seconds(10));
    ASSERT_TRUE(a.clock->WaitForPending(1, base::seconds(30)));
  }
  Agent a;
};

TEST_F(KeepAwakeTest, RunsWhileAnyEnabledFolderIsBusy) {
  auto f1 = Add("/a", "2 of 6 - Scan local filesystem ...", true);
  auto f2 = Add("/b", "Connecting...", false);  // stopped: ignored
  std::thread t([&] { a.store->KeepAwake(a.root); });
  ASSERT_TRUE(WaitStarts(1));  // at once, before the first check
  Round();
  EXPECT_EQ(Starts(), 1);  // still running: no second start
  Set(f1, "Up to date");
  Round();  // all enabled folders up to date: stopped
  Set(f1, "Server status check ...");
  Round();  // busy again: started again
  ASSERT_TRUE(WaitStarts(2));
  Round();
  EXPECT_EQ(Starts(), 2);
  a.cancelRoot();
  t.join();
}

TEST_F(KeepAwakeTest, NoFolderStopsTheCommandAtTheFirstCheck) {
  std::thread t([&] { a.store->KeepAwake(a.root); });
  ASSERT_TRUE(WaitStarts(1));
  Round();
  Add("/a", "Starting...", true);
  Round();
  EXPECT_TRUE(WaitStarts(2));
  a.cancelRoot();
  t.join();
}

TEST(KeepAwake, AMissingCommandIsReportedTwiceAndTheLoopGoesOn) {
  Agent a;
  Handlers h = a.store->handlers;
  FolderOptions o;
  o.exit = [](int) {};
  o.keepAwakeCommand = {"no-such-inhibit-command"};
  InstallFolderHandlers(h, o);
  testing::CapturedStdout out;
  std::thread t([&] { h.keepAwake(*a.store, a.root); });
  ASSERT_TRUE(out.WaitFor("caffeinate error: exec: \"no-such-inhibit-command\": executable file "
                          "not found in $PATH\ncaffeinate error: exec:"));
  // The loop still checks every 10 seconds.
  auto wd = std::make_shared<WatchDir>();
  wd->path = "/a";
  wd->status = "Up to date";
  {
    std::lock_guard lk(a.store->mu);
    a.store->m["/a"] = wd;
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.clock->WaitForPending(1));
    a.clock->Advance(base::seconds(10));
  }
  {
    std::lock_guard lk(wd->mu);
    wd->status = "Starting...";
  }
  ASSERT_TRUE(a.clock->WaitForPending(1));
  a.clock->Advance(base::seconds(10));  // Stop happened; this Start fails again
  ASSERT_TRUE(out.WaitFor("not found in $PATH\ncaffeinate error: exec: \"no-such-inhibit-command\": "
                          "executable file not found in $PATH\ncaffeinate error: exec: \"no-such-"
                          "inhibit-command\": executable file not found in $PATH\ncaffeinate error:"));
  a.cancelRoot();
  t.join();
}

}  // namespace
}  // namespace mervox::cmd
