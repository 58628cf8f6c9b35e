/*
 * Drives the agent's request handling as its app would: address and token checks, decryption, the
 * stamp rule and the answer to each request type. The fixture pairs a Store with a client that
 * knows the Store's public key, both on one manual clock, so stamps and reply times are exact. In
 * a typical test Seal makes the envelope, Post hands it to Route, and Open decrypts the reply;
 * Send joins the first two. Printed lines are checked as well as replies, and the captured text
 * keeps growing through a test.
 */
#include "mervox/cmd/request.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/select.hpp"
#include "mervox/cmd/test_support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client.hpp"

namespace mervox::cmd {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;
using testsupport::AgentClient;

// One agent Store on a manual clock and the app's side of the channel. The
// handler is called directly with the request as the server would hand it.
class Channel : public ::testing::Test {
 protected:
  // A test that needs other handlers or another token calls Make again, which replaces the
  // directory, the client and the Store together. The clock and the captured output carry on.
  void SetUp() override { Make(DefaultHandlers()); }

  // The token goes into both the key exchange and the Store's bearer check. By default it is the
  // client's own; with an override, app_ keeps its own token and the two sides no longer agree.
  void Make(Handlers handlers, std::optional<std::string> token = std::nullopt) {
    auto d = testsupport::TempDir::Make("request_test-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    auto app = AgentClient::New();
    ASSERT_TRUE(app.ok());
    app_.emplace(std::move(*app));
    const std::string t = token ? *token : app_->Token();
    auto kx = keyexchange::New_Curve25519_SHA256_HKDF_AESGCM(t);
    ASSERT_TRUE(kx.ok()) << kx.error().Text();
    // The public key has to be read here, because kx is moved into the Store at the end of this
    // method.
    ASSERT_TRUE(app_->SetAgentPublicKey(kx->PublicKeyBase64()).ok());
    Store::Settings s;
    s.confDir = dir_->path();
    s.localHost = "127.0.0.1:1";
    s.localAuthToken = t;
    s.routes = routes::NewV1("files.example", true, "/wswithtoken");
    s.handlers = std::move(handlers);
    s.clock = &clock_;
    store_ = std::make_unique<Store>(std::move(s), std::move(*kx));
  }

  // Writes the login straight into the current Store's configuration file. It must follow Make,
  // since a new Store gets a new directory that has no login.
  void StoreLogin() {
    testing::WriteFile(store_->confFile,
                       "email: ann@example.com\ntoken: service-token\ngroups: []\n");
  }

  // A request sealed with the next millisecond of the agent's clock.
  std::string Seal(const testsupport::WSRequest& r) {
    // Accepted stamps must rise strictly, so the clock moves before sealing: the first envelope of
    // a test is stamped 1700000000001, the second 1700000000002. The clock then stands still, so
    // the stamp has age 0 when the request arrives.
    clock_.Advance(1ms);
    auto body = app_->Seal(r, clock_.Now().UnixMilli());
    EXPECT_TRUE(body.ok());
    return *body;
  }

  // The defaults describe an accepted caller: the local address and the client's own token. A
  // refusal test changes one of them, so the status it sees comes from that check alone.
  HttpResponse Post(std::string body, std::optional<std::string> auth = std::nullopt,
                    std::string remote = "127.0.0.1:40000",
                    base::Context ctx = base::Context::Background()) {
    HttpRequest r;
    r.remoteAddr = std::move(remote);
    r.method = "POST";
    r.target = "/request";
    // No value means the correct header, while an empty string is sent as an empty header. The two
    // must stay distinct for the tests of a missing token.
    r.authorization = auth ? *auth : "Bearer " + app_->Token();
    r.body = std::move(body);
    r.ctx = ctx;
    // The server passes the handler's reply through Finished before writing it, and so does this
    // helper, so header checks see what a caller would get.
    return Finished(Route(*store_, r));
  }

  // Seals afresh on each call, so sending the same request twice is not a replay. To test a
  // replay, keep the string from Seal and Post it twice.
  HttpResponse Send(const testsupport::WSRequest& r,
                    base::Context ctx = base::Context::Background()) {
    return Post(Seal(r), std::nullopt, "127.0.0.1:40000", ctx);
  }

  // The plaintext of a sealed reply.
  std::string Open(const HttpResponse& resp) {
    // EXPECT is used because ASSERT can return only from a void function. A reply that does not
    // open is reported and read as empty text, so the test goes on.
    EXPECT_EQ(resp.status, 200);
    auto o = app_->Open(resp.body);
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().Text()) << " body: " << resp.body;
    return o.ok() ? o->plaintext : "";
  }

