/*
 * Checks group reconciliation, the login and the wait for a login. ReconcileGroups is called
 * directly on a table of cases; the rest runs GetConf or GetConfAndMonitorAuthRequest on a Store
 * in a temporary folder, with FakeService answering on loopback. A test judges the result together
 * with what it left behind: the configuration file, the service's journal of requests, the printed
 * text. Where waits matter, the call runs on a second thread under a ManualClock: the test waits
 * until a sleep is pending, looks, and only then advances the clock or cancels.
 */
#include "mervox/cmd/login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "mervox/cmd/conf_write.hpp"
#include "mervox/cmd/login_testutil_test.hpp"
#include "mervox/cmd/test_support.hpp"

namespace mervox::cmd {
namespace {

using download::ServerGroup;
using logintest::FakeService;
using logintest::StoreFixture;

// WalkPaths is optional: Paths({}) is a list that is present but empty, which differs from nullopt
// in the comparisons below.
std::vector<std::string> Paths(std::initializer_list<const char*> p) {
  return std::vector<std::string>(p.begin(), p.end());
}

// Groups are matched by id, never by name. In the order case the file has 2, 1 and the service
// sends 4, 1, 3, 2: the file's two stay in front as they were, then 4 and 3 are appended as met.
// In the duplicate case the second 8 finds the first one already added.
TEST(ReconcileGroupsTest, Table) {
  struct Case {
    const char* name;
    std::vector<Group> conf;
    std::vector<ServerGroup> server;
    std::vector<Group> want;
    bool changed;
  };
  const Case cases[] = {
      {"unchanged",
       {{7, "Docs", Paths({"/d"})}},
       {{7, "Docs"}},
       {{7, "Docs", Paths({"/d"})}},
       false},
      {"rename keeps the folders",
       {{3, "Old", Paths({"/a", "/b"})}},
       {{3, "New"}},
       {{3, "New", Paths({"/a", "/b"})}},
       true},
      {"drop takes the folders along",
       {{5, "Gone", Paths({"/g"})}, {7, "Docs", Paths({})}},
       {{7, "Docs"}},
       {{7, "Docs", Paths({})}},
       true},
      {"add comes without folders",
       {{7, "Docs", Paths({"/d"})}},
       {{7, "Docs"}, {9, "Pics"}},
       {{7, "Docs", Paths({"/d"})}, {9, "Pics", Paths({})}},
       true},
      {"configured order kept, new ones in the service's order",
       {{2, "B", Paths({})}, {1, "A", Paths({})}},
       {{4, "D"}, {1, "A"}, {3, "C"}, {2, "B"}},
       {{2, "B", Paths({})}, {1, "A", Paths({})}, {4, "D", Paths({})}, {3, "C", Paths({})}},
       true},
      {"two groups of the same name stay two",
       {{1, "Same", Paths({"/1"})}},
       {{1, "Same"}, {2, "Same"}},
       {{1, "Same", Paths({"/1"})}, {2, "Same", Paths({})}},
       true},
      {"an id the service lists twice is added once",
       {},
       {{8, "X"}, {8, "X"}},
       {{8, "X", Paths({})}},
       true},
      {"an empty service list drops everything", {{1, "A", Paths({"/a"})}}, {}, {}, true},
      {"both empty", {}, {}, {}, false},
      {"a hand-written group without folders is kept as it is",
       {{7, "Docs", std::nullopt}},
       {{7, "Docs"}},
       {{7, "Docs", std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    // ReconcileGroups edits its argument, so each case works on its own copy.
    Conf conf{"ann@example.com", "t", c.conf};
    EXPECT_EQ(ReconcileGroups(conf, c.server), c.changed) << c.name;
    EXPECT_EQ(conf.Groups, c.want) << c.name;
  }
}

// A service that knows one user and one group, and a Store whose routes lead to it. No login is
// stored until a test calls StoreLogin or GetConf stores one.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() : fx_(svc_.Host()) {
    svc_.AddUser("ann@example.com", "PW", "svc-token-ann");
    svc_.SetGroups({{7, "Docs"}});
  }
  // Reads the file itself, so a test can tell what was stored from what GetConf returned. A failed
  // read fails the test and yields an empty Conf.
  Conf Read() {
    auto c = ReadConf(fx_.store().confFile);
    EXPECT_TRUE(c.ok());
    return c.value_or(Conf{});
  }
  // The groups text is pasted after "groups: " as YAML, so a block list has to begin with a line
  // break; the default "[]" is a flow list.
  void StoreLogin(const std::string& token = "svc-token-ann", const std::string& groups = "[]") {
    testing::WriteFile(fx_.store().confFile,
                       "email: ann@example.com\ntoken: " + token + "\ngroups: " + groups + "\n");
  }
  // Declared before fx_, which is built from its address.
  FakeService svc_;
  StoreFixture fx_;
};

TEST_F(LoginTest, LoginStoresTheTokenAndTheGroups) {
  testing::CapturedStdout out;
  // "PW" is the request token. The first round exchanges it and stores the answer, then clears
  // both arguments; the second round reads the stored login and fetches the groups. Hence exactly
  // two requests in the journal below.
  auto r = GetConf(fx_.store(), base::Context::Background(), "ann@example.com", "PW");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->loggedIn);
  Conf want{"ann@example.com", "svc-token-ann", {{7, "Docs", Paths({})}}};
  EXPECT_EQ(r->conf, want);
  EXPECT_EQ(Read(), want);
  struct stat st;
  ASSERT_EQ(::stat(fx_.store().confFile.c_str(), &st), 0);
  // Only the owner may read the file, as it holds the service token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A group added without folders is written with an explicit empty list.
  EXPECT_NE(testing::ReadFile(fx_.store().confFile).find("walkpaths: []"), std::string::npos);

  auto journal = svc_.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].target, "/api/v1/users/verifylong/PW");
  // The exchange has no service token yet and goes out without an Authorization header; the group
  // list needs one.
  EXPECT_FALSE(journal[0].bearer);
  EXPECT_EQ(journal[1].target, "/listgroups/ann@example.com");
  EXPECT_TRUE(journal[1].bearer);

