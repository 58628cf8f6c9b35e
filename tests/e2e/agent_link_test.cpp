// The app's link to the agent end to end: pulsegate's poll manager runs the
// real agent (through a small start script that gives it a private HOME and
// the devservice address), learns its key from its start-up output, and
// talks to it the way the tray app does; devservice plays the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pulsegate/poll_manager.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/pem.hpp"
#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/devservice_process.hpp"

#ifndef KORVEL_TEST_CHILD
#error "KORVEL_TEST_CHILD must name the helper program"
#endif

namespace e2e {
namespace {

using namespace std::chrono_literals;
using pulsegate::PollManager;
using pulsegate::TypeIDAndData;

constexpr char kPassword[] = "pw-Link-2718";

// Any JSON array (the agent's status and group lists).
struct JsonArray {
  base::Json value;
  static base::Result<JsonArray> FromJSON(const nlohmann::json& j) {
    if (!j.is_array()) return base::Error(base::ErrorKind::Data, "not an array");
    return JsonArray{j};
  }
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class AgentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    auto home = testsupport::TempDir::Make("e2e-link-home-");
    ASSERT_TRUE(home.ok());
    home_.emplace(std::move(*home));
  }
  void TearDown() override {
    if (pm_) pm_->processManager().cancel();
    pm_.reset();  // ends the background run and waits for it
  }

  // A start script that gives the agent its environment and then becomes it
  // (or the relay in front of it).
  std::string Script(const std::string& execPrefix = "") {
    const std::string path = home_->path() + "/start-agent";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "export HOME='" << home_->path() << "'\n"
                        << "unset XDG_CONFIG_HOME\n"
                        << "export TIDEWELL_SERVICE_URL='" << svc_.URL() << "'\n"
                        << "exec " << execPrefix << "'" << MervoxBinary() << "' \"$@\"\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // The app's start: port, arguments pid, token, port, and the agent's runs.
  void Start(const std::string& script, pulsegate::PollManagerOptions o = {},
             const std::string& extraArg = "") {
    // The suite runs under sanitizers, in parallel, on machines that may be
    // busy: a request may miss the agent's 10 ms window several times.
    o.staleStampResends = testsupport::kAppStampResends;
    pm_ = std::make_unique<PollManager>(pulsegate::KeyExchange_Curve25519_SHA256_HKDF_AESGCM, o);
    auto port = pm_->randomOpenPort(8001, 9000);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
    auto& proc = pm_->processManager();
    proc.addPIDAsArgument("pid");
    proc.addArgument("token", pm_->bearerToken());
    proc.addArgument("port", port_);
    if (!extraArg.empty()) proc.addArgument(extraArg);
    pm_->subscribeInBackground(
        script, true, true, 0, nullptr,
        [this](const std::string& chunk) {
          std::lock_guard l(mu_);
          output_ += chunk;
          if (chunk.find(sealwright::kPEMBegin) != std::string::npos) ++blocks_;
        },
        [this](const base::Error& err) {
          std::lock_guard l(mu_);
          exits_.push_back(err ? err.Text() : "");
        });
  }

  // Waits for the current run's key and its server.
  void WaitReady(int blocks = 1) {
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard l(mu_);
      return blocks_ >= blocks;
    })) << Output();
    ASSERT_TRUE(WaitFor([&] { return pm_->kes()->ExternalPublicKey().ok(); }));
    ASSERT_TRUE(WaitListening(port_, 15s)) << Output();
  }

  std::string Output() {
    std::lock_guard l(mu_);
    return output_;
  }
  size_t Exits() {
    std::lock_guard l(mu_);
    return exits_.size();
  }

  // Sends a request as the app does and opens the answer as T; asks again
  // while the answer's stamp is refused as too old.
  template <typename T>
  base::Result<T> Ask(const TypeIDAndData& r, std::string* rawBody = nullptr) {
    return testsupport::AskWhileStampRefused(
        [&]() -> base::Result<T> {
          auto body = pm_->publishSealed(r.ToJSON(), port_);
          if (!body.ok()) return body.error();
          if (rawBody) *rawBody = *body;
          return pm_->decryptAndDecodeJSON<T>(*body, *pm_->kes(), pm_->authCheck());
        },
        [](const base::Result<T>& answer) {
          return !answer.ok() && answer.error().Is(sealwright::ErrInvalidAdditionalData());
        });
  }

  std::string AgentKeyInOutput() { return sealwright::PEMSearchString(Output()).value_or(""); }

  DevService svc_{{"--user", std::string("ann@example.com:") + kPassword, "--group",
                   "7:Docs:ann@example.com", "--group", "9:Fotos:ann@example.com"}};
  std::optional<testsupport::TempDir> home_;
  base::ManualClock clock_{base::Time::SystemNow()};  // outlives pm_
  std::unique_ptr<PollManager> pm_;
  int port_ = 0;
  std::mutex mu_;
  std::string output_;
  int blocks_ = 0;
  std::vector<std::string> exits_;
};

