// Login, group refresh and a missing network, end to end: the agent as a
// child process against devservice on an ephemeral port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "mervox/cmd/login.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/network/http_client.hpp"
#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace e2e {
namespace {

using testsupport::WSRequest;

constexpr char kNotice[] = R"({"Type":"auth request","ID":"","Data":""})";
// Long and odd enough that finding it in any output means it leaked.
constexpr char kPassword[] = "pw-Quartz-4711-secret";

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << "devservice did not start";
    AgentOptions o;
    o.env = {"TIDEWELL_SERVICE_URL=" + svc_.URL()};
    o.confFiles = {{"mervox.log", ""}};  // the output log copy is on
    agent_.emplace(o);
    ASSERT_TRUE(agent_->ok()) << agent_->error();
  }
  // A failed test shows what the agent said, which names why it ended.
  void TearDown() override {
    if (::testing::Test::HasFailure() && agent_) {
      const std::string out = agent_->child().Stdout();
      std::cerr << "---- agent output (last part) ----\n"
                << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
    }
  }
  testsupport::AgentClient& app() { return agent_->client(); }
  std::string ConfFile() { return agent_->confDir() + "/conf.yaml"; }

  // Sends a request and opens a sealed reply; "" for an empty one.
  std::pair<long, std::string> Send(const WSRequest& r) {
    auto answer = app().Ask(agent_->port(), r);
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
    if (!answer.ok()) return {0, ""};
    return {answer->status, answer->text};
  }
  void LogIn() {
    auto [status, body] = Send({"auth", "ann@example.com", kPassword});
    ASSERT_EQ(status, 200) << body;
    ASSERT_EQ(body, "");
  }
  // Starts the agent again with a login stored before its start, and waits
  // until its start-up has fetched the groups with that login and stored
  // them. That is start-up's last look at conf.yaml and at the service:
  // a fault arranged before it (a refused group list, a conf.yaml that is no
  // file) would end start-up, and with it the agent (exit status 2), instead
  // of failing the request the test sends. Only start-up writes conf.yaml
  // meanwhile, so its groups there show that it is done.
  void StartLoggedIn() {
    auto token = mervox::download::AuthToken(base::Context::Background(),
                                             svc_.URL() + "/api/v1/users/verifylong", kPassword);
    ASSERT_TRUE(token.ok()) << token.error().Text();
    agent_.reset();
    AgentOptions o;
    o.env = {"TIDEWELL_SERVICE_URL=" + svc_.URL()};
    o.confFiles = {{"mervox.log", ""},
                   {"conf.yaml", "email: \"ann@example.com\"\ntoken: \"" + *token +
                                     "\"\ngroups: []\n"}};
    agent_.emplace(o);
    ASSERT_TRUE(agent_->ok()) << agent_->error();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(ConfFile()).find("groupid: 7") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "start-up stored no groups";
      ASSERT_TRUE(agent_->child().Running()) << "the agent ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  DevService svc_{
      {"--user", std::string("ann@example.com:") + kPassword, "--group", "7:Docs:ann@example.com"}};
  std::optional<AgentProcess> agent_;
};

