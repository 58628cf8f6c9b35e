#include "tarnwick/items_provider.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "tarnwick/test_agent.hpp"
#include "tarnwick/test_util.hpp"
#include "tests/support/captured_stdout.hpp"

namespace tarnwick {
namespace {

using testing::Reply;
using testing::TestAgent;
using testing::Until;

DirItem Dir(std::string path, std::string status, std::string name = "g", int64_t gid = 1) {
  return DirItem{std::nullopt, true, gid, std::move(name), std::move(path), std::move(status)};
}

nlohmann::ordered_json DirsJSON(const std::vector<DirItem>& items) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : items) arr.push_back(d.ToJSON());
  return arr;
}

std::vector<std::string> Paths(const std::vector<DirItem>& items) {
  std::vector<std::string> out;
  for (const auto& d : items) out.push_back(d.path);
  return out;
}

class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = std::make_unique<TestAgent>();
    agent->SetStampClock(&stamps);
    ItemsProviderOptions o{&clock, agent->port(), "https://x.example/", "x.example"};
    o.stampClock = &stamps;
    auto made = ItemsProvider::Make(o);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ip = std::move(*made);
    agent->SetPeer(ip->pm().bearerToken());
    QObject::connect(ip.get(), &ItemsProvider::changed, [this] { ++notes; });
  }

  void LearnKey() {
    auto err = ip->pm().kes()->setExternalPublicKey(agent->kes().LocalPublicKey());
    ASSERT_FALSE(err) << err.Text();
  }

  // Sends one request and waits until its answer is handled and the changes
  // it queued have run.
  void Exchange(const std::string& type, const std::string& id = "", const std::string& data = "") {
    bool done = false;
    ip->publishAndWait(type, id, data, [&] { done = true; });
    ASSERT_TRUE(Until([&] { return done; }));
    testing::Spin(20);
  }

  // Applies a merge and lets it run.
  void Merge(std::vector<DirItem> items) {
    ip->updateItem(std::move(items));
    testing::Spin(10);
  }

  // The agent goes first: requests it holds then end at once.
  void TearDown() override {
    agent.reset();
    ip.reset();
  }

  // A model of its own time limits in place of the fixture's.
  void Remake(base::Duration pingLimit, base::Duration requestLimit) {
    ItemsProviderOptions o{&clock, agent->port(), "https://x.example/", "x.example"};
    o.stampClock = &stamps;
    o.pingTimeLimit = pingLimit;
    o.requestTimeLimit = requestLimit;
    ip.reset();
    auto made = ItemsProvider::Make(o);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ip = std::move(*made);
    agent->SetPeer(ip->pm().bearerToken());
    LearnKey();
  }

  base::ManualClock clock;
  testing::TickClock stamps;
  std::unique_ptr<TestAgent> agent;
  std::unique_ptr<ItemsProvider> ip;
  int notes = 0;
};

TEST_F(Model, StartsWithItsInitialState) {
  EXPECT_TRUE(ip->isLoggedIn());
  EXPECT_EQ(ip->userName(), "");
  EXPECT_TRUE(ip->dirItems().empty());
  EXPECT_TRUE(ip->groups().empty());
  EXPECT_TRUE(ip->isLoading());
  EXPECT_EQ(ip->menuBarString(), "arrow.clockwise");
  EXPECT_EQ(ip->loginURL(), "https://x.example/");
  EXPECT_FALSE(ip->pollStarted());
  EXPECT_EQ(ip->pm().bearerToken().size(), 44u);
  // Two models have two key pairs.
  auto other = ItemsProvider::Make(ItemsProviderOptions{&clock, agent->port(), "", ""});
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->pm().bearerToken(), ip->pm().bearerToken());
}

TEST_F(Model, EveryWriteNotifiesOnceEvenWithTheSameValue) {
  ip->setUserName("a@b.c");
  EXPECT_EQ(notes, 1);
  ip->setUserName("a@b.c");
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(ip->userName(), "a@b.c");
}

