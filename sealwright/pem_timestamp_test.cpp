// The PEM search on pieces of the agent's output, and the millisecond stamps:
// truncation, reading, and a sequence that never repeats a stamp.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/base64.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/pem.hpp"
#include "sealwright/timestamp.hpp"

namespace sealwright {
namespace {

constexpr char kKey[] = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
const std::string kBegin = "-----BEGIN PUBLIC KEY-----";
const std::string kEnd = "-----END PUBLIC KEY-----";

TEST(PEM, SearchTable) {
  const std::string block = kBegin + "\n" + kKey + "\n" + kEnd + "\n\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"start-up lines and block in one chunk", "auth token:\n" + block, std::string(kKey)},
      {"block alone", block, std::string(kKey)},
      {"no end marker", kBegin + "\n" + kKey + "\nnext line", std::string(kKey) + "\nnext line"},
      {"no end marker, chunk ends with the body line", kBegin + "\n" + kKey + "\n",
       std::string(kKey) + "\n"},
      {"carriage return after the begin line", kBegin + "\r\n" + kKey + "\n" + kEnd, std::nullopt},
      {"chunk ends right after the begin line", "x\n" + kBegin + "\n", std::nullopt},
      {"begin marker without a line feed", "x " + kBegin, std::nullopt},
      {"empty line, then the end marker", kBegin + "\n\n" + kEnd + "\n", std::nullopt},
      {"end marker right behind the begin line", kBegin + "\n" + kEnd + "\nrest", kEnd + "\nrest"},
      {"two blocks: the first counts", block + kBegin + "\nSECOND\n" + kEnd + "\n",
       std::string(kKey)},
      {"diagnostics only", "server groups: [Docs]\n", std::nullopt},
      {"another label", "-----BEGIN PRIVATE KEY-----\n" + std::string(kKey) + "\n", std::nullopt},
      {"lower case", "-----begin public key-----\n" + std::string(kKey) + "\n", std::nullopt},
      {"multi-line body kept", kBegin + "\nAAAA\nBBBB\n" + kEnd, std::string("AAAA\nBBBB")},
      {"no trimming", kBegin + "\n  " + kKey + " \n" + kEnd, "  " + std::string(kKey) + " "},
      {"a begin without line feed, then a real block", kBegin + " " + block, std::string(kKey)},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PEMSearchString(c.text), c.want) << c.name;
    auto r = PEMFromString(c.text);
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrPEMDoesNotExist())) << c.name;
      EXPECT_EQ(r.error().Text(), "doesNotExist");
    }
  }
}

TEST(Timestamp, TruncatesTheMillisecond) {
  const int64_t n = 1700000000123;
  struct Case {
    int64_t micros;  // past n milliseconds
    int64_t want;
  };
  for (const Case& c : {Case{0, n}, Case{400, n}, Case{500, n}, Case{999, n}, Case{1000, n + 1}}) {
    base::ManualClock clock(base::Time::FromUnixMilli(n).Add(base::microseconds(c.micros)));
    EXPECT_EQ(KeyExchangeCurrentTimestamp(clock), c.want) << c.micros;
    EXPECT_EQ(KeyExchangeCurrentTimestampString(clock), std::to_string(c.want));
    EXPECT_EQ(KeyExchangeCurrentTimestampData(clock), std::to_string(c.want));
  }
}

TEST(Timestamp, ReadingTable) {
  struct Case {
    std::string text;  // base64 of this, unless raw
    bool raw;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1700000000123", false, 1700000000123},
      {"0", false, 0},
      {"-5", false, -5},
      {"+7", false, 7},
      {"007", false, 7},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"9223372036854775808", false, std::nullopt},
      {"1700000000123 ", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"", false, std::nullopt},
      {"-", false, std::nullopt},
      {"+-5", false, std::nullopt},
      {"1e3", false, std::nullopt},
      {"12\xff", false, std::nullopt},
      {"not base64!", true, std::nullopt},
      {"MTIz", true, 123},
      {"MTIz\n", true, std::nullopt},
      {"MTI", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string b64 = c.raw ? c.text : base::Base64Encode(c.text);
    EXPECT_EQ(KeyExchangeTimestamp(b64), c.want) << c.text;
  }
}

// Two stamps asked for in one millisecond: the second waits for the next one.
TEST(StampSequence, WaitsOutTheMillisecond) {
  base::ManualClock clock(base::Time::FromUnixMilli(1700000000000).Add(base::microseconds(300)));
  StampSequence seq(clock);
  EXPECT_EQ(seq.Next(), 1700000000000);
  int64_t second = 0;
  std::thread t([&] { second = seq.Next(); });
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(second, 0);
  clock.Advance(base::microseconds(699));
  EXPECT_TRUE(clock.WaitForPending(1));  // still waiting: 999.999 µs is not the next millisecond
  clock.Advance(base::microseconds(1));
  t.join();
  EXPECT_EQ(second, 1700000000001);
  // A clock that is already past the last stamp gives its own millisecond.
  clock.Advance(base::milliseconds(5));
  EXPECT_EQ(seq.Next(), 1700000000006);
  clock.Advance(base::milliseconds(1));
  EXPECT_EQ(seq.NextData(), "1700000000007");
  EXPECT_EQ(seq.Last(), 1700000000007);
}

// On the real clock, stamps from several threads are all distinct, strictly
// increasing per thread and never ahead of the clock.
TEST(StampSequence, DistinctAcrossThreadsAndNeverAhead) {
  StampSequence seq;
  std::mutex mu;
  std::set<int64_t> all;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      int64_t last = 0;
      for (int j = 0; j < 25; ++j) {
        int64_t s = seq.Next();
        EXPECT_GT(s, last);
        EXPECT_LE(s, KeyExchangeCurrentTimestamp());
        last = s;
        std::lock_guard l(mu);
        EXPECT_TRUE(all.insert(s).second) << s;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), 100u);
}

}  // namespace
}  // namespace sealwright
