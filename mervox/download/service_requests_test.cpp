/*
 * Drives the requests against a local scripted HTTP server and checks both directions: the method,
 * target, headers and form body that go out, and the values or error texts that come back. A
 * Service plays its scripted answers in order and records each request it reads; a test makes its
 * call first and looks at Seen() afterwards. Time limits and retry waits run on a manual clock:
 * the test waits until a timer is pending and then advances the clock, so the 60 and 10 seconds
 * pass without real waiting. ItemList delivers on queues, which Await turns into one outcome.
 */
#include "mervox/download/service_requests.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/output.hpp"
#include "base/select.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "mervox/network/stdout_capture_testing.hpp"

namespace mervox::download {
namespace {

using network::testing::Conn;
using network::testing::HttpRequest;
using network::testing::ScriptedServer;

// Answers every request with the next scripted (status, body) and keeps what
// it saw.
class Service {
 public:
  // Needs at least one answer, because the handler's index is the smaller of the two sizes minus
  // 1. The handler shares seen_ with the test, hence the mutex.
  explicit Service(std::vector<std::pair<int, std::string>> answers)
      : answers_(std::move(answers)), srv_([this](Conn& c) {
          HttpRequest r;
          // One connection may carry several requests; the loop ends when no further request can
          // be read.
          while (c.ReadRequest(r)) {
            std::pair<int, std::string> a;
            {
              std::lock_guard lk(mu_);
              seen_.push_back(r);
              // The last answer repeats once the script runs out: with three answers, request 1
              // takes index 0 and request 5 takes min(5, 3) - 1 = 2.
              a = answers_[std::min(seen_.size(), answers_.size()) - 1];
            }
            // The answer was copied under the lock, so writing to the connection does not hold up
            // Seen().
            c.Respond(a.first, "x", a.second);
          }
        }) {}
  std::string URL() const { return srv_.URL(); }
  // Returns a copy, so the test can inspect it while the server goes on recording.
  std::vector<HttpRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> answers_;
  std::vector<HttpRequest> seen_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
  // and both vectors exist before the handler can run and go away after the server.
  ScriptedServer srv_;
};

// The value of a form field in a multipart body.
std::string FormField(const std::string& body, const std::string& name) {
  // Matches a part whose name parameter ends its header block, with the blank line right after it.
  // A part with another header in between is reported as "<missing>".
  std::string key = "name=\"" + name + "\"\r\n\r\n";
  size_t at = body.find(key);
  if (at == std::string::npos) return "<missing>";
  at += key.size();
  // The value ends at the line break before the next boundary. If there is none, the count wraps
  // to a huge number and substr returns the rest of the body.
  return body.substr(at, body.find("\r\n--", at) - at);
}

using network::testing::CapturedStdout;

TEST(AuthTokenTest, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string wantToken;  // empty: an error is wanted
    std::string wantErr;    // a part of the error text
  };
  // Field names match in any letter case, and an error that is not null wins even with a token
  // beside it (svc-4). The cut-off svc-secret body checks that a parse error does not quote the
  // reply.
  const Case cases[] = {
      {200, R"({"error":null,"token":"svc-1"})", "svc-1", ""},
      {200, R"({"token":"svc-2"})", "svc-2", ""},
      {200, R"({"Error":null,"Token":"svc-3"})", "svc-3", ""},
      {200, R"({"error":"invalid token","token":""})", "", "AuthResponseToken.error"},
      {200, R"({"error":"invalid token","token":"svc-4"})", "", "AuthResponseToken.error"},
      {200, R"({"error":null})", "", "holds no token"},
      {200, R"({"error":null,"token":""})", "", "holds no token"},
      {200, R"({"token":5})", "", "AuthResponseToken.token of type string"},
      {200, "[]", "", "cannot unmarshal array"},
      {200, "not json", "", "the answer is not JSON"},
      {200, R"({"error":null,"token":"svc-secret)", "", "the answer is not JSON"},
      {401, "", "", "bad status: 401 Unauthorized"},
      {500, "", "", "bad status: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the single scripted answer belongs to this call.
    Service svc({{c.status, c.body}});
    auto t =
        AuthToken(base::Context::Background(), svc.URL() + "/api/v1/users/verifylong", "hunter2");
    if (!c.wantToken.empty()) {
      ASSERT_TRUE(t.ok()) << c.body << ": " << t.error().Text();
      EXPECT_EQ(*t, c.wantToken);
    } else {
      ASSERT_FALSE(t.ok()) << c.body;
      EXPECT_NE(t.error().Text().find(c.wantErr), std::string::npos) << t.error().Text();
      // The password is part of the request URL, so an error text that quoted the URL would reveal
      // it.
      EXPECT_EQ(t.error().Text().find("hunter2"), std::string::npos) << t.error().Text();
      EXPECT_EQ(t.error().Text().find("svc-secret"), std::string::npos) << t.error().Text();
    }
  }
}

TEST(AuthTokenTest, RequestHasNoBearerAndAnEscapedSegment) {
  Service svc({{200, R"({"error":null,"token":"t"})"}});
  auto t =
      AuthToken(base::Context::Background(), svc.URL() + "/api/v1/users/verifylong", "p/w?x y#%+");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto seen = svc.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Unescaped, the slash would open a new segment, the question mark would start a query and the #
  // would cut off the rest. The percent sign itself becomes %25, so decoding gives back exactly
  // what was typed.
  EXPECT_EQ(seen[0].target, "/api/v1/users/verifylong/p%2Fw%3Fx%20y%23%25%2B");
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
}

TEST(AuthTokenTest, TransportErrorsNeverShowThePassword) {
  // The .invalid domain is reserved and does not resolve, so the call fails at the name lookup,
  // before there is any reply.
  auto t =
      AuthToken(base::Context::Background(), "http://x.invalid/api/v1/users/verifylong", "hunter2");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().Text().find("no such host"), std::string::npos);
  EXPECT_EQ(t.error().Text().find("hunter2"), std::string::npos) << t.error().Text();
}

TEST(GroupsTest, Answers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::vector<ServerGroup> want;
    std::string wantErr;
  };
  // Unknown fields are ignored and names match in any letter case, but values are strict: "7" and
  // 1.5 are refused as a GroupID instead of being converted or rounded.
  const Case cases[] = {
      {200,
       R"([{"GroupID":7,"Name":"Docs"},{"GroupID":9,"Name":"Pics"}])",
       true,
       {{7, "Docs"}, {9, "Pics"}},
       ""},
      {200, "[]", true, {}, ""},
      {200, "null", true, {}, ""},
      {200, R"([{"groupid":3,"name":"x","extra":1}])", true, {{3, "x"}}, ""},
      {200, R"({"GroupID":7})", false, {}, "cannot unmarshal object"},
      {200, R"([{"GroupID":"7"}])", false, {}, "ServerGroup.GroupID of type int64"},
      {200, R"([{"GroupID":1.5}])", false, {}, "ServerGroup.GroupID of type int64"},
      {200, R"([{"GroupID":1,"Name":2}])", false, {}, "ServerGroup.Name of type string"},
      {401, "", false, {}, "bad status: 401 Unauthorized"},
      {500, "", false, {}, "bad status: 500 Internal Server Error"},
      {404, "", false, {}, "bad status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    Service svc({{c.status, c.body}});
    auto g = Groups(base::Context::Background(), svc.URL() + "/listgroups", "ann@example.com",
                    "svc-token");
    if (c.ok) {
      ASSERT_TRUE(g.ok()) << c.body << ": " << g.error().Text();
      EXPECT_EQ(*g, c.want) << c.body;
    } else {
      ASSERT_FALSE(g.ok()) << c.body;
      EXPECT_NE(g.error().Text().find(c.wantErr), std::string::npos) << g.error().Text();
      EXPECT_EQ(g.error().Text().find("svc-token"), std::string::npos);
    }
  }
}

TEST(GroupsTest, RequestCarriesTheBearerAndTheEscapedAddress) {
  Service svc({{200, "[]"}});
  auto g = Groups(base::Context::Background(), svc.URL() + "/listgroups", "a b/c@example.com",
                  "svc-token");
  ASSERT_TRUE(g.ok());
  auto seen = svc.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The space and the slash are escaped, while @ may stand as it is in a path segment.
  EXPECT_EQ(seen[0].target, "/listgroups/a%20b%2Fc@example.com");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer svc-token");
}

TEST(GroupsTest, ASilentServiceTimesOut) {
  // Declared before the server because the handler reads it by reference for as long as it holds
  // the connection open without answering.
  std::atomic<bool> release{false};
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    c.ReadRequest(r);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  // Groups blocks the test thread, so the clock has to be moved from another one.
  std::thread advancer([&] {
    // The timer must be pending before the clock moves; an advance made earlier would not count
    // towards its 60 seconds and Groups would keep waiting. The loop below it also waits for the
    // connection, so that the timeout strikes a service that accepted and then said nothing.
    clock.WaitForPending(1);
    while (srv.Accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.Advance(kLoginRequestTimeout);
  });
  auto g = Groups(ctx, srv.URL() + "/listgroups", "ann@example.com", "t");
  advancer.join();
  // Lets the handler leave its loop; without this it would spin on after the test has its answer.
  release = true;
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().Text().find("i/o timeout"), std::string::npos) << g.error().Text();
}

TEST(DownloadPostRequestTest, JSONForm) {
  // A default Time is the first of January of year 1, which is how "zero times" look on the wire.
  EXPECT_EQ((DownloadPostRequest{7, base::Time(), base::Time()}.ToJSON()),
            R"({"GroupID":7,"DirsTS":"0001-01-01T00:00:00Z","FilesTS":"0001-01-01T00:00:00Z"})");
  // Trailing zeros of the fraction are dropped: 120000000 ns is written as .12, and a whole second
  // has no fraction at all.
  EXPECT_EQ(
      (DownloadPostRequest{-1, base::Time::Date(2024, 5, 6, 7, 8, 9, 120000000),
                           base::Time::Date(2024, 5, 6, 7, 8, 10)}
           .ToJSON()),
      R"({"GroupID":-1,"DirsTS":"2024-05-06T07:08:09.12Z","FilesTS":"2024-05-06T07:08:10Z"})");
}

TEST(StatsV2Test, PostsZeroTimesAndReadsTheRecord) {
  // The lower-case itemscount checks matching in any letter case, and the nine-digit fraction
  // checks that single nanoseconds survive.
  Service svc({{200, R"({"itemscount":3,"DirsCount":1,"ItemsSizeSum":10,
                         "ServerUpdatedAt":"2024-01-02T03:04:05.000000001Z",
                         "LastUpdated":"2024-01-02T03:04:06Z",
                         "Metadata":{"linux-amd64":"abc"}})"}});
  auto s = StatsV2(base::Context::Background(), "svc-token", svc.URL() + "/api/v1/files/stats", 7);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->ItemsCount, 3);
  EXPECT_EQ(s->DirsCount, 1);
  EXPECT_EQ(s->ItemsSizeSum, 10);
  EXPECT_EQ(s->ServerUpdatedAt, base::Time::Date(2024, 1, 2, 3, 4, 5, 1));
  EXPECT_TRUE(s->MetadataEqual("linux-amd64", "abc"));
  auto seen = svc.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/files/stats");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer svc-token");
  EXPECT_EQ(FormField(seen[0].body, "json"),
            R"({"GroupID":7,"DirsTS":"0001-01-01T00:00:00Z","FilesTS":"0001-01-01T00:00:00Z"})");
}