TEST_F(Model, UpdateItemMergesByPathAndFollowsLoading) {
  Merge({Dir("/a", "1 of 6 - Check for changes to local dirs and files ..."), Dir("/b", "Up to date")});
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(ip->isLoading());
  // isLoading did not change, so the symbol was not set.
  EXPECT_EQ(ip->menuBarString(), "arrow.clockwise");

  // One known and one new path: replaced in place, appended at the end.
  Merge({Dir("/c", "Starting..."), Dir("/a", "Server status check ...", "other", 9)});
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(ip->dirItems()[0].name, "other");
  EXPECT_EQ(ip->dirItems()[0].groupID, 9);
  EXPECT_TRUE(ip->isLoading());

  Merge({Dir("/c", "Up to date")});
  EXPECT_FALSE(ip->isLoading());
  EXPECT_EQ(ip->menuBarString(), "internaldrive");

  Merge({Dir("/b", "3 of 6 - Wait for uploads to finish ...")});
  EXPECT_TRUE(ip->isLoading());
  EXPECT_EQ(ip->menuBarString(), "arrow.clockwise");
  EXPECT_EQ(ip->walkDirIcon("/b"), "arrow.clockwise");
  EXPECT_EQ(ip->walkDirIcon("/a"), "internaldrive");
  EXPECT_EQ(ip->walkDirIcon("/nowhere"), "internaldrive");
}

// A folder that cannot be read puts the attention symbol in the tray, over
// busy and done alike, until it can be read again or is stopped.
TEST_F(Model, AFolderThatNeedsAttentionSetsTheTraySymbol) {
  const std::string denied =
      "Permissions error.  Cannot access (/b).  Please fix this issue and then restart.";
  Merge({Dir("/a", "Up to date"), Dir("/b", denied)});
  EXPECT_TRUE(ip->needsAttention());
  EXPECT_EQ(ip->menuBarString(), "exclamationmark.triangle");
  EXPECT_EQ(ip->walkDirIcon("/b"), "exclamationmark.triangle");
  Merge({Dir("/b", "Up to date")});
  EXPECT_FALSE(ip->needsAttention());
  EXPECT_EQ(ip->menuBarString(), "internaldrive");
  Merge({Dir("/b", "Not a folder.  (/b) is a file now.  Please put the folder back or stop "
                   "watching it.")});
  EXPECT_EQ(ip->menuBarString(), "exclamationmark.triangle");
  ip->deleteItem("/b");
  EXPECT_NE(ip->menuBarString(), "exclamationmark.triangle");
}

TEST_F(Model, AnEmptyMergeEndsLoadingWithoutFolders) {
  Merge({});
  EXPECT_FALSE(ip->isLoading());
  EXPECT_EQ(ip->menuBarString(), "internaldrive");
}

// How often the model found an answer it could not read (on a loaded machine
// also a good answer whose stamp came too late).
size_t Unread(testsupport::CapturedStdout& out) {
  std::string text = out.Text();
  size_t n = 0;
  for (size_t at = text.find("cannot decode message\n"); at != std::string::npos;
       at = text.find("cannot decode message\n", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(Model, DeleteItemRemovesAtOnceAndAgainHalfASecondLater) {
  testsupport::CapturedStdout out;
  Merge({Dir("/a", "Up to date"), Dir("/b", "Up to date")});
  // Groups come from a group answer.
  LearnKey();
  agent->SetReply([](const TypeIDAndData&) {
    auto groups = nlohmann::ordered_json::parse(
        R"([{"GroupID":1,"Name":"A","WalkPaths":["/a","/b"]},{"GroupID":2,"Name":"B","WalkPaths":["/a"]}])");
    return Reply{200, groups, ""};
  });
  Exchange("getGroups");
  ASSERT_EQ(ip->groups().size(), 2u);

  // The stop's work takes the agent a while.
  agent->SetReply([](const TypeIDAndData& r) {
    if (r.type == "stopWatching") return testing::HoldReply();
    auto groups = nlohmann::ordered_json::parse(
        R"([{"GroupID":1,"Name":"A","WalkPaths":["/a","/b"]},{"GroupID":2,"Name":"B","WalkPaths":["/a"]}])");
    return Reply{200, groups, ""};
  });
  ip->publish("stopWatching", "/a", "");
  ip->deleteItem("/a");
  EXPECT_EQ(ip->groups()[0].walkPaths, (std::vector<std::string>{"/b"}));
  EXPECT_TRUE(ip->groups()[1].walkPaths.empty());
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));

  // A status answer that still lists the stopped folder does not bring it back.
  Merge({Dir("/a", "Up to date"), Dir("/b", "Up to date")});
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));
  // The second pass runs 0.5 s later on the model's clock.
  clock.Advance(base::milliseconds(499));
  testing::Spin(10);
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));
  clock.Advance(base::milliseconds(1));
  testing::Spin(10);
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));

  // Nor does a group answer that still lists it (one the agent made before
  // its stop work was done).
  for (int i = 0; i < 20; ++i) {  // until an answer is read in time
    const size_t unread = Unread(out);
    Exchange("getGroups");
    if (Unread(out) == unread) break;
  }
  ASSERT_EQ(ip->groups().size(), 2u);
  EXPECT_EQ(ip->groups()[0].walkPaths, (std::vector<std::string>{"/b"}));
  EXPECT_TRUE(ip->groups()[1].walkPaths.empty());

  // Direct merges are of no request: they never bring it back either. Only
  // the agent's answers to requests made after the stop do (see
  // AStoppedFolderIsForgottenOnlyOnceTheAgentNoLongerWatchesIt).
  Merge({Dir("/b", "Up to date")});
  Merge({Dir("/a", "Starting...")});
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));

  // Deleting twice is harmless.
  ip->deleteItem("/a");
  ip->deleteItem("/a");
  clock.Advance(base::seconds(1));
  testing::Spin(10);
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));
}

