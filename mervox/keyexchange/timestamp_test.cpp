#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mervox/keyexchange/keyexchange.hpp"

namespace mervox::keyexchange {
namespace {

constexpr int64_t T = 1700000000500;  // the reader's current millisecond

// T plus 0.7 ms: the fraction is dropped, not rounded.
base::Time At(int64_t ms) { return base::Time::FromUnixMilli(ms).Add(base::microseconds(700)); }

TEST(Timestamp, CurrentTimestampDropsTheFraction) {
  base::ManualClock clock(base::Time::FromUnix(1700000000, 999999));
  EXPECT_EQ(CurrentTimestamp(clock), 1700000000000);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(CurrentTimestamp(clock), 1700000000001);
  EXPECT_EQ(CurrentTimestampString(clock), "1700000000001");
  EXPECT_EQ(CurrentTimestampBytes(clock), "1700000000001");
  // The real clock: within a second of the system's time.
  const int64_t now = base::Time::SystemNow().UnixMilli();
  EXPECT_LE(std::abs(CurrentTimestamp() - now), 1000);
}

TEST(Timestamp, AuthTimestampTable) {
  base::ManualClock clock(At(T));
  const int64_t L = T - 20;  // the last accepted stamp
  struct Case {
    const char* name;
    std::string ad;
    int64_t latest;
    bool ok;
    const char* err;  // expected error text, or nullptr
  };
  const std::vector<Case> cases = {
      {"the last accepted stamp", std::to_string(L), L, false, nullptr},
      {"older than the last", std::to_string(L - 1), L, false, nullptr},
      {"now", std::to_string(T), L, true, nullptr},
      {"10 ms old", std::to_string(T - 10), L, true, nullptr},
      {"11 ms old", std::to_string(T - 11), L, false, nullptr},
      {"1 ms ahead", std::to_string(T + 1), L, false, nullptr},
      {"far ahead", std::to_string(T + 100000), L, false, nullptr},
      {"fresh but not newer than the last", std::to_string(T - 3), T - 3, false, nullptr},
      {"with a plus sign", "+" + std::to_string(T), L, true, nullptr},
      {"negative latest, negative stamp", "-5", INT64_MIN, false, nullptr},
      {"not a number", "abc", L, false, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"empty", "", L, false, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"a sign alone", "-", L, false, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"trailing blank", std::to_string(T) + " ", L, false,
       "strconv.ParseInt: parsing \"1700000000500 \": invalid syntax"},
      {"leading blank", " 1", L, false, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"fraction", "1700000000500.0", L, false,
       "strconv.ParseInt: parsing \"1700000000500.0\": invalid syntax"},
      {"out of range", "9223372036854775808", L, false,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"far out of range", "99999999999999999999999", L, false,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"control byte", std::string("1\x01", 2), L, false,
       "strconv.ParseInt: parsing \"1\\x01\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = AuthTimestamp(c.ad, c.latest, clock);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->ok, c.ok) << c.name;
    EXPECT_EQ(r->timestamp, c.ok ? std::stoll(c.ad) : 0) << c.name;
  }
}

TEST(Timestamp, ExtremeStampsNeverOverflow) {
  base::ManualClock clock(At(T));
  for (const char* ad : {"-9223372036854775807", "-9223372036854775808", "9223372036854775807"}) {
    auto r = AuthTimestamp(ad, INT64_MIN, clock);
    ASSERT_TRUE(r.ok()) << ad;
    EXPECT_FALSE(r->ok) << ad;
  }
}

TEST(TimestampGate, StartsAtItsOwnStartAndKeepsTheNewest) {
  base::ManualClock clock(At(T));
  TimestampGate gate(clock);
  EXPECT_EQ(gate.Latest(), T);
  // Sealed before the gate existed: refused.
  EXPECT_FALSE(gate.Authenticate(std::to_string(T - 1)).value());
  // Same millisecond as the start is not newer either.
  EXPECT_FALSE(gate.Authenticate(std::to_string(T)).value());

  clock.Advance(base::milliseconds(5));  // now T+5
  auto first = gate.Check(std::to_string(T + 2));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->timestamp, T + 2);
  EXPECT_EQ(gate.Latest(), T + 2);
  // Replay of the accepted stamp.
  EXPECT_FALSE(gate.Authenticate(std::to_string(T + 2)).value());
  // An older but still fresh stamp never replaces the newer one.
  EXPECT_FALSE(gate.Authenticate(std::to_string(T + 1)).value());
  EXPECT_EQ(gate.Latest(), T + 2);
  EXPECT_TRUE(gate.Authenticate(std::to_string(T + 5)).value());
  // A parse error is passed on and changes nothing.
  auto bad = gate.Authenticate("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(gate.Latest(), T + 5);
  // A stale stamp is refused once the clock moved past the window.
  clock.Advance(base::milliseconds(20));  // now T+25
  EXPECT_FALSE(gate.Authenticate(std::to_string(T + 14)).value());
  EXPECT_TRUE(gate.Authenticate(std::to_string(T + 15)).value());
}

TEST(TimestampGate, ParallelChecksOfOneStampAcceptItOnce) {
  base::ManualClock clock(At(T));
  TimestampGate gate(clock, T - 100);
  for (int round = 0; round < 20; ++round) {
    const std::string stamp = std::to_string(T - 10 + round % 10);
    TimestampGate fresh(clock, T - 100);
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = fresh.Authenticate(stamp);
        if (r.ok() && *r) ++accepted;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1) << stamp;
  }
}

TEST(TimestampGate, AsTheEnvelopeCheck) {
  // The gate plugged into the envelope reader: the same body twice is
  // refused the second time with the fixed error.
  base::ManualClock clock(At(T));
  auto agent = New_Curve25519_SHA256_HKDF_AESGCM("");
  ASSERT_TRUE(agent.ok());
  auto app = New_Curve25519_SHA256_HKDF_AESGCM(agent->PublicKeyBase64());
  ASSERT_TRUE(app.ok());
  ASSERT_FALSE(agent->SetExternalPublicKey(app->PublicKeyBase64()));
  TimestampGate gate(clock, T - 50);
  AuthFunc check = [&](std::string_view ad) { return gate.Authenticate(ad); };
  auto body = app->EncryptToJSON(R"({"Type":"ping","ID":"","Data":"[]"})", std::to_string(T));
  ASSERT_TRUE(body.ok());
  base::Json v;
  EXPECT_FALSE(agent->UnmarshalJSONAndDecryptFromJSONWithADCheck(*body, v, check));
  EXPECT_TRUE(
      agent->UnmarshalJSONAndDecryptFromJSONWithADCheck(*body, v, check).Is(ErrAdditionalData()));
  auto notNumber = app->EncryptToJSON("{}", "soon");
  ASSERT_TRUE(notNumber.ok());
  auto err = agent->UnmarshalJSONAndDecryptFromJSONWithADCheck(*notNumber, v, check);
  EXPECT_EQ(err.Text(), "strconv.ParseInt: parsing \"soon\": invalid syntax");
}

}  // namespace
}  // namespace mervox::keyexchange