  static std::string ContentType(const HttpResponse& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Type") return v;
    return "";
  }

  // Puts a folder into the Store's map directly, without the addWatchDir request. An entry with
  // the same path is replaced.
  void AddFolder(const std::string& path, const std::string& status, int64_t group = 7) {
    auto wd = std::make_shared<WatchDir>();
    wd->path = path;
    wd->name = "Docs";
    wd->groupID = group;
    wd->status = status;
    // The folder's fields are set before it is shared, so the map's lock is enough here.
    std::lock_guard lk(store_->mu);
    store_->m[path] = wd;
  }
  void SetStatus(const std::string& path, const std::string& status) {
    // The map's lock is released before the folder's lock is taken, so this helper never holds
    // both. The shared pointer keeps the folder alive in between. Nothing is sent on updateCh; a
    // test with a held ping does that itself.
    std::shared_ptr<WatchDir> wd;
    {
      std::lock_guard lk(store_->mu);
      wd = store_->m.at(path);
    }
    std::lock_guard lk(wd->mu);
    wd->status = status;
  }

  // The reply to a ping or auth request without a valid login. It is compared as exact text, so
  // key order and spacing count.
  static constexpr char kNotice[] = R"({"Type":"auth request","ID":"","Data":""})";

  // Members are destroyed in reverse order, so the Store goes before the clock it was given a
  // pointer to and before its directory.
  base::ManualClock clock_{base::Time::FromUnixMilli(1700000000000)};
  std::optional<testsupport::TempDir> dir_;
  std::optional<AgentClient> app_;
  std::unique_ptr<Store> store_;
  // Capture starts when the fixture is built, before SetUp. A test that cares about new lines
  // notes the size first and searches from there.
  CapturedStdout out_;
};

TEST_F(Channel, CallerAddress) {
  struct Case {
    const char* remote;
    int status;
    const char* line;
  } cases[] = {
      {"127.0.0.2:5555", 403, "remote access forbidden: 127.0.0.2\n"},
      {"[::1]:5555", 403, "remote access forbidden: ::1\n"},
      {"10.0.0.1:80", 403, "remote access forbidden: 10.0.0.1\n"},
      {"127.0.0.1", 500, ""},
      {"", 500, ""},
  };
  for (const auto& c : cases) {
    clock_.Advance(RefusalLines::kInterval);  // each case's line is the first of its interval
    auto r = Post(Seal({"ping", "", "[]"}), std::nullopt, c.remote);
    EXPECT_EQ(r.status, c.status) << c.remote;
    EXPECT_EQ(r.body, "") << c.remote;
    // An empty line in the table means the output is not checked, not that nothing was printed.
    if (*c.line) {
      EXPECT_NE(out_.Text().find(c.line), std::string::npos) << c.remote;
    }
  }
}

TEST_F(Channel, BearerToken) {
  // The prefix is optional but exact: one capital B and one space. The token must match in full,
  // so one character less at the front or one more at the end is refused.
  const std::string t = app_->Token();
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {"Bearer " + t, 200}, {t, 200},  {"bearer " + t, 403}, {"Bearer  " + t, 403},
      {"Bearer x", 403},    {"", 403}, {t.substr(1), 403},   {t + "=", 403},
  };
  for (const auto& c : cases) {
    auto r = Post(Seal({"ping", "", "[]"}), c.auth);
    EXPECT_EQ(r.status, c.status) << c.auth;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "id error\n");
    }
  }
  // Some refused headers above, such as the one with the lower-case prefix, hold the whole token,
  // so printing a refused header would show up here.
  EXPECT_EQ(out_.Text().find(t), std::string::npos) << "the token was printed";
}