// A door the agent's answers wait behind until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A "ping" answer lists the folders whose status differs from what the app
// sent, and every folder the app did not send. So only the answer to a ping
// sent after the stop, which no longer carries the path, shows by leaving the
// path out that the agent no longer watches it; and once the stop's request
// has ended, later answers are taken as they come.
TEST_F(Model, AStoppedFolderIsForgottenOnlyOnceTheAgentNoLongerWatchesIt) {
  testsupport::CapturedStdout out;
  LearnKey();
  Merge({Dir("/a", "Up to date"), Dir("/b", "Up to date")});
  Gate beforeStop;  // the answer to the ping sent before the stop
  Gate stopDone;
  std::mutex mu;
  std::vector<DirItem> pingAnswer;  // the answer to later pings
  Reply stopAnswer{200, std::nullopt, ""};
  agent->SetReply([&](const TypeIDAndData& r) {
    if (r.type == "ping" && r.data.find("\"/a\"") != std::string::npos) {
      // Sent with /a: the agent answers with what changed, /b only.
      beforeStop.Wait();
      return Reply{200, DirsJSON({Dir("/b", "3 of 6 - Wait for uploads to finish ...")}), ""};
    }
    if (r.type == "stopWatching") {
      stopDone.Wait();
      std::lock_guard l(mu);
      return stopAnswer;
    }
    std::lock_guard l(mu);
    return Reply{200, DirsJSON(pingAnswer), ""};
  });
  auto setPingAnswer = [&](std::vector<DirItem> items) {
    std::lock_guard l(mu);
    pingAnswer = std::move(items);
  };
  // Pings with the model's own folder list, as the poll sends them; until
  // one is read in time.
  auto ping = [&] {
    const int64_t before = ip->statusAnswers();
    for (int i = 0; i < 20 && ip->statusAnswers() == before; ++i) {
      auto data = DirItemsJSON(ip->dirItems());
      ASSERT_TRUE(data.ok());
      Exchange("ping", "", *data);
    }
    ASSERT_GT(ip->statusAnswers(), before);
  };

  // A ping is out, carrying /a, when the user stops /a.
  bool firstDone = false;
  {
    auto data = DirItemsJSON(ip->dirItems());
    ASSERT_TRUE(data.ok());
    ip->publishAndWait("ping", "", *data, [&] { firstDone = true; });
  }
  ASSERT_TRUE(agent->WaitFor("ping", 1));
  ip->publish("stopWatching", "/a", "");
  ip->deleteItem("/a");
  ASSERT_TRUE(agent->WaitFor("stopWatching", 1));
  // Its answer leaves /a out, as nothing changed there: that means nothing.
  beforeStop.Open();
  ASSERT_TRUE(Until([&] { return firstDone; }));
  testing::Spin(20);
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));
  // The agent still watches /a: a ping sent now is answered with it.
  setPingAnswer({Dir("/a", "Up to date"), Dir("/b", "Up to date")});
  ping();
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));
  EXPECT_TRUE(ip->keepsOut("/a"));
  // Its stop work is done: the next answer leaves /a out, so it is forgotten,
  // and a folder added again at that path shows again.
  setPingAnswer({Dir("/b", "Up to date")});
  ping();
  EXPECT_FALSE(ip->keepsOut("/a"));
  setPingAnswer({Dir("/a", "Starting...")});
  ping();
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b", "/a"}));
  stopDone.Open();
  ASSERT_TRUE(Until([&] { return ip->inFlight() == 0; }));

  // A stop that fails leaves the folder watched: once its request has ended,
  // the agent's answers bring the folder back.
  {
    std::lock_guard l(mu);
    stopAnswer = Reply{400, std::nullopt, "stop failed"};
  }
  setPingAnswer({Dir("/a", "Up to date"), Dir("/b", "Up to date")});
  ip->publish("stopWatching", "/a", "");
  ip->deleteItem("/a");
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b"}));
  ASSERT_TRUE(agent->WaitFor("stopWatching", 2));
  ASSERT_TRUE(Until([&] { return ip->inFlight() == 0; }));
  ping();
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/b", "/a"}));
  EXPECT_FALSE(ip->keepsOut("/a"));
}