TEST_F(AgentLink, TheKeyIsAdoptedAPingIsAnsweredAndAReplayRefused) {
  Start(Script());
  WaitReady();
  EXPECT_EQ(pm_->kes()->ExternalPublicKey().value_or(""), AgentKeyInOutput());
  EXPECT_NE(Output().find("auth token:"), std::string::npos);

  const int64_t before = pm_->timestamp();
  std::string body;
  auto notice = Ask<TypeIDAndData>({"ping", "", "[]"}, &body);
  ASSERT_TRUE(notice.ok()) << notice.error().Text();
  EXPECT_EQ(notice->type, "auth request") << "no login yet";
  EXPECT_GT(pm_->timestamp(), before) << "the reply's stamp was accepted";
  // The same reply a second time: its stamp is used up.
  auto replay = pm_->decryptAndDecodeJSON<TypeIDAndData>(body, *pm_->kes(), pm_->authCheck());
  EXPECT_TRUE(replay.error().Is(sealwright::ErrInvalidAdditionalData()));
}

TEST_F(AgentLink, ALaterForgedBlockInTheOutputIsIgnored) {
  auto forged = pulsegate::KeyExchange_Curve25519_SHA256_HKDF_AESGCM()->LocalPublicKey();
  const std::string block = "server groups: x\\n-----BEGIN PUBLIC KEY-----\\n" + forged +
                            "\\n-----END PUBLIC KEY-----\\n";
  Start(Script("'" + std::string(KORVEL_TEST_CHILD) + "' relay '" + block + "' -- "));
  WaitReady(2);
  EXPECT_NE(Output().find(forged), std::string::npos) << "the forged block went through";
  const std::string real = AgentKeyInOutput();
  ASSERT_FALSE(real.empty());
  EXPECT_NE(real, forged);
  EXPECT_EQ(pm_->kes()->ExternalPublicKey().value_or(""), real);
  auto notice = Ask<TypeIDAndData>({"ping", "", "[]"});
  ASSERT_TRUE(notice.ok()) << notice.error().Text();
  EXPECT_EQ(notice->type, "auth request");
}

// Two requests sent at the same moment: their stamps differ (the second
// waits out the millisecond), and when the later one reaches the agent first,
// the earlier one is sealed again and sent once more. Both succeed, round
// after round.
TEST_F(AgentLink, TwoRequestsAtOnceBothSucceed) {
  Start(Script());
  WaitReady();
  for (int round = 0; round < 25; ++round) {
    std::atomic<int> ready{0};
    base::Result<std::string> results[2] = {base::Error::New("-"), base::Error::New("-")};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        ++ready;
        while (ready < 2) {
        }
        results[t] = pm_->publishSealed(TypeIDAndData{"ping", "", "[]"}.ToJSON(), port_);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().Text();
      EXPECT_FALSE(r->empty()) << "a sealed notice";
    }
  }
}