// What Screen refuses on the head alone, and what it lets through to the
// body; the router gives the same replies.
TEST_F(Channel, ScreenRefusesOnTheHeadAlone) {
  struct Case {
    const char* target;
    std::string auth;
    const char* remote;
    int status;  // 0: let through
  } cases[] = {
      {"/request", "Bearer " + app_->Token(), "127.0.0.1:1", 0},
      {"/request?x=1", app_->Token(), "127.0.0.1:1", 0},
      {"/request", "Bearer nope", "127.0.0.1:1", 403},
      {"/request", "", "127.0.0.1:1", 403},
      {"/request", "Bearer " + app_->Token(), "127.0.0.2:1", 403},
      {"/request", "Bearer " + app_->Token(), "127.0.0.1", 500},
      {"/request/?q=abc", "Bearer " + app_->Token(), "127.0.0.1:1", 301},
      {"/other?q=abc", "Bearer " + app_->Token(), "127.0.0.1:1", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest r;
    // The first two cases pass with GET, so the method plays no part in what Screen lets through.
    r.method = "GET";
    r.target = c.target;
    r.authorization = c.auth;
    r.remoteAddr = c.remote;
    auto refused = Screen(*store_, r);
    // No value means the server goes on to read the body.
    if (c.status == 0) {
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, c.status);
    // The refused targets carry abc in their query, so finding it in the body or a header would
    // mean the reply echoes the caller's text.
    EXPECT_EQ(refused->body.find("abc"), std::string::npos);
    for (const auto& [k, v] : refused->headers) EXPECT_EQ(v.find("abc"), std::string::npos) << k;
    EXPECT_LT(refused->body.size(), 100u);
    // The server may run with or without a screen, so the caller must get the same status
    // whichever of the two refuses.
    EXPECT_EQ(Route(*store_, r).status, c.status);
  }
}

// Refused callers cost one line per interval and label, not one per request;
// the next line tells how many were not shown.
TEST_F(Channel, RefusalLinesComeAtABoundedRateWithTheirCount) {
  // Opens a new interval, so that the first refusal below is sure to print its line.
  clock_.Advance(RefusalLines::kInterval);
  const size_t start = out_.Text().size();
  // Seal moves the clock 1 ms per request, so these 500 refusals spread over about half a second.
  // The exact comparison below holds only while the interval is longer than that.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(Post(Seal({"ping", "", "[]"}), "Bearer x").status, 403);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(Post(Seal({"ping", "", "[]"}), std::nullopt, "127.0.0.9:1").status, 403);
  std::string out = out_.Text().substr(start);
  // The whole new output is compared: one line for 500 bad tokens and one for 7 remote callers,
  // because each label has its own interval.
  EXPECT_EQ(out,
            "authorization failed: the bearer token does not match\n"
            "remote access forbidden: 127.0.0.9\n");
  // The first of the 500 refusals was printed and 499 were held back, which is the count the next
  // line must carry.
  clock_.Advance(RefusalLines::kInterval);
  EXPECT_EQ(Post(Seal({"ping", "", "[]"}), "Bearer x").status, 403);
  out = out_.Text().substr(start);
  EXPECT_NE(out.find("authorization failed: the bearer token does not match (499 more since the "
                     "last such line)\n"),
            std::string::npos)
      << out;
}

TEST_F(Channel, EmptyTokenRefusesEveryRequest) {
  // Only the agent gets the empty token, so the two requests stop at different steps: the client's
  // own token at the comparison with 403, the empty header later with 400, when the envelope is to
  // be opened without the caller's key.
  Make(DefaultHandlers(), "");
  auto withBearer = Post(Seal({"ping", "", "[]"}), "Bearer " + app_->Token());
  EXPECT_EQ(withBearer.status, 403);
  EXPECT_EQ(withBearer.body, "id error\n");
  auto without = Post(Seal({"ping", "", "[]"}), "");
  EXPECT_EQ(without.status, 400);
  EXPECT_EQ(without.body, "external public key not set\n");
}

TEST_F(Channel, BodiesThatAreNotEnvelopes) {
  // Empty text, plain text, an array and an object with a malformed field share one reply. They
  // fail before a stamp is read, so the clock need not move.
  for (const char* body : {"", "hello", "[1]", R"({"KDFNonce":"%%%"})"}) {
    auto r = Post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "AEADStore unmarshal error\n") << body;
    EXPECT_EQ(ContentType(r), "text/plain; charset=utf-8");
  }
  // Builds what the server hands over when a body passes its limit: no body, but an error in its
  // place. Address and token are valid, because the error is reported after those checks.
  HttpRequest broken;
  broken.remoteAddr = "127.0.0.1:1";
  broken.target = "/request";
  broken.authorization = app_->Token();
  broken.bodyError = base::Error::New("http: request body too large");
  auto r = Route(*store_, broken);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "http: request body too large\n");
}

