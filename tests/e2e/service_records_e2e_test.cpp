// One agent and devservice, with records on the service that this machine
// cannot hold: they are skipped, and every other file keeps syncing both
// ways. The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "tests/e2e/sync_device.hpp"

namespace e2e {
namespace {

constexpr char kPassword[] = "pw-items-e2e";
constexpr int64_t kGroup = 7;
constexpr auto kLimit = std::chrono::seconds(120);

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

size_t Count(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class ItemFaultsSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()) << "devservice did not start"; }
  void TearDown() override {
    if (!::testing::Test::HasFailure() || !dev_.running()) return;
    std::string out = Output();
    std::cerr << "---- agent output (last part) ----\n"
              << out.substr(out.size() > 8000 ? out.size() - 8000 : 0) << "\n";
  }

  std::string Output() { return dev_.agent().child().Stdout(); }
  bool ServiceHas(const std::string& path) {
    for (const auto& e : svc_.State())
      if (e.is_object() && e.value("GroupID", int64_t{0}) == kGroup &&
          !e.value("Deleted", false) && e.value("Path", std::string()) == path)
        return true;
    return false;
  }
  // The idle loop's statistics requests so far.
  int StatusChecks() {
    int n = 0;
    for (const auto& e : svc_.Journal())
      if (e.value("Route", "") == "/api/v1/files/stats") ++n;
    return n;
  }
  // A file from another device.
  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(svc_.Control(
        "put", base::Json{{"group", kGroup}, {"path", path}, {"content", content}}.dump()))
        << path.size();
  }

  DevService svc_{{"--user", std::string("kim@example.com:") + kPassword, "--group",
                   std::to_string(kGroup) + ":Docs:kim@example.com"}};
  Device dev_{svc_, "items", {"TIDEWELL_ENGINE_TIME_SCALE=20"}};
};

// Another device's names that this file system cannot take (5,000 bytes;
// 300 bytes of UTF-8 in 200 UTF-16 units) reach the service: the agent
// skips them with one line each, goes idle ("Up to date"), keeps its statistics
// in step with the service's, and goes on syncing files both ways.
TEST_F(ItemFaultsSync, ServiceRecordWithAnOverlongNameLeavesTheRestSyncing) {
  WriteWholeFile(dev_.folder() + "/first.txt", "first");
  ASSERT_EQ(dev_.Start(), "");
  ASSERT_EQ(dev_.Join("kim@example.com", kPassword, "Docs"), "");
  ASSERT_TRUE(WaitUntil([&] { return ServiceHas("first.txt"); }));
  ASSERT_TRUE(WaitUntil([&] { return Output().find("Up to date:") != std::string::npos; }));

  std::string utf8;
  for (int i = 0; i < 100; ++i) utf8 += "\xc3\xa9";
  utf8 += std::string(100, 'u');
  const std::string longName(5000, 'L');
  ASSERT_NO_FATAL_FAILURE(Put(longName, "long"));
  ASSERT_NO_FATAL_FAILURE(Put("sub/" + utf8, "wide"));
  ASSERT_NO_FATAL_FAILURE(Put("sub/beside.txt", "beside"));

  const std::string skip = "Skip service item - cannot be placed here: " + dev_.folder() + "/";
  ASSERT_TRUE(WaitUntil([&] {
    const std::string out = Output();
    return out.find(skip + longName + " ") != std::string::npos &&
           out.find(skip + "sub/" + utf8 + " ") != std::string::npos;
  })) << "the records were never skipped";
  const size_t from = Output().find(skip);
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(dev_.folder() + "/sub/beside.txt") == "beside"; }))
      << "the record beside them was never applied";
  // Idle with them on the service, through three status checks of the idle
  // loop: the statistics count them as the service does.
  const int checks = StatusChecks();
  EXPECT_TRUE(WaitUntil([&] { return StatusChecks() >= checks + 3; }))
      << "the agent never settled";

  // Both ways, still.
  ASSERT_NO_FATAL_FAILURE(Put("later.txt", "from the service"));
  EXPECT_TRUE(WaitUntil([&] {
    return ReadWholeFile(dev_.folder() + "/later.txt") == "from the service";
  }));
  WriteWholeFile(dev_.folder() + "/mine.txt", "from here");
  EXPECT_TRUE(WaitUntil([&] { return ServiceHas("mine.txt"); }));
  // And idle again after them.
  const int later = StatusChecks();
  EXPECT_TRUE(WaitUntil([&] { return StatusChecks() > later; }));

  const std::string out = Output();
  EXPECT_EQ(Count(out, "startClient checkServer error", from), 0u);
  EXPECT_EQ(Count(out, "local and server stats are not equal", from), 0u);
  EXPECT_TRUE(ServiceHas(longName)) << "the service's copy is left alone";
  EXPECT_TRUE(ServiceHas("sub/" + utf8));
}

}  // namespace
}  // namespace e2e