TEST_F(Model, AnswersAreRecognisedInOrder) {
  testsupport::CapturedStdout out;
  LearnKey();
  // The notice: logged out.
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, TypeIDAndData{"auth request", "", ""}.ToJSON(), ""};
  });
  Exchange("ping", "", "[]");
  EXPECT_FALSE(ip->isLoggedIn());

  // A group answer while logged out: logged in, groups replaced in order.
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, nlohmann::ordered_json::parse(R"([{"GroupID":7,"Name":"Z","WalkPaths":[]},
        {"GroupID":3,"Name":"A","WalkPaths":["/x"]}])"), ""};
  });
  Exchange("getGroups");
  EXPECT_TRUE(ip->isLoggedIn());
  ASSERT_EQ(ip->groups().size(), 2u);
  EXPECT_EQ(ip->groups()[0].groupID, 7);
  EXPECT_EQ(ip->groups()[1].groupID, 3);

  // "[]" fits the folder form first: groups stay, loading ends.
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, nlohmann::ordered_json::array(), ""};
  });
  Exchange("getGroups");
  EXPECT_EQ(ip->groups().size(), 2u);
  EXPECT_FALSE(ip->isLoading());
  EXPECT_EQ(ip->menuBarString(), "internaldrive");

  // A folder answer while logged out logs in too.
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, TypeIDAndData{"auth request", "", ""}.ToJSON(), ""};
  });
  Exchange("ping", "", "[]");
  ASSERT_FALSE(ip->isLoggedIn());
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, DirsJSON({Dir("/x", "Up to date")}), ""};
  });
  Exchange("ping", "", "[]");
  EXPECT_TRUE(ip->isLoggedIn());
  EXPECT_EQ(Paths(ip->dirItems()), (std::vector<std::string>{"/x"}));

  // A record of another type changes nothing.
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, TypeIDAndData{"ping", "", ""}.ToJSON(), ""};
  });
  Exchange("ping", "", "[]");
  EXPECT_TRUE(out.WaitFor("unknown request type\n"));
  EXPECT_TRUE(ip->isLoggedIn());

  // Null is none of the forms; so is an empty answer.
  agent->SetReply([](const TypeIDAndData&) { return Reply{200, nlohmann::ordered_json(), ""}; });
  Exchange("getGroups");
  agent->SetReply([](const TypeIDAndData&) { return Reply{200, std::nullopt, ""}; });
  Exchange("openDirPath", "/x");
  auto text = out.Text();
  size_t first = text.find("cannot decode message\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("cannot decode message\n", first + 1), std::string::npos) << text;
  EXPECT_EQ(ip->groups().size(), 2u);
  EXPECT_EQ(ip->dirItems().size(), 1u);
}