TEST_F(Channel, DecryptFailureLadder) {
  // The stranger knows the agent's public key but has its own key pair. Its envelopes are well
  // formed and arrive with the right bearer token, so the failure comes from decryption.
  auto stranger = AgentClient::New();
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(stranger->SetAgentPublicKey(store_->keyexchangeStore.PublicKeyBase64()).ok());
  auto foreign = [&] {
    clock_.Advance(1ms);
    return Post(*stranger->Seal({"ping", "", "[]"}, clock_.Now().UnixMilli()));
  };
  // Twenty failures in a row get an empty 200 and the next gets 400, which also resets the count.
  // The second round proves the reset: without it, its first envelope would not get 200.
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i <= 20; ++i) {
      auto r = foreign();
      ASSERT_EQ(r.status, 200) << "round " << round << " envelope " << i;
      EXPECT_EQ(r.body, "");
    }
    auto r = foreign();
    EXPECT_EQ(r.status, 400) << "round " << round;
    EXPECT_EQ(r.body, "decrypt error\n");
  }
  EXPECT_NE(
      out_.Text().find(
          "reset - UnmarshalJSONAndDecryptFromJSONWithADCheck has failed 20 times in a row\n"),
      std::string::npos);

  // A request that opens starts the count again.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(foreign().status, 200);
  Open(Send({"ping", "", "[]"}));
  // Without the restart, the 15 failures above would count too, and the sixth envelope here would
  // already get 400.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(foreign().status, 200) << i;
  EXPECT_EQ(foreign().status, 400);
}

TEST_F(Channel, StampRule) {
  // A stamp 10 ms old is accepted, 11 ms is not; a replay and a stamp ahead
  // of the agent's clock are refused; a stamp that is not a number is an error.
  auto at = [&](int64_t stamp) { return Post(*app_->Seal({"ping", "", "[]"}, stamp)); };
  clock_.Advance(100ms);
  // The helper takes a ready stamp and leaves the clock alone, so the ages below are exact and the
  // order of the calls matters.
  const int64_t now = clock_.Now().UnixMilli();
  EXPECT_EQ(at(now - 11).status, 400);
  EXPECT_EQ(Open(at(now - 10)), kNotice);
  // A refused stamp is not remembered as the last one. If now + 1 were, the next request, stamped
  // now, would be refused as older.
  EXPECT_EQ(at(now + 1).body, "additional data authentication error\n");
  EXPECT_EQ(Open(at(now)), kNotice);
  EXPECT_EQ(at(now).body, "additional data authentication error\n");  // replay
  EXPECT_EQ(at(now - 1).status, 400);                                 // older than the last

  // Seal moves the clock on, so this stamp is newer than the last accepted one. The second Post
  // comes at the same millisecond, so it is refused for repeating the stamp, not for its age.
  std::string replayed = Seal({"ping", "", "[]"});
  EXPECT_EQ(Post(replayed).status, 200);
  auto again = Post(replayed);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "additional data authentication error\n");
  EXPECT_NE(out_.Text().find("auth timestamp failure\n"), std::string::npos);

  // Seals with the client's real keys but passes the stamp as free text. Decryption succeeds, and
  // the request fails when the stamp is parsed.
  auto text = Post(*app_->store().EncryptToJSON(R"({"Type":"ping","ID":"","Data":"[]"})", "12a"));
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, "strconv.ParseInt: parsing \"12a\": invalid syntax\n");
}

