#include "mervox/download/item_list_reader.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/select.hpp"
#include "mervox/fileinfo/testutil.hpp"

namespace mervox::download {
namespace {

class StringBody : public network::ReadCloser {
 public:
  explicit StringBody(std::string s, size_t piece = 1000) : s_(std::move(s)), piece_(piece) {}
  base::Result<size_t> Read(std::span<char> p) override {
    size_t n = std::min({p.size(), piece_, s_.size() - pos_});
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};

 private:
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
};

// Points TMPDIR at a fresh folder for one test, so leftovers can be seen.
class TmpDirEnv {
 public:
  TmpDirEnv() {
    char t[] = "/tmp/tw-rows-XXXXXX";
    dir_ = ::mkdtemp(t);
    if (const char* o = std::getenv("TMPDIR")) old_ = o;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TmpDirEnv() {
    if (old_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  bool Empty() const { return std::filesystem::is_empty(dir_); }

 private:
  std::string dir_, old_;
};

struct Outcome {
  std::optional<int64_t> count;
  std::vector<fileinfo::File> records;
  std::optional<base::Error> end;  // set when a value came on end
};

// Receives as the download pass does: the count or an end error, then
// records until the end value.
Outcome Drain(const RowStream& s) {
  Outcome o;
  bool done = false;
  base::Select()
      .Recv<int64_t>(s.count, [&](std::optional<int64_t> c) { o.count = c; })
      .Recv<base::Error>(s.end,
                         [&](std::optional<base::Error> e) {
                           o.end = e;
                           done = true;
                         })
      .Wait();
  while (!done) {
    base::Select()
        .Recv<fileinfo::File>(s.records,
                              [&](std::optional<fileinfo::File> f) {
                                if (f) o.records.push_back(*f);
                              })
        .Recv<base::Error>(s.end,
                           [&](std::optional<base::Error> e) {
                             o.end = e;
                             done = true;
                           })
        .Wait();
  }
  return o;
}

std::string Record(const std::string& path, int64_t size) {
  return "{\"ID\":0,\"GroupID\":7,\"IsDir\":false,\"Path\":\"" + path +
         "\",\"Size\":" + std::to_string(size) +
         ",\"ModTime\":\"2024-01-02T03:04:05.5Z\",\"ServerUpdatedAt\":\"2024-01-02T03:04:06Z\"}";
}

TEST(ItemListReaderTest, EmptyBodyGivesZeroAndTheEnd) {
  TmpDirEnv tmp;
  auto body = std::make_shared<StringBody>("");
  Outcome o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, true));
  ASSERT_TRUE(o.count.has_value());
  EXPECT_EQ(*o.count, 0);
  EXPECT_TRUE(o.records.empty());
  ASSERT_TRUE(o.end.has_value());
  EXPECT_TRUE(o.end->ok());
  EXPECT_TRUE(body->closed);
  EXPECT_TRUE(tmp.Empty());
}

TEST(ItemListReaderTest, TheTemporaryFileIsMadeInTheFolderNamed) {
  TmpDirEnv tmp;
  // A folder that is not there: the error names it, the temporary folder
  // stays untouched.
  auto body = std::make_shared<StringBody>(Record("a.txt", 1));
  Outcome o = Drain(
      SelectFromJSONWithCount(base::Context::Background(), body, true, "/nonexistent-spool"));
  ASSERT_TRUE(o.end.has_value());
  EXPECT_NE(o.end->Text().find("/nonexistent-spool/tmpfile-"), std::string::npos) << o.end->Text();
  EXPECT_FALSE(o.count.has_value());
  EXPECT_TRUE(tmp.Empty());
  char t[] = "/tmp/tw-spool-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  body = std::make_shared<StringBody>(Record("a.txt", 1));
  o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, true, dir));
  ASSERT_TRUE(o.end.has_value());
  EXPECT_TRUE(o.end->ok()) << o.end->Text();
  EXPECT_EQ(o.records.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(ItemListReaderTest, ConcatenatedRecordsInOrder) {
  TmpDirEnv tmp;
  // White space, line breaks and braces inside texts between and in records.
  std::string text = Record("a/b.txt", 3) + "\n" + Record("c {x} \\\"q\\\".txt", 4) + "  \r\n\t" +
                     Record("d", 0) + Record("e", 5);
  auto body = std::make_shared<StringBody>(text, 7);
  Outcome o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, true));
  ASSERT_TRUE(o.count.has_value());
  EXPECT_EQ(*o.count, 4);
  ASSERT_EQ(o.records.size(), 4u);
  EXPECT_EQ(o.records[0].Path, "a/b.txt");
  EXPECT_EQ(o.records[0].Size, 3);
  EXPECT_EQ(o.records[0].ModTime, base::Time::Date(2024, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ(o.records[1].Path, "c {x} \"q\".txt");
  EXPECT_EQ(o.records[2].Path, "d");
  EXPECT_EQ(o.records[3].Path, "e");
  ASSERT_TRUE(o.end.has_value());
  EXPECT_TRUE(o.end->ok());
  EXPECT_TRUE(tmp.Empty());
}

TEST(ItemListReaderTest, ARecordWithANegativeSizeIsDeliveredWithTheRest) {
  // A record the folder cannot hold is the download pass's to skip: the list
  // around it is read whole.
  TmpDirEnv tmp;
  std::string text = Record("a", 1) + Record("minus", -5) + Record("c", 2);
  auto body = std::make_shared<StringBody>(text);
  Outcome o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, true));
  ASSERT_TRUE(o.end.has_value());
  ASSERT_TRUE(o.end->ok()) << o.end->Text();
  ASSERT_TRUE(o.count.has_value());
  EXPECT_EQ(*o.count, 3);
  ASSERT_EQ(o.records.size(), 3u);
  EXPECT_EQ(o.records[1].Path, "minus");
  EXPECT_EQ(o.records[1].Size, -5);
  EXPECT_EQ(o.records[2].Path, "c");
}

TEST(ItemListReaderTest, BadInputEndsWithAnErrorAndNoCount) {
  const std::pair<const char*, std::string> cases[] = {
      {"a JSON array", "[" + Record("a", 1) + "]"},
      {"a record cut off", Record("a", 1) + "{\"Path\":\"b"},
      {"a record over the size limit cut off",
       Record("a", 1) + "{\"Path\":\"" + std::string(17 << 20, 'p')},
      {"a bare word", Record("a", 1) + " nope"},
      {"a comma between records", Record("a", 1) + "," + Record("b", 1)},
  };
  for (const auto& [name, text] : cases) {
    TmpDirEnv tmp;
    auto body = std::make_shared<StringBody>(text);
    Outcome o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, true));
    EXPECT_FALSE(o.count.has_value()) << name;
    EXPECT_TRUE(o.records.empty()) << name;
    ASSERT_TRUE(o.end.has_value()) << name;
    EXPECT_FALSE(o.end->ok()) << name;
    EXPECT_EQ(o.end->Kind(), base::ErrorKind::Data) << name << ": " << o.end->Text();
    EXPECT_TRUE(body->closed) << name;
    EXPECT_TRUE(tmp.Empty()) << name;
  }
}