TEST(StatsV2Test, FailuresPassThrough) {
  {
    // The status is fine but the time does not parse, so the failure is of kind Data and not a
    // transport error.
    Service svc({{200, R"({"ServerUpdatedAt":"yesterday"})"}});
    auto s = StatsV2(base::Context::Background(), "t", svc.URL() + "/s", 7);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Kind(), base::ErrorKind::Data);
  }
  {
    Service svc({{403, ""}});
    auto s = StatsV2(base::Context::Background(), "t", svc.URL() + "/s", 7);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "bad status: 403 Forbidden");
  }
  {
    Service svc({{200, "{}"}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call: the answer would be 200, yet no request may reach the service.
    cancel();
    auto s = StatsV2(ctx, "t", svc.URL() + "/s", 7);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "context canceled");
    EXPECT_TRUE(svc.Seen().empty());
  }
}

struct ListOutcome {
  std::shared_ptr<network::ReadCloser> body;
  std::optional<base::Error> err;
};

// Blocks until one of the two queues is ready and records what it gave. An empty optional from the
// body queue becomes a null body, so tests can check o.body directly.
ListOutcome Await(const ItemListResult& r) {
  ListOutcome o;
  base::Select()
      .Recv<std::shared_ptr<network::ReadCloser>>(
          r.body,
          [&](std::optional<std::shared_ptr<network::ReadCloser>> b) {
            o.body = b.value_or(nullptr);
          })
      .Recv<base::Error>(r.err, [&](std::optional<base::Error> e) { o.err = e; })
      .Wait();
  return o;
}