TEST_F(Channel, PlaintextThatIsNotARequest) {
  clock_.Advance(1ms);
  // SealText takes raw text, so a request of the wrong shape can be sealed properly. The caller
  // gets an empty 200, and the reason appears only in the output.
  auto body = app_->SealText(R"({"Type":7})", clock_.Now().UnixMilli());
  auto r = Post(*body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(out_.Text().find("unmarshal error: unmarshal error\n"), std::string::npos);
}

// A plaintext is read before its stamp is checked, so a replayed envelope
// reaches the reader too: nesting far past any real request is refused as an
// unreadable request, and nothing walks it recursively.
TEST_F(Channel, DeeplyNestedPlaintextIsRefused) {
  // Each deep value is 200000 levels, far too many for a reader that uses one stack frame per
  // level. The 60 levels of the other value must still be accepted.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string fine = std::string(60, '[') + std::string(60, ']');
  struct Case {
    const char* name;
    std::string plaintext;
    int64_t age;  // ms before now
  };
  // The first case is a minute old, far past the 10 ms limit. If the stamp were checked first it
  // would get 400; the expected empty 200 shows that the plaintext was read before it.
  const Case cases[] = {
      {"deep ID, stale stamp", R"({"Type":"ping","ID":)" + deep + R"(,"Data":"[]"})", 60000},
      {"deep Data, fresh stamp", R"({"Type":"ping","ID":"","Data":)" + deep + "}", 0},
  };
  for (const auto& c : cases) {
    clock_.Advance(1ms);
    const size_t mark = out_.Text().size();
    auto body = app_->SealText(c.plaintext, clock_.Now().UnixMilli() - c.age);
    ASSERT_TRUE(body.ok());
    auto r = Post(*body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_NE(out_.Text().find("unmarshal error: unmarshal error\n", mark), std::string::npos)
        << c.name;
  }
  // Nesting a real request could hold is read as before.
  clock_.Advance(1ms);
  const size_t mark = out_.Text().size();
  // An unknown type with a nested ID ends in an empty 200, just as an unreadable request does. The
  // missing error line is what tells the two apart.
  auto body = app_->SealText(R"({"Type":"hello","ID":)" + fine + R"(,"Data":"x"})",
                             clock_.Now().UnixMilli());
  auto r = Post(*body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(out_.Text().find("unmarshal error", mark), std::string::npos) << out_.Text();
}

TEST_F(Channel, PingWithoutLoginGetsTheNoticeWhateverTheData) {
  // A number, null and a list with an Error text are refused once a login is stored. Without one,
  // the notice comes before the data is looked at.
  for (base::Json data :
       {base::Json("[]"), base::Json(5), base::Json(nullptr), base::Json("[{\"Error\":\"x\"}]")}) {
    auto r = Send({"ping", "", data});
    EXPECT_EQ(ContentType(r), "application/json");
    EXPECT_EQ(Open(r), kNotice) << data.dump();
  }
  // The reply carries the agent's current millisecond.
  auto r = Send({"ping", "", "[]"});
  // The clock has not moved since Seal, so the stamp of the reply can be compared exactly.
  auto opened = app_->Open(r.body);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->stamp, clock_.Now().UnixMilli());
}

TEST_F(Channel, PingWithLoginReportsChangedFolders) {
  StoreLogin();
  AddFolder("/a", "Up to date");
  AddFolder("/b", "2 of 6 - Scan local filesystem ...", 8);
  // An empty list means the app shows no folder yet, so both are reported at once.
  auto all = base::ParseJSON(Open(Send({"ping", "", "[]"})));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(
      (*all)[0].dump(),
      R"({"Enabled":true,"Error":null,"GroupID":7,"Name":"Docs","Path":"/a","Status":"Up to date"})");

  // The app shows /a as up to date (the agent checks the server meanwhile) and
  // an old status for /b: only /b is sent.
  SetStatus("/a", "Server status check ...");
  // The app also names a folder the agent does not have; it adds nothing to the reply.
  auto changed = base::ParseJSON(
      Open(Send({"ping", "",
                 R"([{"Path":"/a","Status":"Up to date"},{"Path":"/b","Status":"Starting..."},)"
                 R"({"Path":"/gone","Status":"x"}])"})));
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0]["Path"], "/b");
}

