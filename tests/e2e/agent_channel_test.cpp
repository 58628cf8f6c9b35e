// The agent's encrypted control channel, spoken by a client that holds the
// tray app's private key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/e2e/agent_process.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::PostOptions;
using testsupport::WSRequest;

// The exact plaintext of the sealed answer to a ping while no login is stored. It is compared as
// text, so field order and the two empty fields count too.
constexpr char kNotice[] = R"({"Type":"auth request","ID":"","Data":""})";

class AgentChannel : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so app() and child() are not used
  // on an agent that failed to start.
  void SetUp() override { ASSERT_TRUE(agent_.ok()) << agent_.error(); }
  testsupport::AgentClient& app() { return agent_.client(); }
  int port() { return agent_.port(); }

  AgentProcess agent_;
};

TEST_F(AgentChannel, RefusesForeignCallersAndTokens) {
  PostOptions from2;
  from2.sourceAddress = "127.0.0.2";
  auto foreign = app().Send(port(), {"ping", "", "[]"}, from2);
  ASSERT_TRUE(foreign.ok()) << foreign.error().Text();
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "");
  EXPECT_TRUE(agent_.WaitOutput("remote access forbidden: 127.0.0.2\n"));

  PostOptions wrong;
  wrong.authorization = "Bearer " + std::string(44, 'A');
  auto bearer = app().Send(port(), {"ping", "", "[]"}, wrong);
  ASSERT_TRUE(bearer.ok());
  EXPECT_EQ(bearer->status, 403);
  EXPECT_EQ(bearer->body, "id error\n");

  PostOptions bare;
  // The bare token, without the "Bearer " prefix, is accepted too.
  bare.authorization = app().Token();
  auto plain = app().Send(port(), {"ping", "", "[]"}, bare);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(agent_.child().Stdout().find(app().Token()), std::string::npos);
}

TEST_F(AgentChannel, BodyThatIsNotAnEnvelope) {
  auto r = app().Post(port(), "{\"KDFNonce\": 5}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "AEADStore unmarshal error\n");
}

TEST_F(AgentChannel, TwentyUndecryptableEnvelopesThenAnError) {
  auto stranger = testsupport::AgentClient::New();
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(stranger->LearnAgentKey(agent_.child().Stdout()).ok());
  // The fixture starts a new agent for this test, so the count begins at zero: envelopes 1 to 20
  // get 200 with an empty body, and the 21st, sent after the loop, gets 400.
  for (int i = 1; i <= 20; ++i) {
    // Sealed to the agent's key, but from another key pair than the token's.
    auto r = app().Post(port(), *stranger->Seal({"ping", "", "[]"}));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << "envelope " << i;
    EXPECT_EQ(r->body, "");
  }
  auto r = app().Post(port(), *stranger->Seal({"ping", "", "[]"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "decrypt error\n");
}

TEST_F(AgentChannel, SealedPingGetsTheLoginNoticeAndAReplayIsRefused) {
  std::string body;  // the envelope the agent accepted
  // The last argument receives the envelope as it was sent, which the replay below needs byte for
  // byte.
  auto first = app().Send(port(), {"ping", "", "[]"}, {}, &body);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->contentType, "application/json");
  auto notice = app().Open(first->body);
  ASSERT_TRUE(notice.ok()) << notice.error().Text();
  EXPECT_EQ(notice->plaintext, kNotice);

  // Post sends the saved text as it is, while Send would seal a fresh envelope that the agent
  // could accept.
  auto replay = app().Post(port(), body);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->status, 400);
  EXPECT_EQ(replay->body, "additional data authentication error\n");
}

TEST_F(AgentChannel, RouterRules) {
  PostOptions slash;
  slash.path = "/request/";
  auto redirect = app().Send(port(), {"ping", "", "[]"}, slash);
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->status, 301);
  PostOptions other;
  other.path = "/other";
  auto missing = app().Send(port(), {"ping", "", "[]"}, other);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST(AgentChannelHeld, PingDisconnectEndsTheHandlersContext) {
  // With a stored login and a folder list that matches every folder (the
  // agent has none yet), the status request is held until its caller leaves.
  AgentProcess agent(AgentOptions{
      .confFiles = {{"conf.yaml", "email: ann@example.com\ntoken: service-token\ngroups: []\n"}}});
  ASSERT_TRUE(agent.ok()) << agent.error();
  PostOptions shortWait;
  // Long enough for the request to arrive and be held, short enough that the caller gives up
  // first. The check for at least 350 ms leaves 50 ms for timer slack and rules out an immediate
  // refusal.
  shortWait.timeout = 400ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = agent.client().Send(
      agent.port(), {"ping", "", R"([{"Path":"/elsewhere","Status":"Up to date"}])"}, shortWait);
  // The streamed text is evaluated only when the check fails, that is when r holds an answer, so
  // reading r-> there is valid.
  EXPECT_FALSE(r.ok()) << "answered: " << r->status << " " << r->body;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_TRUE(agent.WaitOutput("context canceled\n", 30s)) << agent.child().Stdout();

  // The agent goes on serving.
  auto after = agent.client().Send(agent.port(), {"hello", "", ""});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(agent.child().Stdout().find("service-token"), std::string::npos);
}

TEST(AgentChannelOpen, OpenWebAndOpenDirPathRunTheOpener) {
  auto bin = testsupport::TempDir::Make("e2e-opener-");
  ASSERT_TRUE(bin.ok());
  const std::string record = bin->path() + "/opened";
  {
    std::ofstream f(bin->path() + "/xdg-open");
    f << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record << "'\n";
  }
  ::chmod((bin->path() + "/xdg-open").c_str(), 0755);
  AgentProcess agent(AgentOptions{.env = {"PATH=" + bin->path() + ":/usr/bin:/bin",
                                          "TIDEWELL_SERVICE_URL=http://127.0.0.1:9"}});
  ASSERT_TRUE(agent.ok()) << agent.error();
  auto web = agent.client().Send(agent.port(), {"openWeb", "42", ""});
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->status, 200);
  auto dir = agent.client().Send(agent.port(), {"openDirPath", "/srv/My Files", ""});
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->status, 200);
  // The two openers run on their own: either may write its line first.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(record);
    got.assign(std::istreambuf_iterator<char>(f), {});
    // Two newlines mean two finished lines, so a half-written one is not taken. Until the record
    // file exists, the read gives an empty string and the loop goes on.
    if (std::count(got.begin(), got.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  // Sorting removes the dependence on which opener wrote first; '/' sorts before 'h', hence the
  // expected order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"1|/srv/My Files", "1|http://127.0.0.1:9/list/42"}))
      << got;
}

}  // namespace
}  // namespace e2e