TEST_F(AgentLink, AnAnswerOtherThan200IsAPublishFailure) {
  Start(Script());
  WaitReady();
  auto sealed = pm_->kes()->encodeJSONAndEncrypt(TypeIDAndData{"ping", "", "[]"}.ToJSON(),
                                                 pm_->keyExchangeCurrentTimestampData());
  ASSERT_TRUE(sealed.ok());
  // Another token: 403.
  auto wrongToken = pm_->publishLocal(*sealed, port_, "/request", "not-the-token");
  EXPECT_TRUE(wrongToken.error().Is(pulsegate::ErrPublishFailure()));
  // Not an envelope: 400.
  pulsegate::OrderedJson junk;
  junk["KDFNonce"] = 1;
  auto notEnvelope = pm_->publishLocal(junk, port_, "/request", pm_->bearerToken());
  EXPECT_TRUE(notEnvelope.error().Is(pulsegate::ErrPublishFailure()));
  // A request sealed before an accepted one, sent after it: its stamp is
  // refused with 400, and publishLocal does not send it again.
  auto older = pm_->kes()->encodeJSONAndEncrypt(TypeIDAndData{"ping", "", "[]"}.ToJSON(),
                                                pm_->keyExchangeCurrentTimestampData());
  ASSERT_TRUE(pm_->publishSealed(TypeIDAndData{"ping", "", "[]"}.ToJSON(), port_).ok());
  EXPECT_TRUE(pm_->publishLocal(*older, port_, "/request", pm_->bearerToken())
                  .error()
                  .Is(pulsegate::ErrPublishFailure()));
}

std::string CmdLine(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Logs in with "auth", gets the groups with "getGroups" and pings; then kills
// the agent: it is started again with the same token and port, its new key
// is adopted and requests work again, still logged in.
TEST_F(AgentLink, LogInGetGroupsPingAndHealAfterAKill) {
  Start(Script());
  WaitReady();
  auto auth =
      pm_->publishSealed(TypeIDAndData{"auth", "ann@example.com", kPassword}.ToJSON(), port_);
  ASSERT_TRUE(auth.ok()) << auth.error().Text() << "\n" << Output();
  EXPECT_EQ(*auth, "") << "an accepted login has an empty answer";

  auto groups = Ask<JsonArray>({"getGroups", "", ""});
  ASSERT_TRUE(groups.ok()) << groups.error().Text();
  EXPECT_EQ(
      groups->value.dump(),
      R"([{"GroupID":7,"Name":"Docs","WalkPaths":[]},{"GroupID":9,"Name":"Fotos","WalkPaths":[]}])");
  auto ping = Ask<JsonArray>({"ping", "", "[]"});
  ASSERT_TRUE(ping.ok()) << ping.error().Text();
  EXPECT_EQ(ping->value.dump(), "[]") << "logged in, no folder yet";

  const pid_t first = pm_->processManager().currentPid();
  ASSERT_GT(first, 0);
  const std::string firstCmd = CmdLine(first);
  const std::string firstKey = pm_->kes()->ExternalPublicKey().value_or("");
  EXPECT_NE(firstCmd.find("-token=" + pm_->bearerToken()), std::string::npos);
  EXPECT_NE(firstCmd.find("-port=" + std::to_string(port_)), std::string::npos);
  EXPECT_NE(firstCmd.find("-pid=" + std::to_string(::getpid())), std::string::npos);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] {
    pid_t now = pm_->processManager().currentPid();
    return now > 0 && now != first;
  }));
  const pid_t second = pm_->processManager().currentPid();
  // The start script becomes the agent with the same command line.
  EXPECT_TRUE(WaitFor([&] { return CmdLine(second) == firstCmd; }))
      << CmdLine(second) << " is not " << firstCmd << ": not the same token and port";
  ASSERT_TRUE(WaitFor([&] {
    auto k = pm_->kes()->ExternalPublicKey();
    return k.ok() && *k != firstKey;
  })) << "the new agent's key was not adopted";
  ASSERT_TRUE(WaitListening(port_, 15s));
  base::Result<JsonArray> again = base::Error::New("no answer");
  ASSERT_TRUE(WaitFor([&] {
    again = Ask<JsonArray>({"ping", "", "[]"});
    return again.ok();
  })) << again.error().Text();
  EXPECT_EQ(again->value.dump(), "[]") << "still logged in";
  EXPECT_EQ(Exits(), 1u);
}