TEST_F(Channel, HeldPingAnswersTheChangedFolderOnly) {
  StoreLogin();
  AddFolder("/a", "Up to date");
  AddFolder("/b", "Starting...");
  // The status pair of /a is the reverse of the previous test: the app shows the check and the
  // agent is up to date. That counts as unchanged too, so nothing is left to report and the ping
  // waits. The body is sealed before the thread starts, because Seal moves the shared clock.
  std::string body = Seal({"ping", "",
                           R"([{"Path":"/a","Status":"Server status check ..."},)"
                           R"({"Path":"/b","Status":"Starting..."}])"});
  base::Chan<HttpResponse> done(1);
  std::thread t([&] { done.Send(Post(body)); });
  // This wait is in real time, long enough for a ping that is not held to answer. The manual clock
  // stands still, so the stamp does not age.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.TryRecv().has_value()) << "the ping was not held";
  // A wake-up without a change keeps it held.
  store_->updateCh.TrySend(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.TryRecv().has_value());
  // The status must change before the wake-up. In the other order the ping could look, find
  // nothing new and go back to waiting, and Recv below would block.
  SetStatus("/b", "1 of 6 - Check for changes to local dirs and files ...");
  store_->updateCh.TrySend(true);
  auto r = done.Recv();
  // The thread uses body and done by reference, so it must end before they go out of scope.
  t.join();
  auto list = base::ParseJSON(Open(*r));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["Status"], "1 of 6 - Check for changes to local dirs and files ...");
}

