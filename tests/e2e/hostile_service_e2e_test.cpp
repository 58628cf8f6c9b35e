// The download pass against a service that answers wrongly: a rewriting
// proxy on loopback stands in front of devservice and, for chosen paths,
// answers the download list or a file with bytes of its own (malformed
// records, a body shorter or longer than declared, content that is not the
// record's, an endless list). Every other request goes on to devservice.
// Real folders, a real files table; the downloader's waits are scaled down.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "mervox/files/testutil.hpp"
#include "mervox/network/http_client.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "mervox/server/pass.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace e2e {
namespace {

using namespace mervox;
using fileinfo::File;
using fileinfo::testutil::Printed;
using fileinfo::testutil::TempDir;
using network::testing::Conn;
using network::testing::HttpRequest;

constexpr int64_t kGroup = 7;
constexpr char kListRoute[] = "/api/v1/files/downloadlist";
constexpr char kFileRoute[] = "/api/v1/files/download/";

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// Writes bytes until the peer stops reading or `limit` went out; how many
// were accepted by the socket.
int64_t Flood(Conn& c, int64_t limit, char fill) {
  const std::string chunk(64 << 10, fill);
  int64_t sent = 0;
  while (sent < limit && c.Write(chunk)) sent += static_cast<int64_t>(chunk.size());
  return sent;
}

class TextReader : public network::Reader {
 public:
  explicit TextReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> p) override {
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The proxy: a rule per file path (the last part of the file route,
// percent-encoded as the agent sends it) or for the list; everything else is
// passed on to devservice.
class Proxy {
 public:
  using Rule = std::function<void(Conn&, const HttpRequest&)>;
  explicit Proxy(DevService& svc)
      : svc_(svc), server_([this](Conn& c) {
          HttpRequest req;
          while (c.ReadRequest(req)) {
            Rule rule;
            {
              std::lock_guard lk(mu_);
              ++requests_[req.target];
              if (req.target.starts_with(kListRoute)) rule = listRule_;
              auto it = fileRules_.find(req.target);
              if (it != fileRules_.end()) rule = it->second;
            }
            if (rule) {
              rule(c, req);
              c.Close();
              return;
            }
            if (!Forward(c, req)) return;
            req = HttpRequest{};
          }
        }) {}

  std::string URL() const { return server_.URL(); }
  void OnFile(const std::string& path, Rule r) {
    std::lock_guard lk(mu_);
    fileRules_[FileTarget(path)] = std::move(r);
  }
  void OnList(Rule r) {
    std::lock_guard lk(mu_);
    listRule_ = std::move(r);
  }
  void Clear() {
    std::lock_guard lk(mu_);
    fileRules_.clear();
    listRule_ = nullptr;
  }
  int Requests(const std::string& path) {
    std::lock_guard lk(mu_);
    return requests_[FileTarget(path)];
  }
  static std::string FileTarget(const std::string& path) {
    return std::string(kFileRoute) + std::to_string(kGroup) + "/" + path;
  }

  // The service's whole list as devservice would give it for zero cursors:
  // folders first, parents before children, then files.
  std::vector<std::string> ListRecords() {
    std::vector<std::pair<std::string, std::string>> dirs, files;
    for (const auto& e : svc_.State()) {
      if (e.value("GroupID", int64_t{0}) != kGroup) continue;
      (e.value("IsDir", false) ? dirs : files).push_back({e.value("Path", ""), e.dump()});
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto* v : {&dirs, &files})
      for (auto& [path, text] : *v) out.push_back(text);
    return out;
  }

 private:
  // One request to devservice, its answer back as it came.
  bool Forward(Conn& c, const HttpRequest& req) {
    network::Request r;
    r.method = req.method;
    r.url = svc_.URL() + req.target;
    for (const auto& [k, v] : req.headers)
      if (base::EqualFold(k, "Authorization") || base::EqualFold(k, "Content-Type") ||
          base::EqualFold(k, "Range"))
        r.headers.push_back({k, v});
    if (!req.body.empty()) {
      r.body = std::make_shared<TextReader>(req.body);
      r.contentLength = static_cast<int64_t>(req.body.size());
    }
    auto resp = network::Do(base::Context::Background(), r);
    if (!resp.ok()) return false;
    auto body = network::ReadAll(**resp, 64 << 20);
    if (!body.ok()) return false;
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto range = (*resp)->Header("Content-Range")) headers.push_back({"Content-Range", *range});
    const std::string status = (*resp)->Status();
    return c.Respond((*resp)->StatusCode(), status.substr(status.find(' ') + 1), *body, headers);
  }

  DevService& svc_;
  std::mutex mu_;
  std::map<std::string, Rule> fileRules_;
  Rule listRule_;
  std::map<std::string, int> requests_;
  network::testing::ScriptedServer server_;
};

class HostileService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << "devservice did not start";
    auto t = download::AuthToken(base::Context::Background(),
                                 svc_.URL() + "/api/v1/users/verifylong", "pw");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    token_ = *t;
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }

  File Put(const base::Json& j) {
    auto r = svc_.ControlReply("put", j.dump());
    EXPECT_TRUE(r.has_value()) << j.dump();
    if (!r) return {};
    auto f = fileinfo::FromJSONValue((*r)["Record"]);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : File{};
  }
  File PutFile(const std::string& path, const std::string& content, int mode = 0644) {
    return Put({{"group", kGroup}, {"path", path}, {"content", content}, {"mode", mode}});
  }
  File PutDir(const std::string& path, int mode = 0755, bool deleted = false) {
    return Put(
        {{"group", kGroup}, {"path", path}, {"isDir", true}, {"mode", mode}, {"deleted", deleted}});
  }

  server::PassInputs Inputs() {
    server::PassInputs in;
    in.ctx = base::WithClock(base::Context::Background(), ahead_);
    server::BindTable(in, table_.s());
    in.downloadFileBaseURL = proxy_.URL() + "/api/v1/files/download";
    in.downloadListURL = proxy_.URL() + kListRoute;
    in.authToken = token_;
    in.groupID = kGroup;
    in.walkPath = root_.path();
    in.downloadOptions.stagingDir = staging_.path();
    // 2 s between tries and checks become 2 ms.
    in.downloadOptions.timeScale = 1000;
    return in;
  }
  // One pass, given up (and failed) when it has not ended within a minute.
  server::PassResult Pass(server::PassInputs in) {
    auto [ctx, cancel] = base::WithCancel(in.ctx);
    in.ctx = ctx;
    auto done = std::async(std::launch::async, [in] { return server::Start(in); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not end within 60 seconds";
      cancel();
    }
    return done.get();
  }

  // The real clock an hour ahead: a file written a moment ago counts as
  // settled.
  class AheadClock : public base::Clock {
   public:
    base::Time Now() override { return base::RealClock().Now().Add(std::chrono::hours(1)); }
    std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d,
                                                 std::function<void()> fn) override {
      return base::RealClock().AfterFunc(d, std::move(fn));
    }
  };

  DevService svc_{{"--user", "bob@example.com:pw", "--group", "7:Docs:bob@example.com"}};
  Proxy proxy_{svc_};
  std::string token_;
  TempDir root_;
  TempDir staging_;
  files::testutil::TableFixture table_{"sqlite3"};
  AheadClock ahead_;
  mode_t oldMask_ = 022;
};