// After "addWatchDir" the agent restarts, and the group requests sent
// meanwhile go unanswered; the next status answer shows the agent is back,
// and the groups are asked for once more.
TEST_F(Model, AGroupRequestWithoutAReadableAnswerIsSentAgainWhenTheAgentAnswers) {
  testsupport::CapturedStdout out;
  LearnKey();
  struct Case {
    const char* what;
    Reply first;  // the answer to the first "getGroups"
    bool askedAgain;
  };
  const Case cases[] = {
      {"a failed request", Reply{500, std::nullopt, "gone"}, true},
      {"an empty answer (sealed for another run)", Reply{200, std::nullopt, ""}, true},
      {"the agent's answer for no group", Reply{200, nlohmann::ordered_json::array(), ""}, false},
      {"a logged-out agent", Reply{200, TypeIDAndData{"auth request", "", ""}.ToJSON(), ""}, false},
      {"the groups",
       Reply{200, nlohmann::ordered_json::parse(R"([{"GroupID":1,"Name":"A","WalkPaths":[]}])"), ""},
       false},
  };
  auto countGroups = [&] {
    auto types = agent->Types();
    return static_cast<size_t>(std::count(types.begin(), types.end(), "getGroups"));
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    agent->SetReply([&](const TypeIDAndData&) { return c.first; });
    const size_t before = countGroups();
    // A good answer refused as late is a lost one: asked again until read.
    size_t asked = 0;
    for (bool read = false; !read && asked < 20;) {
      size_t unread = Unread(out);
      Exchange("getGroups");
      ++asked;
      read = c.askedAgain || Unread(out) == unread;
    }
    ASSERT_EQ(countGroups(), before + asked);

    // The agent is back: status answers come; group answers carry a new id.
    agent->SetReply([id](const TypeIDAndData& r) {
      if (r.type == "ping") return Reply{200, nlohmann::ordered_json::array(), ""};
      auto g = nlohmann::ordered_json::array();
      g.push_back({{"GroupID", id}, {"Name", "G"}, {"WalkPaths", {"/w"}}});
      return Reply{200, g, ""};
    });
    auto hasNewGroups = [&] { return !ip->groups().empty() && ip->groups()[0].groupID == id; };
    if (c.askedAgain) {
      // One status answer read is enough; a late one is just another ping.
      for (int i = 0; i < 20 && !hasNewGroups(); ++i) {
        Exchange("ping", "", "[]");
        Until(hasNewGroups, 300);
      }
      ASSERT_TRUE(hasNewGroups());
    }
    // Later status answers ask nothing more.
    for (int i = 0; i < 3; ++i) Exchange("ping", "", "[]");
    testing::Spin(50);
    EXPECT_TRUE(ip->isLoggedIn());
    EXPECT_EQ(hasNewGroups(), c.askedAgain);
    EXPECT_EQ(countGroups(), before + asked + (c.askedAgain ? 1 : 0));
  }
}

// A group request lost again is asked for again at a later status answer,
// never two at once, however many status answers come meanwhile.
TEST_F(Model, AGroupRequestLostAgainIsAskedForAgainOneAtATime) {
  testsupport::CapturedStdout out;
  LearnKey();
  std::atomic<int> groupAsks{0};
  std::atomic<int> asking{0};
  std::atomic<int> mostAtOnce{0};
  agent->SetReply([&](const TypeIDAndData& r) {
    if (r.type == "ping") return Reply{200, nlohmann::ordered_json::array(), ""};
    int now = ++asking;
    for (int m = mostAtOnce.load(); now > m && !mostAtOnce.compare_exchange_weak(m, now);) {
    }
    // Slow enough that status answers arrive while it is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --asking;
    // The first two group requests are lost, the later ones answered.
    if (++groupAsks <= 2) return Reply{503, std::nullopt, "restarting"};
    return Reply{200, nlohmann::ordered_json::parse(R"([{"GroupID":4,"Name":"D","WalkPaths":[]}])"), ""};
  });
  Exchange("getGroups");
  EXPECT_EQ(groupAsks.load(), 1);
  // Status answers keep coming, three at a time.
  for (int round = 0; round < 200 && ip->groups().empty(); ++round) {
    int done = 0;
    for (int k = 0; k < 3; ++k) ip->publishAndWait("ping", "", "[]", [&] { ++done; });
    ASSERT_TRUE(Until([&] { return done == 3; }));
  }
  ASSERT_EQ(ip->groups().size(), 1u);
  EXPECT_EQ(ip->groups()[0].groupID, 4);
  EXPECT_EQ(mostAtOnce.load(), 1);
  // The initial request and two lost ones at least (more only when a good
  // answer came too late to be read on a loaded machine).
  const int asked = groupAsks.load();
  EXPECT_GE(asked, 3);
  // Read: nothing more is asked.
  ASSERT_TRUE(Until([&] { return ip->inFlight() == 0; }));
  for (int i = 0; i < 3; ++i) Exchange("ping", "", "[]");
  testing::Spin(50);
  EXPECT_EQ(groupAsks.load(), asked);
}