  std::string text = out.Text();
  EXPECT_NE(text.find("server groups: [{GroupID:7 Name:Docs}]"), std::string::npos) << text;
  // Neither secret may reach the output, although both the request token and the service token
  // passed through GetConf.
  EXPECT_EQ(text.find("PW"), std::string::npos) << text;
  EXPECT_EQ(text.find("svc-token-ann"), std::string::npos) << text;
}

TEST_F(LoginTest, WrongPasswordStoresNothing) {
  testing::CapturedStdout out;
  // The fake answers an unknown password with status 200 and an error in the body, so the failure
  // has to be found in the body.
  auto r = GetConf(fx_.store(), base::Context::Background(), "ann@example.com", "wrong-pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().find("wrong-pw"), std::string::npos) << r.error().Text();
  // There is a file to read because GetConf creates an empty one before it tries the exchange.
  EXPECT_EQ(Read(), Conf{});
  EXPECT_EQ(out.Text().find("wrong-pw"), std::string::npos);
}

TEST_F(LoginTest, NoLoginAndNoArgumentsIsNotLoggedIn) {
  testing::CapturedStdout out;
  auto r = GetConf(fx_.store(), base::Context::Background(), "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->loggedIn);
  EXPECT_NE(out.Text().find("conf - not authenticated: {Email: Groups:[]}"), std::string::npos);
  // With no stored login and no arguments GetConf returns before it makes a request.
  EXPECT_TRUE(svc_.Journal().empty());
  // The missing file was created empty.
  EXPECT_EQ(testing::ReadFile(fx_.store().confFile), "email: \"\"\ntoken: \"\"\ngroups: []\n");
}

TEST_F(LoginTest, GroupsFollowTheService) {
  StoreLogin("svc-token-ann",
             "\n  - {groupid: 3, name: Old, walkpaths: [/a]}\n"
             "  - {groupid: 5, name: Gone, walkpaths: [/g]}\n");
  // Against the stored 3 and 5: 3 is renamed and keeps /a, 5 goes together with /g, 9 comes with
  // an empty list.
  svc_.SetGroups({{3, "New"}, {9, "Pics"}});
  auto r = GetConf(fx_.store(), base::Context::Background(), "", "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Conf want{
      "ann@example.com", "svc-token-ann", {{3, "New", Paths({"/a"})}, {9, "Pics", Paths({})}}};
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(r->conf, want);
}

TEST_F(LoginTest, UnchangedGroupsLeaveTheFileAlone) {
  StoreLogin("svc-token-ann", "\n  - {groupid: 7, name: Docs}\n");
  // The stored text lacks walkpaths, which a rewrite could fill in or lay out differently, so
  // comparing the bytes shows whether the file was written at all.
  const std::string before = testing::ReadFile(fx_.store().confFile);
  auto r = GetConf(fx_.store(), base::Context::Background(), "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testing::ReadFile(fx_.store().confFile), before);
  // A hand-written group without walkpaths goes out with an empty list.
  ASSERT_EQ(r->conf.Groups.size(), 1u);
  EXPECT_EQ(GroupsToJson(r->conf.Groups).dump(), R"([{"GroupID":7,"Name":"Docs","WalkPaths":[]}])");
}

TEST_F(LoginTest, RefusedTokenIsCleared) {
  // 403 as well: the stored address or token is not accepted, so the login
  // must be asked for again rather than fail every later request.
  const std::pair<int, const char*> refusals[] = {{401, "bad status: 401 Unauthorized"},
                                                  {403, "bad status: 403 Forbidden"},
                                                  {500, "bad status: 500 Internal Server Error"}};
  for (const auto& [status, text] : refusals) {
    // Stored anew in each round, since the round before has cleared the token.
    StoreLogin("svc-token-ann", "\n  - {groupid: 7, name: Docs, walkpaths: [/d]}\n");
    svc_.FailGroups(status);
    auto r = GetConf(fx_.store(), base::Context::Background(), "", "");
    ASSERT_FALSE(r.ok());
    // The fake sends "x" as its reason phrase, so the words after the number come from the status
    // code on the client's side. GetConf looks for exactly these words when it decides to clear
    // the token.
    EXPECT_EQ(r.error().Text(), text);
    Conf c = Read();
    // Only the token goes; the address and the groups with their folders stay for the next login.
    EXPECT_EQ(c.Token, "") << status;
    EXPECT_EQ(c.Email, "ann@example.com");
    ASSERT_EQ(c.Groups.size(), 1u);
    EXPECT_EQ(*c.Groups[0].WalkPaths, Paths({"/d"}));
    auto has = LocalConfHasCredentials(fx_.store());
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(*has);
  }
}

TEST_F(LoginTest, OtherFailuresKeepTheToken) {
  StoreLogin();
  // 404 is not among the refusals GetConf looks for, so the error is returned and the login kept.
  svc_.FailGroups(404);
  auto r = GetConf(fx_.store(), base::Context::Background(), "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "bad status: 404 Not Found");
  EXPECT_EQ(Read().Token, "svc-token-ann");
}

TEST_F(LoginTest, NoLockIsHeldAcrossTheGroupRequestAndNoChangeIsLost) {
  StoreLogin("svc-token-ann", "\n  - {groupid: 7, name: Docs, walkpaths: []}\n");
  svc_.SetGroups({{7, "Documents"}});
  // Set before the thread starts, so that its group request is sure to be held.
  svc_.HoldGroups();
  // A placeholder that the thread overwrites; it is read only after join().
  base::Result<ConfResult> r = base::Error::New("not run");
  std::thread t([&] { r = GetConf(fx_.store(), base::Context::Background(), "", ""); });
  while (!svc_.Holding()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The refresh waits for the service; a folder is added meanwhile.
  auto added = AddConfDir(fx_.store(), "Docs", "/new");
  // The folder is added under the old name "Docs", which the file still has while the list is held
  // back.
  ASSERT_TRUE(added.ok()) << added.error().Text();
  svc_.Release();
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Both changes survive: the refresh applies the new name to the file as it is after the request,
  // not to the copy it read before.
  Conf want{"ann@example.com", "svc-token-ann", {{7, "Documents", Paths({"/new"})}}};
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(r->conf, want);
}

TEST(LoginNoInternetTest, RetriesEveryTwoSecondsInALoop) {
  base::ManualClock clock;
  // Names under .invalid never resolve, which gives the "no such host" failure without depending
  // on a network. GetConf moves its context to the Store's clock, so the retry wait runs on the
  // manual one.
  StoreFixture fx("x.invalid", &clock);
  testing::WriteFile(fx.store().confFile, "email: ann@example.com\ntoken: t\ngroups: []\n");
  testing::CapturedStdout out;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<ConfResult> r = base::Error::New("not run");
  std::thread t([&, ctx = ctx] { r = GetConf(fx.store(), ctx, "", ""); });
  const std::string line = "No internet access.  Retrying ...\n";
  auto count = [&] {
    std::string s = out.Text();
    size_t n = 0;
    for (size_t at = s.find(line); at != std::string::npos; at = s.find(line, at + 1)) ++n;
    return n;
  };
  // In round n the thread sleeps with n lines printed. Advancing by 2 seconds sets off the next
  // attempt, and the inner loop waits for its line, so that the next round starts from the new
  // count. After round 3 nothing is awaited, because cancel() ends the loop wherever it stands.
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(count(), round);
    clock.Advance(kNoInternetRetry);
    while (count() == round && round < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  t.join();
  ASSERT_FALSE(r.ok());
  // Cancelling surfaces as the context's own error, not as the failed lookup.
  EXPECT_TRUE(r.error().Is(base::Canceled()));
}

// Like LoginTest, but with a clock that moves only when a test advances it.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : fx_(svc_.Host(), &clock_) {
    svc_.AddUser("ann@example.com", "PW", "svc-token-ann");
    svc_.SetGroups({{7, "Docs"}});
  }
  FakeService svc_;
  base::ManualClock clock_;
  // Last, as it takes the service's address and a pointer to the clock; both outlive the Store.
  StoreFixture fx_;
};

TEST_F(MonitorTest, WaitsForALoginLookingEveryTwoSeconds) {
  base::Result<std::optional<Conf>> r = base::Error::New("not run");
  std::thread t(
      [&] { r = GetConfAndMonitorAuthRequest(fx_.store(), base::Context::Background()); });
  // A pending timer shows that the thread has reached its wait, so the check below cannot run too
  // early.
  ASSERT_TRUE(clock_.WaitForPending(1));
  // Nothing before the first 2 seconds.
  EXPECT_FALSE(std::filesystem::exists(fx_.store().confFile));
  clock_.Advance(kLoginCheckInterval);
  // The first look found no login (and made the file); the next wait began.
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_TRUE(std::filesystem::exists(fx_.store().confFile));
  // Without a stored login a look reads only the file and does not bother the service.
  EXPECT_TRUE(svc_.Journal().empty());
  // Stands for a login stored by someone else. It names no groups; the "Docs" expected below comes
  // from the service.
  testing::WriteFile(fx_.store().confFile, "email: ann@example.com\ntoken: svc-token-ann\n");
  clock_.Advance(kLoginCheckInterval);
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Groups, (std::vector<Group>{{7, "Docs", Paths({})}}));
}

TEST_F(MonitorTest, EndsWithoutAConfigurationWhenTheCallerGoes) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::optional<Conf>> r = base::Error::New("not run");
  std::thread t([&, ctx = ctx] { r = GetConfAndMonitorAuthRequest(fx_.store(), ctx); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  cancel();
  t.join();
  // A caller that leaves during the wait gets an empty optional, not an error.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace mervox::cmd