TEST_F(Channel, HeldPingEndsWithItsCaller) {
  StoreLogin();
  AddFolder("/a", "Up to date");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string body = Seal({"ping", "", R"([{"Path":"/a","Status":"Up to date"}])"});
  base::Chan<HttpResponse> done(1);
  // The extra capture gives the lambda its own copy of ctx, since C++17 does not let a lambda
  // capture a structured binding.
  std::thread t([&, ctx = ctx] { done.Send(Post(body, std::nullopt, "127.0.0.1:1", ctx)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.TryRecv().has_value());
  // Stands for a caller that hangs up: the server cancels the request's context when it sees the
  // connection closed.
  cancel();
  auto r = done.Recv();
  t.join();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "context canceled\n");
}

TEST_F(Channel, PingWithLoginAndNoFoldersRefreshesTheLogin) {
  int calls = 0;
  bool loggedIn = true;
  Handlers h = DefaultHandlers();
  // On this path email and token arrive empty, unlike in an auth request, which passes on its own
  // two values. The lambda refers to the locals, so the test can change the answer between pings.
  h.getConf = [&](Store&, const base::Context&, const std::string& email,
                  const std::string& token) -> base::Result<ConfResult> {
    ++calls;
    EXPECT_EQ(email, "");
    EXPECT_EQ(token, "");
    return ConfResult{loggedIn, Conf{}};
  };
  Make(h);
  StoreLogin();
  EXPECT_EQ(Open(Send({"ping", "", "[]"})), "[]");
  loggedIn = false;
  EXPECT_EQ(Open(Send({"ping", "", "[]"})), kNotice);
  EXPECT_EQ(calls, 2);

  // Without the login code in the table the request fails clearly.
  Handlers noLogin = DefaultHandlers();
  // The handler is removed before Make, which moves the table into the Store. The login is then
  // written again for the new directory.
  noLogin.getConf = nullptr;
  Make(noLogin);
  StoreLogin();
  auto r = Send({"ping", "", "[]"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "getConf: not available in this build\n");
}

TEST_F(Channel, PingWithLoginRefusals) {
  StoreLogin();
  struct Case {
    base::Json data;
    const char* body;
  } cases[] = {
      {base::Json(5), "request identifier is not a string: 5\n"},
      {base::Json::array(), "request identifier is not a string: []\n"},
      {"[{\"Error\":\"boom\",\"Path\":\"/a\"}]",
       "json: cannot unmarshal string into Go struct field WDStatus.Error of type error\n"},
      {"not json", nullptr},
  };
  // A null body in the table means only the status is checked, as for the text that is not JSON.
  for (const auto& c : cases) {
    auto r = Send({"ping", "", c.data});
    EXPECT_EQ(r.status, 400) << c.data.dump();
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // A configuration file that cannot be parsed is an error, not a missing login: the ping gets 400
  // instead of the notice.
  testing::WriteFile(store_->confFile, "groups: [\n");
  EXPECT_EQ(Send({"ping", "", "[]"}).status, 400);
}

TEST_F(Channel, Auth) {
  std::vector<std::pair<std::string, std::string>> calls;
  // The handler reads this by reference on each call, so assigning to it sets the result of the
  // next auth request.
  base::Result<ConfResult> answer = ConfResult{false, Conf{}};
  Handlers h = DefaultHandlers();
  h.getConf = [&](Store&, const base::Context&, const std::string& email,
                  const std::string& token) -> base::Result<ConfResult> {
    calls.emplace_back(email, token);
    return answer;
  };
  Make(h);
  // With the email or the token empty, the notice is sent without calling getConf, which the empty
  // call list confirms.
  EXPECT_EQ(Open(Send({"auth", "", "request-token"})), kNotice);
  EXPECT_EQ(Open(Send({"auth", "ann@example.com", ""})), kNotice);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Open(Send({"auth", "ann@example.com", "request-token"})), kNotice);
  answer = ConfResult{true, Conf{}};
  // A successful auth has an empty body with nothing sealed in it, so the raw reply is checked
  // instead of going through Open.
  auto ok = Send({"auth", "ann@example.com", "request-token"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("ann@example.com"), std::string("request-token")));
  answer = base::Error::New("bad status: 401 Unauthorized");
  auto refused = Send({"auth", "ann@example.com", "request-token"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "bad status: 401 Unauthorized\n");
  EXPECT_NE(out_.Text().find("auth conf error: bad status: 401 Unauthorized\n"), std::string::npos);
  EXPECT_EQ(out_.Text().find("request-token"), std::string::npos) << "a request token was printed";

  // Auth refuses a value that is not text, while stopWatching reports it and carries on with empty
  // text. A null value is shown as <nil>.
  auto notText = Send({"auth", 42, "x"});
  EXPECT_EQ(notText.status, 400);
  EXPECT_EQ(notText.body, "request identifier is not a string: 42\n");
  EXPECT_EQ(Send({"auth", "a", nullptr}).body, "request identifier is not a string: <nil>\n");
}

TEST_F(Channel, PluggedHandlersAndTheirAbsence) {
  std::vector<std::string> seen;
  Handlers h = DefaultHandlers();
  h.getConfAndMonitorAuthRequest = [&](Store&,
                                       const base::Context&) -> base::Result<std::optional<Conf>> {
    seen.push_back("wait");
    Conf c;
    // One group has a list of paths and the other has none at all. The reply must keep them apart,
    // as a list and as null.
    c.Groups = {{7, "Docs", std::vector<std::string>{"/a"}}, {9, "Hand", std::nullopt}};
    return std::optional<Conf>(c);
  };
  h.addWatchDir = [&](Store&, const base::Context&, const std::string& g, const std::string& p) {
    seen.push_back("add " + g + " " + p);
    return base::Error::New("no group with name: " + g);
  };
  h.stopWatching = [&](Store&, const base::Context&, const std::string& p) {
    seen.push_back("stop " + p);
    return base::Error();
  };
  // The build's own logout ends the process (and with it every test after
  // this one); here it is the missing handler.
  h.logoutAndExit = nullptr;
  Make(h);
  EXPECT_EQ(Open(Send({"getGroups", "", ""})), R"([{"GroupID":7,"Name":"Docs","WalkPaths":["/a"]},)"
                                               R"({"GroupID":9,"Name":"Hand","WalkPaths":null}])");
  auto add = Send({"addWatchDir", "Nope", "/x"});
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, "no group with name: Nope\n");
  auto stop = Send({"stopWatching", "/a", ""});
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");
  // A value that is not text is reported and read as the empty text.
  EXPECT_EQ(Send({"stopWatching", 3, ""}).status, 200);
  // Order and number of calls both count. The last entry comes from the request with the number 3,
  // read as empty text.
  EXPECT_EQ(seen, (std::vector<std::string>{"wait", "add Nope /x", "stop /a", "stop "}));
  EXPECT_NE(out_.Text().find("request identifier is not a string: 3\n"), std::string::npos);

  auto logout = Send({"logoutAndExit", "", ""});
  EXPECT_EQ(logout.status, 400);
  EXPECT_EQ(logout.body, "logoutAndExit: not available in this build\n");
  // The default table leaves addWatchDir and stopWatching unset, so clearing this one handler is
  // enough for the three types below to fail.
  Handlers none = DefaultHandlers();
  none.getConfAndMonitorAuthRequest = nullptr;
  Make(none);
  for (const char* type : {"getGroups", "addWatchDir", "stopWatching"}) {
    auto r = Send({type, "", ""});
    EXPECT_EQ(r.status, 400) << type;
    EXPECT_NE(r.body.find(": not available in this build"), std::string::npos) << r.body;
  }
}

TEST_F(Channel, UnknownTypeAndRouter) {
  auto r = Send({"hello", nullptr, nullptr});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(out_.Text().find("unrecognised inbound ws message: cmd.WSRequest{Type:\"hello\", "
                             "ID:interface {}(nil), Data:interface {}(nil)}\n"),
            std::string::npos);
  EXPECT_EQ(Send({"Ping", "", "[]"}).body, "");  // types are case-sensitive

  // Neither address nor token is set, yet the replies are 301 and 404: the path is settled before
  // the caller is checked.
  HttpRequest get;
  get.method = "GET";
  get.target = "/request/?a=1";
  auto redirect = Route(*store_, get);
  EXPECT_EQ(redirect.status, 301);
  // Must be an ASSERT, as the next check reads the first header.
  ASSERT_FALSE(redirect.headers.empty());
  // The query is not repeated: a caller must not make the reply larger.
  EXPECT_EQ(redirect.headers[0], std::make_pair(std::string("Location"), std::string("/request")));
  EXPECT_EQ(redirect.body.find("a=1"), std::string::npos) << redirect.body;
  get.target = "/other";
  auto missing = Route(*store_, get);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(Channel, OpenWebAndOpenDirPath) {
  testing::FakeOpener opener(dir_->path());
  // Text that is not a number and a value that is not text are both reported and open list 0, so
  // two of the four runs are the same.
  EXPECT_EQ(Send({"openWeb", "42", ""}).status, 200);
  EXPECT_EQ(Send({"openWeb", "abc", ""}).status, 200);
  EXPECT_EQ(Send({"openWeb", 42, ""}).status, 200);
  EXPECT_EQ(Send({"openDirPath", "/home/ann/My Docs", ""}).status, 200);
  // The expected runs are in text order, not in the order sent: the folder path was requested last
  // but comes first.
  EXPECT_EQ(opener.WaitRuns(4),
            "/home/ann/My Docs|\nhttps://files.example/list/0|\n"
            "https://files.example/list/0|\nhttps://files.example/list/42|\n");
  std::string out = out_.Text();
  EXPECT_NE(out.find("open web: 42\nopen webpage for groupID: 42\n"), std::string::npos);
  EXPECT_NE(out.find("request identifier is not an int64: abc\nopen web: 0\n"), std::string::npos);
  EXPECT_NE(out.find("request identifier is not an int64: 42\n"), std::string::npos);
  EXPECT_NE(out.find("open dir path: /home/ann/My Docs\nopen: /home/ann/My Docs\n"),
            std::string::npos);
}

TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // Lengths count, including a zero byte at the end: the first value has two bytes and the second
  // has one. A comparison of C strings would stop at the zero and call them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0", 2), "a"));
}

}  // namespace
}  // namespace mervox::cmd
