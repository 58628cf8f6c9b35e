// The engine's service requests against devservice: the token exchange, the
// group list, the statistics and the download list with its reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/select.hpp"
#include "mervox/download/item_list_reader.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/network/connection_error.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/child.hpp"

namespace e2e {
namespace {

using namespace mervox;

// Runs the engine's request functions against a real devservice process and checks their results
// and their errors. The fixture exchanges the password for a token, which the later requests
// carry; records and faults are set up through the service's controls before the request that
// should meet them. A download list comes in two stages: the request hands back channels for a
// body or an error, and ReadList feeds the body to the JSON reader and gathers its count, records
// and end. Tests of time limits and retries move a manual clock, once the request is waiting on
// it. The last test compares hash texts made on both sides.
constexpr char kOddPassword[] = "p/w %2F+?#&x";

class ServiceRequests : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on a running
  // service and on token_.
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << "devservice did not start";
    // The password holds characters that URLs and forms treat specially. Decoded once too often,
    // its "%2F" would become "/", and a bare "+" in a form would become a space, so this login
    // passes only if the text arrives unchanged.
    auto t = download::AuthToken(base::Context::Background(),
                                 svc_.URL() + "/api/v1/users/verifylong", kOddPassword);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    token_ = *t;
  }
  // The assertion returns from this helper only: after a refused put the test is marked as failed,
  // but its body goes on.
  void Put(const std::string& json) { ASSERT_TRUE(svc_.Control("put", json)) << json; }

  // gtest builds a new fixture for each test, so each one gets its own service and sees no records
  // or faults of another. Group 8 gets no records in these tests.
  DevService svc_{{"--user", std::string("bob@example.com:") + kOddPassword, "--group",
                   "7:Docs:bob@example.com", "--group", "8:Other:bob@example.com"}};
  std::string token_;
};

TEST_F(ServiceRequests, TokenExchangeAndGroupList) {
  EXPECT_FALSE(token_.empty());
  // The wrong password is the part of the real one before its space, so a service or client that
  // cut the text there would let it in.
  auto wrong = download::AuthToken(base::Context::Background(),
                                   svc_.URL() + "/api/v1/users/verifylong", "p/w");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Kind(), base::ErrorKind::Data);
  // The error text must not repeat the password that was tried.
  EXPECT_EQ(wrong.error().Text().find("p/w"), std::string::npos) << wrong.error().Text();

  auto g = download::Groups(base::Context::Background(), svc_.URL() + "/listgroups",
                            "bob@example.com", token_);
  ASSERT_TRUE(g.ok()) << g.error().Text();
  EXPECT_EQ(*g, (std::vector<download::ServerGroup>{{7, "Docs"}, {8, "Other"}}));
  auto refused = download::Groups(base::Context::Background(), svc_.URL() + "/listgroups",
                                  "bob@example.com", "not-a-token");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "bad status: 401 Unauthorized");
}

TEST_F(ServiceRequests, StatisticsOfBothRoutes) {
  Put(R"({"group":7,"path":"a","isDir":true})");
  Put(R"({"group":7,"path":"a/b.txt","content":"hello"})");
  for (const char* route : {"/api/v1/files/statsmetadata", "/api/v1/files/stats"}) {
    auto s = download::StatsV2(base::Context::Background(), token_, svc_.URL() + route, 7);
    ASSERT_TRUE(s.ok()) << route << ": " << s.error().Text();
    // The folder is an item too: "a" and "a/b.txt" make 2 items, 1 of them a folder, and the size
    // sum is the 5 bytes of "hello" alone.
    EXPECT_EQ(s->ItemsCount, 2) << route;
    EXPECT_EQ(s->DirsCount, 1) << route;
    EXPECT_EQ(s->ItemsSizeSum, 5) << route;
    EXPECT_FALSE(s->ServerUpdatedAt.IsZero()) << route;
  }
  // The same account's other group is empty: its zero count shows that the statistics are kept per
  // group, and with no records there is no update time either.
  auto other =
      download::StatsV2(base::Context::Background(), token_, svc_.URL() + "/api/v1/files/stats", 8);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->ItemsCount, 0);
  EXPECT_TRUE(other->ServerUpdatedAt.IsZero());
}