TEST_F(Login, AuthStoresTheTokenAndTheGroupsAndLeaksNoSecret) {
  LogIn();
  struct stat st;
  ASSERT_EQ(::stat(ConfFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string conf = ReadFile(ConfFile());
  EXPECT_NE(conf.find("email: \"ann@example.com\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("groupid: 7"), std::string::npos) << conf;
  EXPECT_NE(conf.find("name: \"Docs\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("walkpaths: []"), std::string::npos) << conf;
  size_t at = conf.find("token: \"");
  ASSERT_NE(at, std::string::npos);
  std::string token = conf.substr(at + 8, conf.find('"', at + 8) - at - 8);
  ASSERT_FALSE(token.empty());

  // The service saw the exchange without a bearer, then the group list with one.
  bool exchange = false, list = false;
  for (const auto& e : svc_.Journal()) {
    std::string path = e.value("Path", "");
    if (path.starts_with("/api/v1/users/verifylong/")) {
      exchange = true;
      EXPECT_FALSE(e.value("Bearer", true));
    }
    if (path == "/listgroups/ann@example.com") {
      list = true;
      EXPECT_TRUE(e.value("Bearer", false));
      EXPECT_TRUE(exchange) << "the group list came before the exchange";
    }
  }
  EXPECT_TRUE(exchange);
  EXPECT_TRUE(list);

  // With a login and no folder, "ping" refreshes the groups and answers [].
  auto [status, body] = Send({"ping", "", "[]"});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "[]");

  std::string out = agent_->child().Stdout() + agent_->child().Stderr();
  std::string log = ReadFile(agent_->confDir() + "/mervox.log");
  EXPECT_NE(log.find("server groups:"), std::string::npos) << "the log copy is not on";
  for (const std::string& secret : {std::string(kPassword), token}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "in the output: " << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << "in mervox.log: " << secret;
  }
}

TEST_F(Login, GetGroupsFollowsTheService) {
  LogIn();
  auto t0 = std::chrono::steady_clock::now();
  auto [status, body] = Send({"getGroups", "", ""});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"([{"GroupID":7,"Name":"Docs","WalkPaths":[]}])");

  // Rename 7, drop nothing else there, add 8 and 9; then drop 8 again.
  ASSERT_TRUE(svc_.Control("groups",
                           R"({"email":"ann@example.com","groups":[)"
                           R"({"GroupID":9,"Name":"Pics"},{"GroupID":7,"Name":"Documents"}]})"));
  auto [s2, b2] = Send({"getGroups", "", ""});
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(b2, R"([{"GroupID":7,"Name":"Documents","WalkPaths":[]},)"
                R"({"GroupID":9,"Name":"Pics","WalkPaths":[]}])");
  std::string conf = ReadFile(ConfFile());
  EXPECT_NE(conf.find("name: \"Documents\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("groupid: 9"), std::string::npos) << conf;

  ASSERT_TRUE(svc_.Control(
      "groups", R"({"email":"ann@example.com","groups":[{"GroupID":9,"Name":"Pics"}]})"));
  auto [s3, b3] = Send({"ping", "", "[]"});  // the refresh through the status request
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(b3, "[]");
  conf = ReadFile(ConfFile());
  EXPECT_EQ(conf.find("groupid: 7"), std::string::npos) << conf;
  EXPECT_NE(conf.find("groupid: 9"), std::string::npos) << conf;
}

TEST_F(Login, RefusedTokenIsClearedAndAWrongPasswordStoresNone) {
  StartLoggedIn();
  ASSERT_TRUE(svc_.Control("fail", R"({"route":"listGroupsBaseURL","status":401,"count":1})"));
  auto [s1, b1] = Send({"ping", "", "[]"});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(b1, "bad status: 401 Unauthorized\n");
  EXPECT_NE(ReadFile(ConfFile()).find("token: \"\""), std::string::npos) << ReadFile(ConfFile());
  auto [s2, b2] = Send({"ping", "", "[]"});
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(b2, kNotice);

  auto [s3, b3] = Send({"auth", "ann@example.com", "not-the-password"});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(b3.find("not-the-password"), std::string::npos) << b3;
  EXPECT_NE(ReadFile(ConfFile()).find("token: \"\""), std::string::npos);
  auto [s4, b4] = Send({"ping", "", "[]"});
  EXPECT_EQ(b4, kNotice);
}

// A mistyped address with the right password: the exchange gives a token, the
// group list refuses the address with 403. The stored login is unusable, so it
// is cleared and the app is asked for a login again, instead of every later
// request failing with the 403.
TEST_F(Login, AnAddressTheServiceRefusesIsNotKept) {
  auto [s1, b1] = Send({"auth", "anne@example.com", kPassword});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(b1, "bad status: 403 Forbidden\n");
  EXPECT_NE(ReadFile(ConfFile()).find("token: \"\""), std::string::npos) << ReadFile(ConfFile());
  for (int i = 0; i < 2; ++i) {
    auto [s, b] = Send({"ping", "", "[]"});
    EXPECT_EQ(s, 200);
    EXPECT_EQ(b, kNotice);
  }
  LogIn();  // the right address now logs in
  auto [s2, b2] = Send({"ping", "", "[]"});
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(b2, "[]");
}

// A name from the service that holds a key block must not plant a second one
// in the agent's output: the app takes the agent's key from that output.
TEST_F(Login, AGroupNameCannotForgeAKeyBlock) {
  LogIn();
  const std::string forged =
      "Docs\n-----BEGIN PUBLIC KEY-----\nq83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n"
      "-----END PUBLIC KEY-----\n";
  base::Json groups = {{"email", "ann@example.com"},
                       {"groups", base::Json::array({{{"GroupID", 7}, {"Name", forged}}})}};
  ASSERT_TRUE(svc_.Control("groups", groups.dump()));
  auto [s1, b1] = Send({"getGroups", "", ""});
  EXPECT_EQ(s1, 200);
  base::Json want =
      base::Json::array({{{"GroupID", 7}, {"Name", forged}, {"WalkPaths", base::Json::array()}}});
  EXPECT_EQ(b1, want.dump());  // the name itself arrives whole
  auto [s2, b2] = Send({"ping", "", "[]"});
  EXPECT_EQ(s2, 200) << b2 << agent_->child().Stdout();
  ASSERT_TRUE(agent_->WaitOutput("server groups:"));

  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string out = agent_->child().Stdout();
  const std::string log = ReadFile(agent_->confDir() + "/mervox.log");
  EXPECT_NE(out.find("Name:Docs\\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "-----BEGIN PUBLIC KEY-----"), 1u) << out;
  EXPECT_EQ(count(out, "-----END PUBLIC KEY-----\n"), 1u) << out;
  EXPECT_EQ(count(out, "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n"), 0u) << out;
  EXPECT_LE(count(log, "-----BEGIN PUBLIC KEY-----"), 1u) << log;
  // Every line of the output is one line: none begins with the name's parts.
  EXPECT_EQ(out.find("\n-----END PUBLIC KEY-----\n}"), std::string::npos) << out;
}

// A group list longer than conf.yaml can hold (6 MB of names): the
// groups that do not fit are left out with a line, and the file stays
// readable, so every later request is answered.
TEST_F(Login, AGroupListTooLongForTheFileIsCutAndTheFileStaysReadable) {
  base::Json groups = base::Json::array({{{"GroupID", 7}, {"Name", "Docs"}}});
  // Few groups with long names: the file's limit is in bytes, and a short
  // test (fewer entries for the sanitizers to watch) reaches it just as well.
  for (int i = 0; i < 60; ++i)
    groups.push_back({{"GroupID", 1000 + i}, {"Name", fmt::format("{:0>100000}", i)}});
  const std::string list = base::Json{{"email", "ann@example.com"}, {"groups", groups}}.dump();
  ASSERT_GT(list.size(), 6000000u);
  ASSERT_TRUE(svc_.Control("groups", list));
  StartLoggedIn();
  ASSERT_TRUE(agent_->WaitOutput("server groups: left out")) << agent_->child().Stdout().size();
  // Each request reads the list anew: a few megabytes for the sanitizers.
  testsupport::PostOptions slow;
  slow.timeout = base::seconds(120);
  auto ping = app().Ask(agent_->port(), {"ping", "", "[]"}, slow);
  ASSERT_TRUE(ping.ok()) << ping.error().Text();
  EXPECT_EQ(ping->status, 200) << ping->text.substr(0, 300);
  const std::string conf = ReadFile(ConfFile());
  EXPECT_LE(conf.size(), mervox::cmd::kMaxConfSize);
  EXPECT_GT(conf.size(), mervox::cmd::kMaxConfSize / 2);
  EXPECT_NE(conf.find("groupid: 7\n"), std::string::npos);
  EXPECT_NE(conf.find("groupid: 1000\n"), std::string::npos);  // the first ones are kept
  EXPECT_EQ(conf.find("groupid: 1059\n"), std::string::npos);
  auto groupsReply = app().Ask(agent_->port(), {"getGroups", "", ""}, slow);
  ASSERT_TRUE(groupsReply.ok()) << groupsReply.error().Text();
  EXPECT_EQ(groupsReply->status, 200);
  EXPECT_TRUE(groupsReply->text.starts_with(R"([{"GroupID":7,"Name":"Docs","WalkPaths":[]},)"))
      << groupsReply->text.substr(0, 100);
}

// A conf.yaml that would block its reader, or one far too large, is refused
// at once with a clear error, request after request, and left as it is.
TEST_F(Login, AConfThatIsNoSmallRegularFileIsRefusedAndKept) {
  StartLoggedIn();
  const std::string conf = ConfFile();
  ASSERT_EQ(::unlink(conf.c_str()), 0);
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  for (int i = 0; i < 2; ++i) {
    auto [status, body] = Send({"ping", "", "[]"});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, "read " + conf + ": not a regular file (named pipe)\n");
  }
  struct stat st;
  ASSERT_EQ(::lstat(conf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(::unlink(conf.c_str()), 0);
  const std::string big = "email: \"ann@example.com\"\n#" + std::string(5 << 20, 'x') + "\n";
  { std::ofstream(conf) << big; }
  auto [status, body] = Send({"ping", "", "[]"});
  EXPECT_EQ(status, 400);
  EXPECT_NE(body.find("read " + conf + ": file too large ("), std::string::npos) << body;
  EXPECT_EQ(ReadFile(conf), big);
}

TEST(LoginNoInternet, RetriesAndKeepsServing) {
  AgentOptions o;
  o.env = {"TIDEWELL_SERVICE_URL=http://x.invalid"};
  o.confFiles = {{"conf.yaml", "email: ann@example.com\ntoken: stored-token\ngroups: []\n"}};
  const auto started = std::chrono::steady_clock::now();
  AgentProcess agent(o);
  ASSERT_TRUE(agent.ok()) << agent.error();
  // A status request with no folder refreshes the groups and is held by the
  // retry, here until the agent is ended below.
  const auto asked = std::chrono::steady_clock::now();
  std::thread held([&] {
    testsupport::PostOptions po;
    po.timeout = base::seconds(300);
    (void)agent.client().Send(agent.port(), {"ping", "", "[]"}, po);
  });
  const std::string line = "No internet access.  Retrying ...\n";
  auto count = [&] {
    std::string s = agent.child().Stdout();
    size_t n = 0;
    for (size_t at = s.find(line); at != std::string::npos; at = s.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(agent.WaitOutput(line, base::seconds(60)));
  // The agent keeps serving meanwhile.
  auto other = agent.client().Send(agent.port(), {"hello", "", ""});
  EXPECT_TRUE(other.ok() && other->status == 200)
      << (other.ok() ? std::to_string(other->status) : other.error().Text());
  // Two loops retry side by side, each printing the same line: the held
  // request's, from when it was asked, and the start-up's, which asks for the
  // groups once its first login check pause has passed. Three lines mean one
  // of them has tried again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t tries = count();
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GE(tries, 3u);
  // Each try after a loop's first waits the retry pause: however slow the
  // machine, there are never more tries than the pauses that fit in each
  // loop's time so far.
  auto fit = [](std::chrono::steady_clock::duration d) -> size_t {
    if (d < std::chrono::steady_clock::duration::zero()) return 0;
    return 1 + static_cast<size_t>(d / mervox::cmd::kNoInternetRetry);
  };
  const size_t most = fit(now - asked) + fit(now - started - mervox::cmd::kLoginCheckInterval);
  EXPECT_LE(tries, most) << tries << " tries, "
                         << std::chrono::duration_cast<base::milliseconds>(now - asked).count()
                         << " ms after the request, "
                         << std::chrono::duration_cast<base::milliseconds>(now - started).count()
                         << " ms after the start";
  EXPECT_TRUE(agent.child().Running());
  agent.child().Signal(SIGKILL);  // ends the held request
  held.join();
}

}  // namespace
}  // namespace e2e
