// The push channel of the development service, with a WebSocket client of
// the test's own: the handshake's refusals, a message to every subscriber of
// a group after each change (the uploader too), custom messages, kicks and
// pings.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

#include "devservice/testclient.hpp"

namespace devservice::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// One connection; all waiting runs the connection's own io_context for a
// bounded time, with one read always outstanding.
class WsClient {
 public:
  // The handshake's HTTP status: 101 when connected.
  int Connect(int port, const std::string& target, const std::string& token) {
    // -1 means that not even the TCP connection came about; a refused handshake gives the status
    // the server answered with.
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws_).connect(ep, ec);
    if (ec) return -1;
    // Must be set before the handshake, since it edits the upgrade request. An empty token sends
    // no Authorization header at all.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return static_cast<int>(res.result_int());
    // The stream calls this only while a read is in progress, so pongs are seen thanks to the read
    // that Arm keeps pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.push_back(std::string(payload));
    });
    // A read needs an open stream, so the chain of reads starts only after the handshake.
    Arm();
    return 101;
  }

  // The next message, or nullopt when none came within the limit or the
  // connection ended.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Messages that came in before the connection ended are still handed out, one per call;
    // nullopt comes only once the queue is empty.
    RunUntil([this] { return !messages_.empty() || closed_; }, limit);
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    RunUntil([this] { return closed_; }, limit);
    return closed_;
  }

  bool Ping(const std::string& payload) {
    bool done = false;
    // The write handler and the pong arrive separately, so the wait is for both.
    ws_.async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code) { done = true; });
    RunUntil([&] { return done && !pongs_.empty(); }, std::chrono::seconds(10));
    return !pongs_.empty() && pongs_.front() == payload;
  }

  // Filled in from the peer's close frame, so it is meaningful only after WaitClosed has returned
  // true.
  websocket::close_reason CloseReason() const { return ws_.reason(); }

 private:
  // Reads one message, queues it and starts the next read from its own handler. The first error, a
  // close by the peer included, sets closed_ and ends the chain.
  void Arm() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        closed_ = true;
        return;
      }
      messages_.push_back(beast::buffers_to_string(buf_.data()));
      // async_read appends to the buffer; without this the next message would begin with the text
      // of this one.
      buf_.consume(buf_.size());
      Arm();
    });
  }

  // Runs handlers one at a time on the calling thread and tests the condition between them, so the
  // fields need no lock. Outside this function no handler runs, and nothing that arrives is
  // noticed.
  template <typename Pred>
  void RunUntil(Pred done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_one_for would then return at
      // once; restart clears that state.
      ioc_.restart();
      ioc_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buf_;
  std::deque<std::string> messages_;
  std::vector<std::string> pongs_;
  bool closed_ = false;
};

// Gives each test its own service process and data folder, with both users logged in. Ann belongs
// to groups 7 and 9 and Bob to 7 and 8, so group 8 serves as the one that refuses Ann.
class PushTest : public ::testing::Test {
 protected:
  // The service must end cleanly: exit status 0 and no sanitizer report.
  void TearDown() override {
    // TearDown runs even when SetUp failed, possibly before the process object was made.
    if (!proc_) return;
    auto st = proc_->Stop();
    std::string out = proc_->Output();
    // The exit status is checked only if Stop gives one; the output is searched in either case.
    if (st) {
      EXPECT_TRUE(st->Exited(0)) << testsupport::Describe(*st) << "\n" << out;
    }
    for (const char* report : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(out.find(report), std::string::npos) << out;
  }

  void SetUp() override {
    auto d = testsupport::TempDir::Make("tw-devservice-push-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    proc_ = std::make_unique<ServiceProcess>(std::vector<std::string>{
        "--data", dir_->path() + "/data", "--user", "ann@example.com:PW-ann", "--user",
        "bob@example.com:PW-bob", "--group", "7:Docs:ann@example.com,bob@example.com", "--group",
        "8:Bob's:bob@example.com", "--group", "9:Ann's:ann@example.com", "--test-controls"});
    // A failed start leaves SetUp here, since the logins below need a running service.
    ASSERT_TRUE(proc_->Start()) << proc_->error();
    ann_ = Login("PW-ann");
    bob_ = Login("PW-bob");
  }