// A statistics reply that stops coming ends with "i/o timeout" after the
// request's time limit (the cycle then fails and the next one asks again),
// on both routes and whether the stall comes before or inside the body.
TEST_F(ServiceRequests, AStalledStatisticsReplyEndsAtItsTimeLimit) {
  struct Case {
    // The service's control knows the endpoint by this name; path below is what the request itself
    // uses for the same endpoint.
    const char* route;
    const char* path;
    int afterBytes;
  };
  const Case cases[] = {{"statsURLV2", "/api/v1/files/stats", 0},
                        {"statsURLV2", "/api/v1/files/stats", 30},
                        {"statsMetadataURL", "/api/v1/files/statsmetadata", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " after " + std::to_string(c.afterBytes));
    ASSERT_TRUE(svc_.Control("stall", base::Json{{"route", c.route}, {"afterBytes", c.afterBytes}}
                                          .dump()));
    // Declared inside the loop and before the thread, so the clock outlives the call that uses it;
    // the join below comes before its destruction.
    base::ManualClock clock;
    auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
    std::atomic<bool> done{false};
    // Not atomic, unlike done: the call's thread fills it, and the test reads it only after the
    // join.
    std::optional<base::Result<fileinfo::StatsV2>> got;
    // The init capture gives the thread its own copy of ctx, a structured binding, which a C++17
    // lambda cannot capture by plain name.
    std::thread call([&, ctx = ctx] {
      got.emplace(download::StatsV2(ctx, token_, svc_.URL() + c.path, 7));
      done = true;
    });
    // Time may move only once the request has set its timer: a limit set after the advance would
    // count from the later time and not expire.
    const bool limited = clock.WaitForPending(1, base::seconds(5));
    // The service has had time to send what it sends; the call still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the stalled reply did not hold the call";
    if (limited)
      clock.Advance(download::kStatsRequestTimeout);
    else
      cancel();  // nothing would ever end the call
    call.join();
    // Asserted only after the join, because ASSERT returns from the test and destroying a thread
    // that is still joinable calls std::terminate.
    ASSERT_TRUE(limited) << "the statistics request has no time limit";
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().Text().find("i/o timeout"), std::string::npos) << got->error().Text();
    EXPECT_TRUE(network::IsConnectionError(got->error())) << got->error().Text();

    // The stall was for one reply: the next request is answered.
    auto again = download::StatsV2(base::Context::Background(), token_, svc_.URL() + c.path, 7);
    EXPECT_TRUE(again.ok()) << again.error().Text();
  }
}

struct Listed {
  // Empty when the list ended before its count was read, which differs from a count of 0.
  std::optional<int64_t> count;
  std::vector<fileinfo::File> records;
  base::Error end;
};

// Waits in three steps: for a body or a request error, for the count or an early end, then for
// records until the end arrives.
Listed ReadList(const download::ItemListResult& r) {
  Listed out;
  std::shared_ptr<network::ReadCloser> body;
  base::Select()
      .Recv<std::shared_ptr<network::ReadCloser>>(
          r.body,
          [&](std::optional<std::shared_ptr<network::ReadCloser>> b) {
            body = b.value_or(nullptr);
          })
      .Recv<base::Error>(
          r.err,
          [&](std::optional<base::Error> e) { out.end = e.value_or(base::Error::New("closed")); })
      .Wait();
  // Without a body there is nothing to read; count stays empty, which is why callers use
  // value_or(-1).
  if (!body) return out;
  auto rows = download::SelectFromJSONWithCount(base::Context::Background(), body, true);
  bool done = false;
  // An end that comes before any count sets done, so the loop below is not entered.
  base::Select()
      .Recv<int64_t>(rows.count, [&](std::optional<int64_t> c) { out.count = c; })
      .Recv<base::Error>(rows.end,
                         [&](std::optional<base::Error> e) {
                           out.end = e.value_or(base::Error());
                           done = true;
                         })
      .Wait();
  // Only rows.end finishes the loop; a closed records channel yields an empty optional, which adds
  // nothing.
  while (!done) {
    base::Select()
        .Recv<fileinfo::File>(rows.records,
                              [&](std::optional<fileinfo::File> f) {
                                if (f) out.records.push_back(*f);
                              })
        .Recv<base::Error>(rows.end,
                           [&](std::optional<base::Error> e) {
                             out.end = e.value_or(base::Error());
                             done = true;
                           })
        .Wait();
  }
  return out;
}

TEST_F(ServiceRequests, DownloadListThroughTheReader) {
  network::NetworkDownCh down(1);
  Listed empty = ReadList(download::ItemList(base::Context::Background(), down, token_,
                                             svc_.URL() + "/api/v1/files/downloadlist", 7,
                                             base::Time(), base::Time()));
  EXPECT_TRUE(empty.end.ok()) << empty.end.Text();
  EXPECT_EQ(empty.count.value_or(-1), 0);

  Put(R"({"group":7,"path":"a","isDir":true})");
  Put(R"({"group":7,"path":"a/b.txt","content":"hello"})");
  Listed l = ReadList(download::ItemList(base::Context::Background(), down, token_,
                                         svc_.URL() + "/api/v1/files/downloadlist", 7, base::Time(),
                                         base::Time()));
  ASSERT_TRUE(l.end.ok()) << l.end.Text();
  ASSERT_EQ(l.count.value_or(-1), 2);
  ASSERT_EQ(l.records.size(), 2u);
  EXPECT_EQ(l.records[0].Path, "a");
  EXPECT_TRUE(l.records[0].IsDir);
  EXPECT_EQ(l.records[1].Path, "a/b.txt");
  EXPECT_EQ(l.records[1].Size, 5);
  // This time and the folder's are the cursors of the next request.
  EXPECT_FALSE(l.records[1].ServerUpdatedAt.IsZero());

  // Cursors past both items give nothing.
  Listed none = ReadList(download::ItemList(
      base::Context::Background(), down, token_, svc_.URL() + "/api/v1/files/downloadlist", 7,
      l.records[0].ServerUpdatedAt, l.records[1].ServerUpdatedAt));
  EXPECT_EQ(none.count.value_or(-1), 0);
}