// Records that do not read (a Size that is text, a time that is not one, a
// lone UTF-16 surrogate, 17 MiB in one record) are skipped one by one; the
// records around them are applied and the pass ends without an error.
TEST_F(HostileService, MalformedRecordsAreSkippedAndTheRestApplied) {
  PutFile("a.txt", "a");
  PutFile("z.txt", "z");
  const std::vector<std::string> bad = {
      R"({"GroupID":7,"Path":"size.txt","Size":"ten","Hash":""})",
      R"({"GroupID":7,"Path":"time.txt","Size":1,"ModTime":"2024-13-45T99:00:00Z"})",
      R"({"GroupID":7,"Path":"lone-\udc00.txt","Size":1})",
      "{\"GroupID\":7,\"Path\":\"" + std::string(17 << 20, 'L') + "\",\"Size\":1}",
  };
  proxy_.OnList([&](Conn& c, const HttpRequest&) {
    std::string body;
    std::vector<std::string> good = proxy_.ListRecords();
    body += good.front() + "\n";
    for (const std::string& b : bad) body += b + "\n";
    for (size_t i = 1; i < good.size(); ++i) body += good[i] + "\n";
    c.Respond(200, "OK", body);
  });
  Printed out;
  server::PassResult r = Pass(Inputs());
  const std::string log = out.Text();
  EXPECT_FALSE(r.err) << r.err.Text() << "\n" << log.substr(0, 4000);
  EXPECT_EQ(ReadFile(root_.Join("a.txt")), "a");
  EXPECT_EQ(ReadFile(root_.Join("z.txt")), "z");
  size_t lines = 0;
  for (size_t at = log.find("Skip service item - unreadable record:"); at != std::string::npos;
       at = log.find("Skip service item - unreadable record:", at + 1))
    ++lines;
  EXPECT_EQ(lines, bad.size()) << log.substr(0, 4000);
  EXPECT_EQ(log.find("DownloadItemList error:"), std::string::npos);
  EXPECT_LT(log.size(), size_t{1} << 20) << "no line copies the 17 MiB record";
}

// A body that ends before its Content-Length is tried a bounded number of
// times in one pass; then the item is left for a later pass and the pass
// ends, with the other files in place.
TEST_F(HostileService, AShortBodyIsTriedABoundedNumberOfTimesAndThePassEnds) {
  PutFile("short.txt", std::string(100, 's'));
  PutFile("ok.txt", "fine");
  proxy_.OnFile("short.txt", [](Conn& c, const HttpRequest&) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 's'));
  });
  Printed out;
  server::PassResult r = Pass(Inputs());
  ASSERT_TRUE(r.err) << "the item was left, so the pass says so";
  EXPECT_EQ(r.err.Text(), "download pass: 1 of 2 records not applied");
  EXPECT_EQ(proxy_.Requests("short.txt"), download::kTransferTriesPerPass);
  EXPECT_EQ(ReadFile(root_.Join("ok.txt")), "fine");
  EXPECT_FALSE(Exists(root_.Join("short.txt")));
  EXPECT_TRUE(std::filesystem::is_empty(staging_.path()));
  // A later pass asks for it again (and gets it once the service is well).
  proxy_.Clear();
  server::PassResult again = Pass(Inputs());
  EXPECT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(ReadFile(root_.Join("short.txt")), std::string(100, 's'));
}