  // The request names no user, only the password, so the two accounts need different passwords to
  // get tokens of their own. The password goes into the URL unescaped and must hold only
  // characters that are plain there.
  std::string Login(const std::string& pw) {
    HttpRequest r;
    r.url = proc_->Base() + "/api/v1/users/verifylong/" + pw;
    return Send(r).JSON()["token"];
  }

  HttpReply Control(const std::string& name, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = proc_->Base() + "/_dev/" + name;
    r.body = body.dump();
    return Send(r);
  }

  // Name repeats the path and Dir is empty, which agrees with the rule in CheckRecordPath only for
  // a folder at the top: pass a path without a slash.
  HttpReply UploadFolder(const std::string& token, int64_t group, const std::string& path) {
    Json rec = {{"GroupID", group}, {"IsDir", true},
                {"Path", path},     {"Name", path},
                {"Dir", ""},        {"Mode", 0x80000000u | 0755},
                {"Deleted", false}, {"LocalUpdatedAt", "2999-01-01T00:00:00Z"}};
    Form f;
    f.Field("json", rec.dump()).Field("dirname", path);
    HttpRequest r;
    r.method = "POST";
    r.url = proc_->Base() + "/api/v1/files/upload";
    r.headers = {"Content-Type: " + f.ContentType(), "Authorization: Bearer " + token};
    r.body = f.Body();
    return Send(r);
  }

  std::optional<testsupport::TempDir> dir_;
  std::unique_ptr<ServiceProcess> proc_;
  std::string ann_, bob_;
};

// A missing or unknown token gives 401. A group that exists without Ann (8) and one that was never
// set up (77) both give 403, and a group that is no number gives 404.
TEST_F(PushTest, HandshakeRefusals) {
  WsClient none, stranger, unknown, bad;
  EXPECT_EQ(none.Connect(proc_->port(), "/wswithtoken/7", ""), 401);
  EXPECT_EQ(bad.Connect(proc_->port(), "/wswithtoken/7", std::string(64, '0')), 401);
  EXPECT_EQ(stranger.Connect(proc_->port(), "/wswithtoken/8", ann_), 403);
  EXPECT_EQ(unknown.Connect(proc_->port(), "/wswithtoken/77", ann_), 403);
  WsClient noGroup;
  EXPECT_EQ(noGroup.Connect(proc_->port(), "/wswithtoken/x", ann_), 404);
  // The failure set here is used up by one request: the next handshake gets 502 and the one after
  // it connects.
  ASSERT_EQ(Control("fail", {{"route", "/wswithtoken"}, {"status", 502}}).status, 200);
  WsClient failed, after;
  EXPECT_EQ(failed.Connect(proc_->port(), "/wswithtoken/7", ann_), 502);
  EXPECT_EQ(after.Connect(proc_->port(), "/wswithtoken/7", ann_), 101);
}