// One record the service got wrong leaves the others to the folder: it is
// left out with a line that names it, the count is of the rest.
TEST(ItemListReaderTest, AnUnreadableRecordIsSkippedWithALineAndTheRestDelivered) {
  const std::string bigPath(17 << 20, 'p');  // over the 16 MiB record limit
  const std::pair<const char*, std::string> cases[] = {
      {"a Size that is text", "{\"GroupID\":7,\"Path\":\"bad-size\",\"Size\":\"big\"}"},
      {"a Size with a fraction", "{\"GroupID\":7,\"Path\":\"bad-size\",\"Size\":1.5}"},
      {"a time that is not RFC 3339",
       "{\"GroupID\":7,\"Path\":\"bad-time\",\"ModTime\":\"yesterday\"}"},
      {"a lone UTF-16 surrogate", "{\"GroupID\":7,\"Path\":\"lone-\\ud800-surrogate\"}"},
      {"no JSON inside the braces", "{\"Path\":\"b\",,}"},
      {"a record over the size limit", "{\"Path\":\"" + bigPath + "\"}"},
  };
  for (const auto& [what, bad] : cases) {
    TmpDirEnv tmp;
    fileinfo::testutil::Printed out;
    auto body =
        std::make_shared<StringBody>(Record("a", 1) + "\n" + bad + "\n" + Record("c", 2), 65536);
    Outcome o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, true));
    ASSERT_TRUE(o.end.has_value()) << what;
    EXPECT_TRUE(o.end->ok()) << what << ": " << o.end->Text();
    EXPECT_EQ(o.count.value_or(-1), 2) << what;
    ASSERT_EQ(o.records.size(), 2u) << what;
    EXPECT_EQ(o.records[0].Path, "a");
    EXPECT_EQ(o.records[1].Path, "c");
    const std::string text = out.Text();
    EXPECT_EQ(text.find("Skip service item - unreadable record: #2"),
              text.rfind("Skip service item"))
        << what << ": one line for the record\n"
        << text.substr(0, 2000);
    EXPECT_NE(text.find("Skip service item - unreadable record: #2"), std::string::npos)
        << what << "\n"
        << text.substr(0, 2000);
    EXPECT_LT(text.size(), 4096u) << what << ": the line does not copy the record";
    EXPECT_TRUE(tmp.Empty()) << what;
  }
}

