// tests/e2e/sync_pair: the fixture of the two-agent tests. One devservice
// with one account and its group "Docs", and two devices A and B on it, each
// with its own agent and service token, the engines' waits scaled down
// (TIDEWELL_ENGINE_TIME_SCALE). ExpectEqual waits until both folders hold
// the same tree and both agents say "Up to date", then compares the whole
// trees in one assertion. A failed test keeps both agents' whole output and
// the service's entries and request journal beside the test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "tests/e2e/sync_device.hpp"

namespace e2e {

// One device of a pair; its steps assert.
class PairDevice : public Device {
 public:
  PairDevice(DevService& svc, const std::string& label, std::string email, std::string password)
      : Device(svc, label, {"TIDEWELL_ENGINE_TIME_SCALE=20"}),
        email_(std::move(email)),
        password_(std::move(password)) {}
  // A busy machine can hold an agent's start past the start-up wait: it is
  // started again, as the app would.
  void Start() {
    std::string err;
    for (int i = 0; i < 3; ++i)
      if ((err = Device::Start()).empty()) break;
    ASSERT_EQ(err, "");
  }
  void Join() { ASSERT_EQ(Device::Join(email_, password_, "Docs"), ""); }

 private:
  std::string email_;
  std::string password_;
};

class SyncPair : public ::testing::Test {
 public:
  static constexpr int64_t kGroup = 7;
  static constexpr auto kSettleLimit = std::chrono::seconds(180);
  // What of a tree a comparison looks at.
  using TreeView = std::function<Tree(Tree)>;

 protected:
  // label names the devices' folders and the files a failed test leaves.
  explicit SyncPair(const std::string& label)
      : label_(label),
        svc_({"--user", "ann@example.com:pw-" + label + "-e2e", "--group",
              std::to_string(kGroup) + ":Docs:ann@example.com"}),
        a_(svc_, label + "-a", "ann@example.com", "pw-" + label + "-e2e"),
        b_(svc_, label + "-b", "ann@example.com", "pw-" + label + "-e2e") {}

  void SetUp() override { ASSERT_TRUE(svc_.ok()) << "devservice did not start"; }
  void TearDown() override {
    if (!::testing::Test::HasFailure()) return;
    namespace fs = std::filesystem;
    for (auto [d, name] : {std::pair{&a_, "a"}, std::pair{&b_, "b"}}) {
      if (!d->running()) continue;
      const std::string file = "e2e-" + label_ + "-agent-" + name + ".log";
      std::ofstream(file) << d->agent().child().Stdout();
      std::cerr << "agent " << name << "'s output: " << fs::absolute(file).string() << "\n";
    }
    std::ofstream("e2e-" + label_ + "-service-state.json") << svc_.State().dump(1);
    std::ofstream("e2e-" + label_ + "-service-journal.json") << svc_.Journal().dump(1);
  }

  // Waits until A's tree (as viewA shows it) and B's (as viewB shows it) are
  // the same and both agents report "Up to date"; then compares the trees.
  void ExpectEqual(const std::string& what, const TreeView& viewA = nullptr,
                   const TreeView& viewB = nullptr) {
    auto seen = [](const TreeView& view, const std::string& root) {
      return view ? view(Snapshot(root)) : Snapshot(root);
    };
    // The statuses are the ones seen together with equal trees: read again
    // later, an idle agent's next periodic check may already show "1 of 6".
    std::string statusA, statusB;
    auto end = std::chrono::steady_clock::now() + kSettleLimit;
    while (std::chrono::steady_clock::now() < end) {
      statusA = a_.Status();
      statusB = b_.Status();
      if (seen(viewA, a_.folder()) == seen(viewB, b_.folder()) && statusA == "Up to date" &&
          statusB == "Up to date")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(seen(viewB, b_.folder()), seen(viewA, a_.folder())) << what;
    if (::testing::Test::HasFailure()) {
      for (PairDevice* d : {&a_, &b_}) {
        if (!d->running()) continue;
        std::string out = d->agent().child().Stdout();
        std::cerr << "---- agent output (last part) ----\n"
                  << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n";
      }
    }
    EXPECT_EQ(statusA, "Up to date") << what;
    EXPECT_EQ(statusB, "Up to date") << what;
  }

  std::string label_;
  DevService svc_;
  PairDevice a_;
  PairDevice b_;
};

}  // namespace e2e
