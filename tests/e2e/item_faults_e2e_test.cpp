// Two agents on one account while the service refuses one file of the first
// every time: the refused file is named and left for the next cycle, and
// everything else still syncs in both directions. The engines' waits are
// scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "base/json.hpp"
#include "tests/e2e/sync_device.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "pw-faults-e2e";
constexpr int64_t kGroup = 7;
// Real time for each wait, not for the whole test; the engines' time scale does not shorten it.
constexpr auto kLimit = std::chrono::seconds(120);

// Polls done every 200 ms and returns true as soon as it holds. The deadline is looked at only
// after done has said no, so done runs at least once, and a slow call to it can pass the limit.
bool WaitUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

class ItemFaultsSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()) << "devservice did not start"; }
  // Runs before the members are destroyed, so a running agent's output can still be read. It is
  // saved only when the test failed, in the current directory.
  void TearDown() override {
    if (!::testing::Test::HasFailure()) return;
    for (auto [d, name] : {std::pair{&a_, "a"}, std::pair{&b_, "b"}}) {
      // b_ starts late in the test, so a failure before that leaves it with no output to save.
      if (!d->running()) continue;
      const std::string file = std::string("e2e-item-faults-agent-") + name + ".log";
      std::ofstream(file) << d->agent().child().Stdout();
      std::cerr << "agent " << name << "'s output: " << fs::absolute(file).string() << "\n";
    }
  }

  // True only for a live entry of this group. An entry without GroupID reads as 0, which never
  // equals 7, and one without Deleted counts as live.
  bool ServiceHas(const std::string& path) {
    for (const auto& e : svc_.State())
      if (e.is_object() && e.value("GroupID", int64_t{0}) == kGroup &&
          e.value("Path", std::string()) == path && !e.value("Deleted", false))
        return true;
    return false;
  }
  // With lift false the service starts to refuse path, with lift true it stops. A failed ASSERT
  // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test too.
  void Refuse(const std::string& path, bool lift) {
    ASSERT_TRUE(svc_.Control(
        "refuse", base::Json{{"group", kGroup}, {"path", path}, {"lift", lift}}.dump()));
  }
  void Join(Device& d) { ASSERT_EQ(d.Join("ann@example.com", kPassword, "Docs"), ""); }

  // Declared before the devices because both are built from it; they are also destroyed before it.
  DevService svc_{{"--user", std::string("ann@example.com:") + kPassword, "--group",
                   std::to_string(kGroup) + ":Docs:ann@example.com"}};
  Device a_{svc_, "faults-a", {"TIDEWELL_ENGINE_TIME_SCALE=20"}};
  Device b_{svc_, "faults-b", {"TIDEWELL_ENGINE_TIME_SCALE=20"}};
};

TEST_F(ItemFaultsSync, FileTheServiceAlwaysRefusesLeavesTheRestSyncing) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/a.txt", "alpha");
  WriteWholeFile(A + "/refused.txt", "the service never takes this");
  WriteWholeFile(A + "/sub/z.txt", "zulu");
  // Set before the agent starts, so that even the first upload of the file is refused.
  ASSERT_NO_FATAL_FAILURE(Refuse("refused.txt", false));
  ASSERT_EQ(a_.Start(), "");
  ASSERT_NO_FATAL_FAILURE(Join(a_));
  const std::string line = "upload failed - left for the next cycle: " + A + "/refused.txt";
  EXPECT_TRUE(WaitUntil([&] { return a_.agent().child().Stdout().find(line) != std::string::npos; }))
      << "the refused file is never named";
  // One name sorts before refused.txt and one after it, so a sync that stopped at the refusal
  // would miss sub/z.txt.
  EXPECT_TRUE(WaitUntil([&] { return ServiceHas("a.txt") && ServiceHas("sub/z.txt"); }))
      << "the files beside the refused one never reached the service";
  EXPECT_TRUE(WaitUntil([&] { return a_.Status() == "Up to date"; }))
      << "the folder is held by the refused file: " << a_.Status();

  // The other device gets A's files, and its own file and one put on the
  // service reach A: both directions go on.
  ASSERT_EQ(b_.Start(), "");
  ASSERT_NO_FATAL_FAILURE(Join(b_));
  WriteWholeFile(B + "/from-b.txt", "bravo");
  ASSERT_TRUE(svc_.Control("put", base::Json{{"group", kGroup},
                                             {"path", "from-service.txt"},
                                             {"content", "from the service"}}
                                      .dump()));
  EXPECT_TRUE(WaitUntil([&] {
    return ReadWholeFile(B + "/a.txt") == "alpha" && ReadWholeFile(B + "/sub/z.txt") == "zulu";
  })) << "A's files never reached B";
  EXPECT_TRUE(WaitUntil([&] {
    return ReadWholeFile(A + "/from-b.txt") == "bravo" &&
           ReadWholeFile(A + "/from-service.txt") == "from the service";
  })) << "nothing from the service reached A";
  // These checks look once, without waiting. They come after files have gone both ways, when a
  // wrongly sent file has had time to show.
  EXPECT_FALSE(ServiceHas("refused.txt"));
  EXPECT_FALSE(fs::exists(B + "/refused.txt"));
  EXPECT_EQ(ReadWholeFile(A + "/refused.txt"), "the service never takes this")
      << "the refused file stays as it is";

  // Once the service takes it, a later cycle sends it.
  ASSERT_NO_FATAL_FAILURE(Refuse("refused.txt", true));
  // Lifting the refusal changes nothing in A's folder, so another file is written to set off a
  // cycle.
  WriteWholeFile(A + "/later.txt", "a change that starts a cycle");
  // Looking in B's folder covers the whole way: A's upload, the service and B's download.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadWholeFile(B + "/refused.txt") == "the service never takes this" &&
           ReadWholeFile(B + "/later.txt") == "a change that starts a cycle";
  })) << "the refused file was not sent once the service took it";
}

}  // namespace
}  // namespace e2e