// A record of 10 bytes whose answer has no length and no end: the writer
// stops at the declared size, the item is skipped as one that cannot be
// placed, and the proxy could hand over only what the sockets buffer.
TEST_F(HostileService, ABodyLongerThanDeclaredIsCutAtTheDeclaredSize) {
  PutFile("long.txt", "0123456789");
  PutFile("ok.txt", "fine");
  std::atomic<int64_t> sent{0};
  proxy_.OnFile("long.txt", [&](Conn& c, const HttpRequest&) {
    if (!c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    sent += Flood(c, int64_t{256} << 20, 'x');
  });
  Printed out;
  server::PassResult r = Pass(Inputs());
  const std::string log = out.Text();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(log.find("Skip service item - cannot be placed here: " + root_.Join("long.txt") +
                     " the answer goes on past the declared size of 10 bytes"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_LT(sent.load(), int64_t{16} << 20) << "the agent read on past the declared size";
  EXPECT_FALSE(Exists(root_.Join("long.txt")));
  EXPECT_EQ(ReadFile(root_.Join("ok.txt")), "fine");
  EXPECT_TRUE(std::filesystem::is_empty(staging_.path()));
}

// A list that never ends is spooled no further than its limit: the pass
// fails with a clear error and the spool is gone.
TEST_F(HostileService, AnEndlessListStopsAtItsLimit) {
  PutFile("a.txt", "a");
  std::atomic<int64_t> sent{0};
  proxy_.OnList([&](Conn& c, const HttpRequest&) {
    if (!c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    sent += Flood(c, int64_t{256} << 20, ' ');
  });
  server::PassInputs in = Inputs();
  in.listSpoolLimit = 1 << 20;
  Printed out;
  server::PassResult r = Pass(in);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("download list longer than 1048576 bytes"), std::string::npos)
      << r.err.Text();
  EXPECT_LT(sent.load(), int64_t{16} << 20);
  EXPECT_TRUE(std::filesystem::is_empty(staging_.path())) << "the spool is gone";
  // The limit follows the statistics: the table's count of announced items.
  table_.s().announcedItems->store(1000);
  server::PassInputs bound;
  server::BindTable(bound, table_.s());
  EXPECT_EQ(bound.listSpoolLimit, (int64_t{128} << 20) + 1000 * (int64_t{32} << 10));
}

// A content that never matches its record is fetched once: the record is
// remembered and skipped by later passes without a request, until the
// service's record changes.
TEST_F(HostileService, AMismatchingContentIsFetchedOnceUntilItsRecordChanges) {
  PutFile("m.txt", "served");
  PutFile("ok.txt", "fine");
  proxy_.OnFile("m.txt", [](Conn& c, const HttpRequest&) { c.Respond(200, "OK", "SERVED"); });
  Printed out;
  server::PassResult first = Pass(Inputs());
  EXPECT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(proxy_.Requests("m.txt"), 1);
  EXPECT_NE(out.Text().find("Skip service item - cannot be placed here: " + root_.Join("m.txt") +
                            " downloadFile - download mismatch error:"),
            std::string::npos)
      << out.Text().substr(0, 4000);
  server::PassResult second = Pass(Inputs());
  EXPECT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(proxy_.Requests("m.txt"), 1) << "fetched again for the same record";
  EXPECT_FALSE(Exists(root_.Join("m.txt")));
  // A new version of the file is fetched.
  PutFile("m.txt", "served again");
  proxy_.Clear();
  server::PassResult third = Pass(Inputs());
  EXPECT_FALSE(third.err) << third.err.Text();
  EXPECT_EQ(proxy_.Requests("m.txt"), 2);
  EXPECT_EQ(ReadFile(root_.Join("m.txt")), "served again");
}

// Modes from the service go through the user's file-creation mask (022
// here) and never take the owner's own rights: 000 gives 0600 for a file and
// 0700 for a folder, 0777 gives 0755; a same-content record with a folder
// mode 000 leaves the folder 0700.
TEST_F(HostileService, ServiceModesGoThroughTheMaskAndKeepTheOwnersRights) {
  PutFile("nope.txt", "n", 0);
  PutFile("all.txt", "a", 0777);
  PutDir("closed", 0);
  PutDir("sub", 0755);
  server::PassResult r = Pass(Inputs());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ModeOf(root_.Join("nope.txt")), 0600u);
  EXPECT_EQ(ModeOf(root_.Join("all.txt")), 0755u);
  EXPECT_EQ(ModeOf(root_.Join("closed")), 0700u);
  EXPECT_EQ(ModeOf(root_.Join("sub")), 0755u);
  PutDir("sub", 0);
  server::PassResult again = Pass(Inputs());
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(ModeOf(root_.Join("sub")), 0700u);
  for (const File& row : table_.Rows())
    if (row.Current && row.Path == "sub") {
      EXPECT_EQ(row.Mode & 0777, 0700u) << "as on disk";
    }
}

// A watched home folder: the service deletes ".config", which holds the
// agent's configuration folder with its (empty) staging folder. What the
// service knew goes; the configuration folder stays whole.
TEST_F(HostileService, ADeletionAboveTheConfigurationFolderLeavesItWhole) {
  const std::string conf = root_.Join(".config/tidewell");
  confdir::AddOwn(conf);
  PutDir(".config");
  PutFile(".config/app.conf", "theirs");
  ASSERT_FALSE(Pass(Inputs()).err);
  ASSERT_EQ(ReadFile(root_.Join(".config/app.conf")), "theirs");
  // The agent starts with its configuration folder there.
  std::filesystem::create_directories(conf + "/staging/0123456789abcdef");
  PutDir(".config", 0755, /*deleted=*/true);
  Printed out;
  server::PassResult r = Pass(Inputs());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(Exists(root_.Join(".config/app.conf"))) << out.Text().substr(0, 4000);
  EXPECT_TRUE(std::filesystem::is_directory(conf + "/staging/0123456789abcdef"))
      << out.Text().substr(0, 4000);
}

}  // namespace
}  // namespace e2e