// Without a network the agent holds "getGroups", "addWatchDir" and the like
// until the caller goes away, and each showing of the settings tab asks for
// the groups twice. Every post ends at its time limit (closing it ends the
// agent's wait), only one "getGroups" is ever out, and the status poll has
// workers of its own: pings get through however many requests are held.
TEST_F(Model, HeldRequestsEndAtTheirTimeLimitAndNeverHoldTheStatusPoll) {
  testsupport::CapturedStdout out;
  Remake(std::chrono::seconds(3), std::chrono::milliseconds(500));
  std::atomic<bool> holdPings{false};
  agent->SetReply([&](const TypeIDAndData& r) {
    if (r.type == "ping" && !holdPings) return Reply{200, nlohmann::ordered_json::array(), ""};
    return testing::HoldReply();
  });
  constexpr int kShowings = 20;
  for (int i = 0; i < kShowings; ++i) {
    ip->publish("getGroups", "", "");
    ip->publish("getGroups", "", "");
    ip->publish("addWatchDir", "G", "/x" + std::to_string(i));
  }
  // The other requests' workers are all taken by held requests.
  ASSERT_TRUE(Until([&] { return agent->Held("addWatchDir") + agent->Held("getGroups") >= 8; }));
  // Pings still get through, one after another.
  for (int n = 1; n <= 5; ++n) {
    for (int i = 0; i < 20 && ip->statusAnswers() < n; ++i) Exchange("ping", "", "[]");
    ASSERT_EQ(ip->statusAnswers(), n);
  }
  // Every held request ends at its time limit; the agent sees each
  // connection close. The group requests asked for while one was out went
  // as one, after it.
  ASSERT_TRUE(agent->WaitFor("addWatchDir", kShowings, 60000));
  ASSERT_TRUE(Until([&] { return ip->inFlight() == 0; }, 60000));
  // The agent's side notices each close a moment after the app's side.
  EXPECT_TRUE(Until([&] { return agent->Dropped("addWatchDir") == kShowings; }));
  EXPECT_TRUE(Until([&] { return agent->Held("getGroups") == 0; }));
  EXPECT_EQ(agent->MostHeld("getGroups"), 1);
  // The first and the one that stood for all others asked meanwhile; a lost
  // one is asked again at a status answer.
  const int groupAsks = agent->Dropped("getGroups");
  EXPECT_GE(groupAsks, 2);
  EXPECT_LE(groupAsks, 2 + ip->statusAnswers());
  EXPECT_TRUE(out.WaitFor("/request\": timeout\n"));
  // A held ping ends at its own, longer limit, and the next one goes.
  holdPings = true;
  Exchange("ping", "", "[]");
  EXPECT_TRUE(Until([&] { return agent->Dropped("ping") == 1; }));
  holdPings = false;
  for (int i = 0; i < 20 && ip->statusAnswers() < 6; ++i) Exchange("ping", "", "[]");
  EXPECT_EQ(ip->statusAnswers(), 6);
}

TEST_F(Model, RequestsCarryTheTokenAndTheirTexts) {
  LearnKey();
  agent->SetReply([](const TypeIDAndData&) { return Reply{}; });
  Exchange("addWatchDir", "Family", "/home/me/Photos");
  auto reqs = agent->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], (TypeIDAndData{"addWatchDir", "Family", "/home/me/Photos"}));
  EXPECT_EQ(agent->Tokens()[0], "Bearer " + ip->pm().bearerToken());
}

TEST_F(Model, FailedRequestsArePrintedAndChangeNothing) {
  testsupport::CapturedStdout out;
  // Before the agent's key is known nothing can be sealed, nothing is sent.
  Exchange("ping", "", "[]");
  EXPECT_TRUE(out.WaitFor("publicKeyNotSet\n"));
  EXPECT_TRUE(agent->Requests().empty());

  LearnKey();
  agent->SetReply([](const TypeIDAndData&) { return Reply{400, std::nullopt, "bad"}; });
  Exchange("stopWatching", "/x");
  EXPECT_TRUE(out.WaitFor("publish failure\npublishFailure\n"));

  // An answer whose stamp is stale fits no form.
  agent->SetReply([this](const TypeIDAndData&) {
    std::string old = agent->SealAnswer(nlohmann::ordered_json::array());
    stamps.Skip(30);
    return Reply{200, std::nullopt, old};
  });
  Exchange("ping", "", "[]");
  EXPECT_TRUE(out.WaitFor("cannot decode message\n"));
  EXPECT_TRUE(ip->isLoading());

  // No agent at all: the transport error.
  agent.reset();
  Exchange("ping", "", "[]");
  EXPECT_TRUE(out.WaitFor("connection refused")) << out.Text();
  EXPECT_TRUE(ip->isLoggedIn());
}