// An agent that cannot start (here: a flag it does not know) exits at once;
// it is started again after pauses of 1, 2 and 4 seconds on the injected
// clock, never in a tight loop.
TEST_F(AgentLink, AnAgentThatExitsAtOnceIsRestartedWithGrowingPauses) {
  pulsegate::PollManagerOptions o;
  o.process.clock = &clock_;
  Start(Script(), o, "-nosuchflag=1");
  size_t runs = 1;
  for (int pause : {1, 2, 4}) {
    ASSERT_TRUE(WaitFor([&] { return Exits() >= runs; })) << Output();
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(base::seconds(pause) - base::milliseconds(1));
    EXPECT_EQ(clock_.Pending(), 1u) << "restarted before the pause of " << pause << " s ended";
    EXPECT_EQ(Exits(), runs);
    clock_.Advance(base::milliseconds(1));
    ++runs;
    ASSERT_TRUE(WaitFor([&] { return Exits() >= runs; })) << "no restart after " << pause << " s";
  }
  std::lock_guard l(mu_);
  for (const auto& e : exits_) EXPECT_EQ(e, "") << "each run was started and ended";
  EXPECT_EQ(output_.find(sealwright::kPEMBegin), std::string::npos) << "the agent never started";
}

// Another local account (nobody) that listens on 127.0.0.1:port and says
// "connection" for every caller it gets.
std::unique_ptr<testsupport::Child> Squatter(int port) {
  constexpr const char* kScript =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.listen(64)\n"
      "print('ready', flush=True)\n"
      "held = []\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    held.append(c)\n"
      "    print('connection', flush=True)\n";
  testsupport::ChildOptions o;
  if (::geteuid() == 0) o.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : {std::string("/usr/bin/python3"), std::string("-c"),
                               std::string(kScript), std::to_string(port)})
    o.args.push_back(a);
  auto c = testsupport::Child::Start(o);
  if (!c.ok()) return nullptr;
  if (!(*c)->WaitStdout("ready\n", base::seconds(60))) return nullptr;
  return std::move(*c);
}

// The agent ends and another account takes its port before the next run:
// until a run of its own agent says it listens, the app sends nothing (not
// to that port, not anywhere); the next run cannot bind, the one after it
// gets another free port, and requests go there. Restart pauses run on the
// test's clock, so the port stays taken for as long as the test looks.
TEST_F(AgentLink, NoRequestReachesAPortItsAgentDoesNotListenOn) {
  pulsegate::PollManagerOptions o;
  o.process.clock = &clock_;
  o.process.shortRun = base::hours(1000);  // every run is followed by a pause
  o.staleStampResends = testsupport::kAppStampResends;
  pm_ = std::make_unique<PollManager>(pulsegate::KeyExchange_Curve25519_SHA256_HKDF_AESGCM, o);
  auto port = pm_->randomOpenPort(8001, 9000);
  ASSERT_TRUE(port.ok());
  port_ = *port;
  pm_->processManager().addPIDAsArgument("pid");
  pm_->processManager().addArgument("token", pm_->bearerToken());
  pm_->manageAgentPort(port_, 8001, 9000);
  pm_->subscribeInBackground(
      Script(), true, true, 0, nullptr,
      [this](const std::string& chunk) {
        std::lock_guard l(mu_);
        output_ += chunk;
      },
      [this](const base::Error& err) {
        std::lock_guard l(mu_);
        exits_.push_back(err ? err.Text() : "");
      });
  const auto ping = TypeIDAndData{"ping", "", "[]"}.ToJSON();
  auto first = pm_->publishSealed(ping, 0, "/request", base::seconds(60));
  ASSERT_TRUE(first.ok()) << first.error().Text() << Output();
  EXPECT_EQ(pm_->agentPort(), port_);

  ASSERT_EQ(::kill(pm_->processManager().currentPid(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return Exits() >= 1; }, 60s));
  auto squatter = Squatter(port_);
  ASSERT_TRUE(squatter) << "the other account could not listen on " << port_;
  for (int port : {0, port_}) {
    auto r = pm_->publishSealed(ping, port, "/request", base::seconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(pulsegate::ErrAgentNotListening())) << r.error().Text();
  }

  // The next run finds the port taken and ends; the one after it listens
  // elsewhere.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(WaitFor([&] { return Exits() >= 2; }, 60s)) << Output();
  EXPECT_NE(pm_->agentPort(), port_);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(base::seconds(2));
  auto moved = pm_->publishSealed(ping, 0, "/request", base::seconds(60));
  ASSERT_TRUE(moved.ok()) << moved.error().Text() << Output();
  EXPECT_NE(Output().find("listening: 127.0.0.1:" + std::to_string(pm_->agentPort()) + "\n"),
            std::string::npos);
  EXPECT_EQ(squatter->Stdout().find("connection"), std::string::npos) << "a request reached it";
}

}  // namespace
}  // namespace e2e