TEST_F(ServiceRequests, DownloadListRetriesA502AndReportsAnEarlyClose) {
  Put(R"({"group":7,"path":"f.txt","content":"0123456789"})");
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  // Room for one signal, so it can be counted below although nobody receives it.
  network::NetworkDownCh down(1);
  // Only one reply fails, so the first retry gets the list.
  ASSERT_TRUE(svc_.Control("fail", R"({"route":"downloadListURL","status":502,"count":1})"));
  auto r = download::ItemList(ctx, down, token_, svc_.URL() + "/api/v1/files/downloadlist", 7,
                              base::Time(), base::Time());
  // The retry must be waiting on the clock before time is advanced, or the advance would not
  // release it.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(down.Len(), 1u);
  clock.Advance(download::kItemListRetry);
  Listed l = ReadList(r);
  ASSERT_TRUE(l.end.ok()) << l.end.Text();
  EXPECT_EQ(l.count.value_or(-1), 1);

  // The service closes the connection 20 bytes into the list.
  ASSERT_TRUE(svc_.Control("close", R"({"route":"downloadListURL","afterBytes":20})"));
  Listed cut = ReadList(download::ItemList(base::Context::Background(), down, token_,
                                           svc_.URL() + "/api/v1/files/downloadlist", 7,
                                           base::Time(), base::Time()));
  ASSERT_FALSE(cut.end.ok());
  // The cut falls before the reader has delivered a count, so the failure shows in end alone.
  EXPECT_FALSE(cut.count.has_value());
  EXPECT_NE(cut.end.Text().find("unexpected EOF"), std::string::npos) << cut.end.Text();
  EXPECT_TRUE(network::IsConnectionError(cut.end));
}

// The hash texts that the service makes itself (a change from another device,
// a published executable) must be the ones the agent makes for the same
// bytes, or the agent would take every such file for a changed one.
TEST_F(ServiceRequests, HashTextsTheServiceMakesAreTheAgents) {
  using namespace std::string_literals;
  // Grows from 11 bytes in steps of 26 to 4015 and is never closed, so it is long and also
  // incomplete JSON.
  std::string longJson = "{\"items\": [";
  while (longJson.size() < 4000) longJson += "{\"name\": \"x\", \"n\": 12345},";
  // The three-byte character takes offsets 3071 to 3073: a look at the first 3072 bytes sees only
  // one byte of it.
  std::string cutChar = std::string(3071, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  // The s suffix keeps embedded zero bytes: "a\0b"s has 3 bytes, while the plain literal would end
  // after "a". The ftyp literals are split because the hex escape before them would otherwise take
  // in the "f" as another digit.
  const std::string contents[] = {
      "abc",
      "{\"a\": 1}",
      "[1, 2",
      longJson,
      cutChar,
      "caf\xE9"s,
      "<!DOCTYPE html><html>",
      "\xEF\xBB\xBF<p>hi</p>",
      "<?xml version=\"1.0\"?><a/>",
      "<?xml \xE9"s,
      "RIFF\x24\0\0\0WAVEfmt "s,
      "FORM\x10\0\0\0AIFF"s,
      "\0\0\0\x14"
      "ftypqt  \0\0\0\0"s,
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic"s,
      "\x1f\x8b\x08\0"s,
      "\xFE\xFF\0h"s,
      "OggS\0\x02"s + std::string(22, '\0') + "\x01vorbis",
      "\xFF\xFB\x90\x64\0\0"s,
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s,
      "a\0b"s,
      std::string(3072, 'a') + '\0',
  };
  for (const std::string& content : contents) {
    // Sent as Base64 because several contents, such as a lone 0xE9, are not valid UTF-8 and could
    // not stand in a JSON string.
    auto pub = svc_.ControlReply(
        "publish",
        base::Json{{"platform", "linux-amd64"}, {"content", base::Base64Encode(content)}}.dump());
    ASSERT_TRUE(pub.has_value()) << content.substr(0, 40);
    EXPECT_EQ((*pub)["Hash"], filehash::HashOfBytes(content, "mervox")) << content.substr(0, 40);
  }

  // Text content put under a name: the extension rule is the same too.
  const std::pair<std::string, std::string> named[] = {
      {"a.json", "{\"k\": [1, 2]}"},
      {"Page.HTML", "<html>x"},
      {"notes.txt.1", "plain"},
      {"big.json", longJson},
  };
  // These are all plain text and go in unencoded. The names try an upper-case extension, one where
  // ".txt" is not last, and a .json name on the unclosed JSON.
  for (const auto& [name, content] : named) {
    auto put = svc_.ControlReply(
        "put", base::Json{{"group", 7}, {"path", name}, {"content", content}}.dump());
    ASSERT_TRUE(put.has_value()) << name;
    EXPECT_EQ((*put)["Record"]["Hash"], filehash::HashOfBytes(content, name)) << name;
  }
}

}  // namespace
}  // namespace e2e
