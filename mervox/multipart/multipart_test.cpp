/*
 * Tests the form body on its own and then Post against a scripted server. Most body tests set the
 * boundary to "B", so the expected bytes can be written out in full; Post draws a random one,
 * which the byte comparison takes from the request's Content-Type. Files come from a temporary
 * directory, and the record passed with them can declare another size than the file has, which is
 * how the tests provoke a length mismatch.
 */
#include "mervox/multipart/multipart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/output.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "mervox/network/stdout_capture_testing.hpp"

namespace mervox::multipart {
namespace {

using network::testing::Conn;
using network::testing::HttpRequest;
using network::testing::ScriptedServer;

// A scratch directory that lives as long as the object. The destructor removes it with its
// content, also when a failed ASSERT leaves the test early, so the object must outlive every use
// of its paths.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/tw-multipart-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the size alone; the tests that send a file rely on IsDir and Deleted being false by
// default.
fileinfo::File FileOfSize(int64_t size) {
  fileinfo::File f;
  f.Size = size;
  return f;
}

// Reads to the end as a sender would. The chunk size limits each read, so a small one forces cuts
// inside head, file and tail. A failed read is reported and ends the loop with what came so far.
std::string ReadWhole(network::Reader& r, size_t chunk = 65536) {
  std::string out;
  std::vector<char> buf(chunk);
  while (true) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    if (!n.ok() || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(FormBodyTest, FieldsAndFileByteForByte) {
  TempDir dir;
  // The content imitates a delimiter to show that file bytes pass through unchanged. It has 10
  // bytes, matching the record: 5 for "hello", 2 for the line break and 3 for "--B".
  std::string path = dir.Write("a.txt", "hello\r\n--B");
  auto f = FileOfSize(10);
  auto b = FormBody::Make(base::Context::Background(),
                          {{"json", "{\"GroupID\":7}"}, {"filename", "a.txt"}}, path, &f, "B");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  const std::string want =
      "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\na.txt"
      "\r\n--B\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{\"GroupID\":7}"
      "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "hello\r\n--B"
      "\r\n--B--\r\n";
  EXPECT_EQ((*b)->ContentType(), "multipart/form-data; boundary=B");
  EXPECT_EQ((*b)->Length(), static_cast<int64_t>(want.size()));
  // Chunks of 7 bytes cut each section: the 10 file bytes come as 7 and 3, the 9 bytes of the tail
  // as 7 and 2. The positions kept between reads must therefore be right.
  EXPECT_EQ(ReadWhole(**b, 7), want);
}

TEST(FormBodyTest, NoFieldsNoFileIsTheClosingBoundaryAlone) {
  auto b = FormBody::Make(base::Context::Background(), {}, "", nullptr, "B");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ReadWhole(**b), "\r\n--B--\r\n");
  // Two line breaks of 2 bytes each around the 5 characters of "--B--" make 9.
  EXPECT_EQ((*b)->Length(), 9);
}

TEST(FormBodyTest, FolderOrDeletedRecordSendsNoFile) {
  // Each round sets one of the two flags, so either one alone must keep the file out of the form.
  for (bool dir : {true, false}) {
    fileinfo::File f;
    f.IsDir = dir;
    f.Deleted = !dir;
    f.Size = 5;
    // The path does not exist: it must never be opened.
    auto b =
        FormBody::Make(base::Context::Background(), {{"json", "{}"}}, "/nonexistent/x", &f, "B");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_FALSE((*b)->HasFile());
    EXPECT_EQ(ReadWhole(**b),
              "--B\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{}\r\n--B--\r\n");
  }
}

// The first read of the file returns 0, which leads straight on to the tail. The part's header
// must still be there, followed by its blank line and the closing boundary.
TEST(FormBodyTest, EmptyFileHasAnEmptyPart) {
  TempDir dir;
  std::string path = dir.Write("empty", "");
  auto f = FileOfSize(0);
  auto b = FormBody::Make(base::Context::Background(), {}, path, &f, "B");
  ASSERT_TRUE(b.ok());
  std::string body = ReadWhole(**b);
  EXPECT_EQ(body,
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n");
  EXPECT_EQ((*b)->Length(), static_cast<int64_t>(body.size()));
}

TEST(FormBodyTest, NamesAreEscaped) {
  TempDir dir;
  // A Linux file name may hold quotes, backslashes and line feeds. Here the quote and the
  // backslash each gain a backslash, and the line feed becomes %0A.
  std::string path = dir.Write("x\"y\\z\nw.txt", "1");
  auto f = FileOfSize(1);
  // Unescaped, the line break in this field name would start a header line of its own; the last
  // check makes sure that no such line appears.
  auto b = FormBody::Make(base::Context::Background(), {{"a\"b\r\nX-Evil: 1", "v"}}, path, &f, "B");
  ASSERT_TRUE(b.ok());
  std::string body = ReadWhole(**b);
  EXPECT_NE(body.find("name=\"a\\\"b%0D%0AX-Evil: 1\""), std::string::npos) << body;
  EXPECT_NE(body.find("filename=\"x\\\"y\\\\z%0Aw.txt\""), std::string::npos) << body;
  EXPECT_EQ(body.find("\r\nX-Evil"), std::string::npos);
}

TEST(FormBodyTest, MissingFileFailsBeforeAnythingIsSent) {
  auto f = FileOfSize(1);
  auto b = FormBody::Make(base::Context::Background(), {}, "/nonexistent/f.txt", &f);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "open /nonexistent/f.txt: no such file or directory");
}

TEST(FormBodyTest, TwelveMiBInPiecesOfAtMostFive) {
  TempDir dir;
  std::string data(12582912, 'q');
  std::string path = dir.Write("big", data);
  auto f = FileOfSize(static_cast<int64_t>(data.size()));
  auto b = FormBody::Make(base::Context::Background(), {{"json", "{}"}}, path, &f, "B");
  ASSERT_TRUE(b.ok());
  std::string body = ReadWhole(**b);
  EXPECT_EQ((*b)->Length(),
            static_cast<int64_t>((*b)->Head().size() + 12582912 + (*b)->Tail().size()));
  EXPECT_EQ(static_cast<int64_t>(body.size()), (*b)->Length());
  // 12 MiB are read as 5, 5 and 2 MiB. The last read, which returns 0 at the end of the file, is
  // not counted.
  EXPECT_EQ((*b)->Pieces(), 3);
  EXPECT_EQ((*b)->LargestPiece(), kPieceSize);
}

TEST(BoundaryTest, SixtyHexDigitsFreshEachTime) {
  std::string a = NewBoundary(), b = NewBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 240 random bits are practically impossible, so a match would mean that the
  // boundary is not drawn anew.
  EXPECT_NE(a, b);
}

// A service that takes the whole form and checks it against the declared
// length; it answers `status`.
struct FormServer {
  explicit FormServer(int status = 200)
      : srv([this, status](Conn& c) {
          HttpRequest r;
          if (!c.ReadHead(r)) return;
          seen = r;
          size_t n =
              std::stoull(r.Header("Content-Length").empty() ? "0" : r.Header("Content-Length"));
          std::string body;
          if (!c.ReadBody(n, [&](std::string_view p) { body.append(p); })) return;
          // Stored before the answer goes out, so a client that has the answer finds the body in
          // place. If the form does not arrive in full, received stays empty.
          received = std::move(body);
          c.Respond(status, "x", "done");
        }) {}
  // These two must stay above srv: members are built in this order and destroyed in reverse, so
  // both exist before the server starts and until it is gone.
  HttpRequest seen;
  std::string received;
  ScriptedServer srv;
};

TEST(PostTest, TwelveMiBStreamedWithExactLength) {
  TempDir dir;
  std::string data(12582912, '\0');
  // Gives 0, 16, 32, 49 and so on, with 131 at i = 8. Zero bytes and values above 127 occur, so
  // the content has to be carried as binary data, not as text.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::string path = dir.Write("big.bin", data);
  auto f = FileOfSize(static_cast<int64_t>(data.size()));
  FormServer fs;
  auto r = Post(base::Context::Background(), "svc-token", fs.srv.URL() + "/api/v1/files/upload",
                {{"json", "{\"Path\":\"big.bin\"}"}, {"filename", "big.bin"}}, path, &f);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto body = network::ReadAll(**r, 100);
  EXPECT_EQ(body.value_or(""), "done");

  EXPECT_EQ(fs.seen.Header("Authorization"), "Bearer svc-token");
  std::string ct = fs.seen.Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary="));
  // The boundary is random for each form, so the expected bytes can be put together only after the
  // request has been seen.
  std::string boundary = ct.substr(strlen("multipart/form-data; boundary="));
  const std::string head =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nbig.bin" +
      "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" +
      "{\"Path\":\"big.bin\"}" + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(fs.seen.Header("Content-Length"),
            std::to_string(head.size() + data.size() + tail.size()));
  ASSERT_EQ(fs.received.size(), head.size() + data.size() + tail.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 12 MiB strings on a mismatch;
  // the size check above already reports a wrong length.
  EXPECT_TRUE(fs.received == head + data + tail);
}

// Even 201 counts as a failure, since Post accepts 200 alone. The server sends "x" as its reason,
// so the words expected here must come from the status code.
TEST(PostTest, StatusOtherThan200Fails) {
  for (auto [status, want] :
       {std::pair{201, "bad status: 201 Created"}, std::pair{401, "bad status: 401 Unauthorized"},
        std::pair{502, "bad status: 502 Bad Gateway"}}) {
    FormServer fs(status);
    auto r =
        Post(base::Context::Background(), "t", fs.srv.URL() + "/x", {{"json", "{}"}}, "", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::Status);
  }
}

using network::testing::CapturedStdout;

TEST(PostTest, FileShorterThanItsRecordFailsAndIsPrinted) {
  TempDir dir;
  std::string path = dir.Write("short", "12345");
  // The record promises 10 bytes where the file has 5, so the body ends 5 bytes short of the
  // declared length and sending must fail.
  auto f = FileOfSize(10);
  FormServer fs;
  CapturedStdout out;
  auto r = Post(base::Context::Background(), "t", fs.srv.URL() + "/x", {{"json", "{}"}}, path, &f);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("http: ContentLength="), std::string::npos) << r.error().Text();
  EXPECT_NE(out.Text().find("PostMultipart error: http: ContentLength="), std::string::npos)
      << out.Text();
}

TEST(PostTest, CancelWhileALargeFileIsSent) {
  TempDir dir;
  std::string path = dir.Write("big", std::string(12582912, 'z'));
  auto f = FileOfSize(12582912);
  // Set on the server's side and polled by the cancelling thread, hence atomic. It holds the
  // cancel back until part of the body has arrived, so the call is stopped in mid-transfer.
  std::atomic<bool> reading{false};
  ScriptedServer srv([&](Conn& c) {
    HttpRequest r;
    if (!c.ReadHead(r)) return;
    // Takes the body slowly, so the client is still sending when cancelled.
    c.ReadBody(12582912, [&](std::string_view) {
      reading = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel comes from a structured binding, so the lambda takes its own copy by an explicit
  // capture.
  std::thread canceller([&, cancel = cancel] {
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  auto r = Post(ctx, "t", srv.URL() + "/x", {{"json", "{}"}}, path, &f);
  // The join must come before the ASSERT: leaving the test with a thread still joinable would
  // terminate the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Breaking off the transfer may produce an error of its own, but Post asks the context first and
  // returns the context's error.
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(r.error().Is(base::Canceled()));
}

// A service may answer before it has read the body. The answer is only
// believed when the whole body went out; otherwise Post fails with what went
// wrong while sending.
TEST(PostTest, AnswerBeforeTheBodyCountsOnlyWhenTheBodyWentWhole) {
  constexpr int64_t kSize = 32 << 20;  // far more than the socket buffers hold
  struct Case {
    const char* name;
    int64_t declared;  // what the record says
    bool resetAfterAnswer;
    bool wantOK;
    const char* wantText;  // a part of the error text
  } cases[] = {
      {"body shorter than declared", kSize + 100, false, false, "http: ContentLength="},
      {"connection dropped after the answer", kSize, true, false, "write"},
      {"body sent whole", kSize, false, true, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path() + "/big.bin";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate gives the file its 32 MiB without writing them; the bytes read back as zeros.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
    auto f = FileOfSize(c.declared);
    std::atomic<size_t> received{0};
    ScriptedServer srv([&](Conn& conn) {
      HttpRequest r;
      if (!conn.ReadHead(r)) return;
      conn.Respond(200, "OK", "ok");  // before a byte of the body was read
      // The pause gives the answer time to reach the client while most of the body is still
      // unsent, as nothing has been read here yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c.resetAfterAnswer) {
        conn.Reset();
        return;
      }
      size_t n = std::stoull(r.Header("Content-Length"));
      conn.ReadBody(n, [&](std::string_view p) { received += p.size(); });
    });
    CapturedStdout out;
    auto r = Post(base::Context::Background(), "t", srv.URL() + "/x", {{"json", "{}"}}, path, &f);
    if (c.wantOK) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(network::ReadAll(**r, 100).value_or("?"), "ok") << c.name;
      // The whole form arrives (the server may still be reading it now).
      const size_t whole = static_cast<size_t>(kSize);  // and the fields around it
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Post may return before the server has read everything, so the count is polled for up to 20
      // seconds. It must pass 33554432, the file's size, because headers and boundaries come on
      // top.
      while (received.load() <= whole && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_GT(received.load(), whole) << c.name;
      EXPECT_EQ(out.Text(), "") << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Text().find(c.wantText), std::string::npos)
        << c.name << ": " << r.error().Text();
    // The comparison is exact: one line, with the same text as the returned error. In the
    // successful case above nothing may be printed.
    EXPECT_EQ(out.Text(), "PostMultipart error: " + r.error().Text() + "\n") << c.name;
  }
}

}  // namespace
}  // namespace mervox::multipart