TEST_F(Model, PublishReturnsBeforeAnythingIsSent) {
  LearnKey();
  agent->SetReply([](const TypeIDAndData&) { return Reply{}; });
  ip->publish("openWeb", "42", "");
  EXPECT_TRUE(agent->Requests().empty());
  ASSERT_TRUE(agent->WaitFor("openWeb", 1));
  EXPECT_EQ(agent->Requests()[0], (TypeIDAndData{"openWeb", "42", ""}));
}

TEST_F(Model, PollStartsOnTheFirstChunkOnlyAndKeepsItsPace) {
  testsupport::CapturedStdout out;
  std::atomic<int> pings{0};
  agent->SetReply([&](const TypeIDAndData& r) {
    if (r.type == "ping") ++pings;
    return Reply{200, nlohmann::ordered_json::array(), ""};
  });
  // The first chunk holds no key yet; it still starts the loop.
  ip->onAgentOutput("Exit when the following process id (pid) exits: 1\n");
  EXPECT_TRUE(ip->pollStarted());
  EXPECT_TRUE(out.WaitFor("o: Exit when the following process id (pid) exits: 1\n"));
  // Later chunks are relayed as they came, several lines and a cut line too.
  ip->onAgentOutput("args: -port=1\nsecond line\nhalf a li");
  EXPECT_TRUE(out.WaitFor("o: args: -port=1\nsecond line\nhalf a li\n"));
  LearnKey();
  ASSERT_TRUE(Until([&] { return clock.Pending() >= 1; }));
  testing::Spin(20);
  EXPECT_EQ(pings.load(), 0);  // nothing before 0.1 s
  clock.Advance(base::milliseconds(99));
  testing::Spin(20);
  EXPECT_EQ(pings.load(), 0);
  clock.Advance(base::milliseconds(1));
  ASSERT_TRUE(agent->WaitFor("ping", 1));
  EXPECT_EQ(agent->Requests()[0].data, "[]");
  // Each turn waits for its answer, then 0.1 s again: one ping per step,
  // however many chunks came (a restarted agent's output starts no loop).
  ip->onAgentOutput("more output\n");
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(Until([&] { return clock.Pending() >= 1 && ip->inFlight() == 0; }));
    testing::Spin(10);
    clock.Advance(base::milliseconds(100));
    ASSERT_TRUE(agent->WaitFor("ping", static_cast<size_t>(i)));
    testing::Spin(30);
    EXPECT_EQ(pings.load(), i);
  }
  // The folder list goes along with each ping.
  agent->SetReply([&](const TypeIDAndData&) {
    return Reply{200, DirsJSON({Dir("/a", "Up to date")}), ""};
  });
  ASSERT_TRUE(Until([&] { return clock.Pending() >= 1 && ip->inFlight() == 0; }));
  clock.Advance(base::milliseconds(100));
  ASSERT_TRUE(agent->WaitFor("ping", 5));
  ASSERT_TRUE(Until([&] { return ip->dirItems().size() == 1; }));
  ASSERT_TRUE(Until([&] { return clock.Pending() >= 1 && ip->inFlight() == 0; }));
  clock.Advance(base::milliseconds(100));
  ASSERT_TRUE(agent->WaitFor("ping", 6));
  auto sent = base::ParseJSON(agent->Requests().back().data);
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0]["Path"], "/a");
  EXPECT_FALSE((*sent)[0].contains("Error"));
}

TEST(OneLine, KeepsEveryMessageOnOneLine) {
  EXPECT_EQ(OneLine("/home/me/a\nb\tc\\d"), "/home/me/a\\nb\\tc\\\\d");
  EXPECT_EQ(OneLine("ü/\xff"), "ü/\\xff");
  EXPECT_EQ(OneLine("\x1b[2J"), "\\x1b[2J");
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