TEST(ItemListTest, DeliversTheBodyUnread) {
  Service svc({{200, "{\"Path\":\"a\"}"}});
  network::NetworkDownCh down(1);
  auto r =
      ItemList(base::Context::Background(), down, "t", svc.URL() + "/api/v1/files/downloadlist", 7,
               base::Time::Date(2024, 1, 1), base::Time());
  ListOutcome o = Await(r);
  ASSERT_TRUE(o.body);
  // The limit of 1000 is well above the 12 bytes of the body, so nothing is cut off.
  auto text = network::ReadAll(*o.body, 1000);
  (void)o.body->Close();
  EXPECT_EQ(text.value_or(""), "{\"Path\":\"a\"}");
  auto seen = svc.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(FormField(seen[0].body, "json"),
            R"({"GroupID":7,"DirsTS":"2024-01-01T00:00:00Z","FilesTS":"0001-01-01T00:00:00Z"})");
  // A request that succeeds at once reports no network trouble.
  EXPECT_EQ(down.Len(), 0u);
}

TEST(ItemListTest, ConnectionErrorsAreRetriedOthersEndIt) {
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  // Both 502 and 429 count as connection errors and are retried; the 200 ends the loop at the
  // third request.
  Service svc({{502, ""}, {429, ""}, {200, ""}});
  // Room for one value, and the test does not drain it: the first failure fills it and the second
  // finds it full, which must not block the task.
  network::NetworkDownCh down(1);
  // Set up before ItemList starts, since its task prints from the first failure on.
  CapturedStdout out;
  auto r = ItemList(ctx, down, "t", svc.URL() + "/l", 7, base::Time(), base::Time());
  // The first failure: a network-down value, then a 10-second wait.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(down.Len(), 1u);
  clock.Advance(kItemListRetry);
  // The second: the queue is still full, so it is only printed.
  while (svc.Seen().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The second request has been seen by now, so this timer belongs to the second wait.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kItemListRetry);
  ListOutcome o = Await(r);
  ASSERT_TRUE(o.body);
  (void)o.body->Close();
  EXPECT_EQ(svc.Seen().size(), 3u);
  std::string text = out.Text();
  EXPECT_NE(
      text.find(
          "DownloadItemList PostMultipart network error - retry: 7 bad status: 502 Bad Gateway"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("networkDownCh blocked"), std::string::npos) << text;

  // A 401 is not a connection error. The manual clock is not advanced from here on, so a retry
  // would leave Await hanging; the outcome has to come from the first answer.
  Service refused({{401, ""}});
  auto r2 = ItemList(ctx, down, "t", refused.URL() + "/l", 7, base::Time(), base::Time());
  ListOutcome o2 = Await(r2);
  ASSERT_TRUE(o2.err.has_value());
  EXPECT_EQ(o2.err->Text(), "bad status: 401 Unauthorized");
  EXPECT_EQ(refused.Seen().size(), 1u);
}

TEST(ItemListTest, CancelDuringTheRetryWaitDeliversTheConnectionError) {
  base::ManualClock clock;
  auto [ctx0, cancel] = base::WithCancel(base::Context::Background());
  // The clock is layered over the cancellable context, so cancelling ctx0 ends ctx as well.
  auto ctx = base::WithClock(ctx0, clock);
  Service svc({{502, ""}});
  network::NetworkDownCh down(1);
  auto r = ItemList(ctx, down, "t", svc.URL() + "/l", 7, base::Time(), base::Time());
  // A pending timer means that the 502 has arrived and the retry wait has begun. Cancelling sooner
  // could hit the request itself and give another error.
  ASSERT_TRUE(clock.WaitForPending(1));
  std::thread c([cancel = cancel] {
    // The short pause gives Await time to start waiting before the context ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  ListOutcome o = Await(r);
  c.join();
  ASSERT_TRUE(o.err.has_value());
  // The outcome is the reason for the wait, not "context canceled".
  EXPECT_EQ(o.err->Text(), "bad status: 502 Bad Gateway");
}

}  // namespace
}  // namespace mervox::download