// Next takes messages in order of arrival, so each change is read by its subscribers before the
// next one is made; a leftover message would satisfy a later check.
TEST_F(PushTest, EveryChangeReachesEverySubscriberOfTheGroup) {
  WsClient annOn7, bobOn7, annOn9;
  ASSERT_EQ(annOn7.Connect(proc_->port(), "/wswithtoken/7", ann_), 101);
  ASSERT_EQ(bobOn7.Connect(proc_->port(), "/wswithtoken/7", bob_), 101);
  ASSERT_EQ(annOn9.Connect(proc_->port(), "/wswithtoken/9", ann_), 101);

  // An upload by ann: the uploader hears of it too.
  HttpReply up = UploadFolder(ann_, 7, "docs");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(annOn7.Next(), R"({"GroupID":7,"Event":"changed"})");
  EXPECT_EQ(bobOn7.Next(), R"({"GroupID":7,"Event":"changed"})");
  // A change from another device.
  ASSERT_EQ(Control("put", {{"group", 7}, {"path", "a.txt"}, {"content", "x"}}).status, 200);
  EXPECT_EQ(annOn7.Next(), R"({"GroupID":7,"Event":"changed"})");
  EXPECT_EQ(bobOn7.Next(), R"({"GroupID":7,"Event":"changed"})");
  // A change in group 9 reaches only its subscriber.
  ASSERT_EQ(UploadFolder(ann_, 9, "mine").status, 200);
  EXPECT_EQ(annOn9.Next(), R"({"GroupID":9,"Event":"changed"})");
  // Proves silence by letting a short wait run out. Both earlier messages have been read, so
  // anything found here would come from group 9.
  EXPECT_EQ(annOn7.Next(std::chrono::milliseconds(200)), std::nullopt);
  // An upload refused (422) sends nothing either.
  EXPECT_EQ(UploadFolder(ann_, 8, "theirs").status, 422);
  // Bob's last read was before the upload to group 9, so this wait covers that change as well as
  // the refused upload.
  EXPECT_EQ(bobOn7.Next(std::chrono::milliseconds(200)), std::nullopt);
}

// Both clients sit in group 7, so the counts in the replies must be 2 before the kick and 0 after
// it.
TEST_F(PushTest, PushKickAndPing) {
  WsClient a, b;
  ASSERT_EQ(a.Connect(proc_->port(), "/wswithtoken/7", ann_), 101);
  ASSERT_EQ(b.Connect(proc_->port(), "/wswithtoken/7", bob_), 101);
  EXPECT_TRUE(a.Ping("are you there"));

  HttpReply r = Control("push", {{"group", 7}, {"message", "hello there"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["Sent"], 2);
  EXPECT_EQ(a.Next(), "hello there");
  EXPECT_EQ(b.Next(), "hello there");
  // A message given as an object arrives as its compact JSON text, and a push without a message
  // sends the usual change message.
  ASSERT_EQ(Control("push", {{"group", 7}, {"message", {{"GroupID", 7}, {"Event", "x"}}}}).status,
            200);
  EXPECT_EQ(a.Next(), R"({"GroupID":7,"Event":"x"})");
  ASSERT_EQ(Control("push", {{"group", 7}}).status, 200);
  EXPECT_EQ(a.Next(), R"({"GroupID":7,"Event":"changed"})");

  HttpReply k = Control("kick", {{"group", 7}});
  ASSERT_EQ(k.status, 200);
  EXPECT_EQ(k.JSON()["Closed"], 2);
  EXPECT_TRUE(a.WaitClosed());
  // Two pushed messages are still unread on this client; the wait queues them on its way to the
  // close.
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(a.CloseReason().code, websocket::close_code::going_away);
  // Kicked connections are gone from the group.
  EXPECT_EQ(Control("push", {{"group", 7}}).JSON()["Sent"], 0);
  // An unknown group is an error, unlike a known group without connections, which just counts 0.
  EXPECT_EQ(Control("kick", {{"group", 4242}}).status, 422);
}

// The client handles nothing while Stop runs, because its handlers run only inside its own waits.
// The service must therefore exit with status 0 without an answer to its close; the client notices
// the end afterwards.
TEST_F(PushTest, ConnectionsEndWhenTheServiceStops) {
  WsClient a;
  ASSERT_EQ(a.Connect(proc_->port(), "/wswithtoken/7", ann_), 101);
  auto st = proc_->Stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited(0)) << testsupport::Describe(*st);
  EXPECT_TRUE(a.WaitClosed());
}

}  // namespace
}  // namespace devservice::testing