TEST(ItemListReaderTest, ARecordLargerThanTheReadBuffer) {
  std::string longPath(200000, 'p');
  std::string text = Record(longPath, 1) + Record("x", 2);
  auto body = std::make_shared<StringBody>(text, 65536);
  Outcome o = Drain(SelectFromJSONWithCount(base::Context::Background(), body, false));
  ASSERT_EQ(o.count.value_or(-1), 2);
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(o.records[0].Path, longPath);
  EXPECT_FALSE(body->closed);  // not ours to close
}

TEST(ItemListReaderTest, ReceiverThatStopsListeningReleasesTheTask) {
  TmpDirEnv tmp;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto body = std::make_shared<StringBody>(Record("a", 1) + Record("b", 1));
  RowStream s = SelectFromJSONWithCount(ctx, body, true);
  ASSERT_EQ(s.count.Recv().value_or(-1), 2);
  ASSERT_TRUE(s.records.Recv().has_value());
  cancel();  // the consumer goes away after the first record
  // The task ends and closes its queues; nothing is left behind.
  while (s.count.Recv()) {
  }
  EXPECT_TRUE(s.count.Closed());
  EXPECT_TRUE(s.records.Closed());
  EXPECT_TRUE(s.end.Closed());
  EXPECT_TRUE(tmp.Empty());
}

TEST(ItemListReaderTest, CancelledBeforeTheFirstRecord) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Outcome o =
      Drain(SelectFromJSONWithCount(ctx, std::make_shared<StringBody>(Record("a", 1)), true));
  // The end value may or may not reach a receiver after the cancel; if it
  // does, it is the context's error.
  EXPECT_FALSE(o.count.has_value());
  if (o.end && *o.end) {
    EXPECT_TRUE(o.end->Is(base::Canceled()));
  }
}

// A reply that sends the first part of a list and then nothing more, with
// the connection kept open: Read blocks until the body is closed.
class StalledBody : public network::ReadCloser {
 public:
  explicit StalledBody(std::string head) : head_(std::move(head)) {}
  base::Result<size_t> Read(std::span<char> p) override {
    std::unique_lock lk(mu_);
    if (!head_.empty()) {
      size_t n = std::min(p.size(), head_.size());
      std::memcpy(p.data(), head_.data(), n);
      head_.erase(0, n);
      return n;
    }
    cv_.wait(lk, [&] { return closed_; });
    return base::Error(base::ErrorKind::Closed, "read on closed body");
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;
  bool closed_ = false;
};

TEST(ItemListReaderTest, AListThatStopsComingEndsWithAStallAndTheBodyClosed) {
  TmpDirEnv tmp;
  // Both ways of owning the body: the reader closes it on a stall either way,
  // since only that ends the blocked read.
  for (bool closeWhenDone : {true, false}) {
    base::ManualClock clock;
    auto body = std::make_shared<StalledBody>(Record("a.txt", 1) + "\n{\"ID\":0,");
    RowStream rows = SelectFromJSONWithCount(base::WithClock(base::Context::Background(), clock),
                                             body, closeWhenDone);
    // The watchdog's half-second ticks, as fast as it takes them, until the
    // reader has given up.
    std::atomic<bool> done{false};
    std::thread ticks([&] {
      while (!done) {
        clock.Advance(base::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Outcome o = Drain(rows);
    done = true;
    ticks.join();
    ASSERT_TRUE(o.end.has_value());
    EXPECT_EQ(o.end->Kind(), base::ErrorKind::Stall) << o.end->Text();
    EXPECT_NE(o.end->Text().find("download list"), std::string::npos) << o.end->Text();
    EXPECT_FALSE(o.count.has_value());
    EXPECT_TRUE(o.records.empty());
    EXPECT_TRUE(body->closed());
  }
  EXPECT_TRUE(tmp.Empty());
}

}  // namespace
}  // namespace mervox::download
