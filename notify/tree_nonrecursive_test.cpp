/*
 * Checks which single-folder watches the tree asks of a fake backend and which events reach its
 * subscribers. Each test registers queues through the tree, plays the backend's part by sending
 * events into the queue handed to the tree, and compares the recorded calls, where T stands for
 * the temporary folder. The tree reacts to folder events on its own threads, so the tests wait
 * before they look at the calls. An Error is true when it holds a failure, so ASSERT_FALSE around
 * Watch demands success.
 */
#include "notify/tree_nonrecursive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "notify/testing.hpp"

namespace notify {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class NonrecursiveTreeTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, since the backend needs the folder's path
  // and the tree needs the backend and the queue. They are destroyed in reverse, so the tree's
  // tasks have ended before the folder object goes.
  NonrecursiveTreeTest()
      : backend_(std::make_shared<FakeBackend>(dir_.Path())),
        c_(buffer),
        tree_(newNonrecursiveTree(backend_, c_)) {
    fs::create_directories(dir_.Path("D/a"));
    fs::create_directories(dir_.Path("D/b"));
  }
  std::string P(const std::string& rel) const { return dir_.Path(rel); }
  // A folder event as the backend would deliver it.
  void SendDirEvent(const std::string& rel, Event bit) {
    c_.Send(std::make_shared<event>(FSEvent{P(rel), 1, bit | FSEventsIsDir}, bit));
  }
  // Waits until the backend has seen n calls.
  bool WaitCalls(size_t n) {
    // 300 polls of 10 ms give the tree about three seconds. More than n calls also pass, so this
    // alone proves no exact count.
    for (int i = 0; i < 300; i++) {
      if (backend_->Calls().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeBackend> backend_;
  EventChan c_;
  std::unique_ptr<nonrecursiveTree> tree_;
};

TEST_F(NonrecursiveTreeTest, RecursiveWatchFollowsFoldersMadeAndRemoved) {
  EventChan q(16);
  ASSERT_FALSE(tree_->Watch(P("D/..."), q, nullptr, {All}));
  // Every folder has its own plain watch, and every one asks for creations.
  EXPECT_THAT(backend_->Calls(),
              UnorderedElementsAre("Watch T/D 0x1b00", "Watch T/D/a 0x1b00", "Watch T/D/b 0x1b00"));
  // Both folders exist before the one event for D/n is sent. No event names inner, so its watch
  // can only come from reading the tree below D/n: 3 calls from the set-up plus 2 make 5.
  fs::create_directories(P("D/n/inner"));
  SendDirEvent("D/n", Create);
  ASSERT_TRUE(WaitCalls(5));
  EXPECT_THAT(backend_->Watched(), ::testing::Contains(::testing::Key("T/D/n/inner")));
  EXPECT_TRUE(testing::WaitFor(q, P("D/n"), Create));

  SendDirEvent("D/a", Remove);
  ASSERT_TRUE(WaitCalls(6));
  EXPECT_EQ(backend_->Calls().back(), "Unwatch T/D/a");
  EXPECT_TRUE(testing::WaitFor(q, P("D/a"), Remove));

  // Events reach the subscriber from every watched folder, and a plain file
  // made or removed changes no watch.
  c_.Send(std::make_shared<event>(FSEvent{P("D/n/inner/f"), 2, Create | FSEventsIsFile}, Create));
  EXPECT_TRUE(testing::WaitFor(q, P("D/n/inner/f"), Create));
  EXPECT_EQ(backend_->Calls().size(), 6u);

  tree_->Stop(q);
  EXPECT_THAT(backend_->Watched(), IsEmpty());
}

TEST_F(NonrecursiveTreeTest, FilterKeepsFoldersUnwatchedAtSetUpOnly) {
  // The filter does not match "below" itself, so its missing watch shows that a refused folder is
  // not descended into.
  fs::create_directories(P("D/skip/below"));
  fs::create_directories(P("D/a/skip"));
  auto filter = [](const std::string& p) {
    // Without the size check a path shorter than five characters would wrap the unsigned start
    // position, and substr would throw.
    return p.size() >= 5 && p.substr(p.size() - 5) == "/skip";
  };
  EventChan q(16);
  ASSERT_FALSE(tree_->Watch(P("D/..."), q, filter, {Create}));
  EXPECT_THAT(backend_->Calls(),
              UnorderedElementsAre("Watch T/D 0x100", "Watch T/D/a 0x100", "Watch T/D/b 0x100"));
  fs::create_directories(P("D/b/skip"));
  SendDirEvent("D/b/skip", Create);  // made later: watched whatever the filter says
  ASSERT_TRUE(WaitCalls(4));
  EXPECT_EQ(backend_->Calls().back(), "Watch T/D/b/skip 0x100");
}

TEST_F(NonrecursiveTreeTest, SubsetSubscriberAndPlainWatches) {
  EventChan q1(16), q2(16), q3(16);
  ASSERT_FALSE(tree_->Watch(P("D/..."), q1, nullptr, {All}));
  size_t n = backend_->Calls().size();
  ASSERT_FALSE(tree_->Watch(P("D/..."), q2, nullptr, {Write}));
  EXPECT_EQ(backend_->Calls().size(), n);  // a subset of the bits: no backend call
  ASSERT_FALSE(tree_->Watch(P("D/a"), q3, nullptr, {Write}));
  EXPECT_EQ(backend_->Calls().size(), n);

  c_.Send(std::make_shared<event>(FSEvent{P("D/a/f"), 3, Write}, Write));
  EXPECT_TRUE(testing::WaitFor(q1, P("D/a/f"), Write));
  EXPECT_TRUE(testing::WaitFor(q2, P("D/a/f"), Write));
  EXPECT_TRUE(testing::WaitFor(q3, P("D/a/f"), Write));

  // The watches shrink from All to Write plus Create: q2 asked for Write only, but its recursive
  // watch needs Create to learn of new folders.
  tree_->Stop(q1);
  // q2 keeps its Write watches; nothing else.
  for (auto& [path, v] : backend_->Watched()) EXPECT_EQ(v.first, Write | Create) << path;
  tree_->Stop(q2);
  tree_->Stop(q3);
  EXPECT_THAT(backend_->Watched(), IsEmpty());
}

TEST_F(NonrecursiveTreeTest, PlainWatchFailureIsTakenBack) {
  EventChan q(4);
  backend_->FailNext("Watch");
  EXPECT_TRUE(tree_->Watch(P("D"), q, nullptr, {Create}));
  // The same call must reach the backend again. Had the failed attempt left its Create bit behind,
  // this one would find nothing to add and make no call.
  ASSERT_FALSE(tree_->Watch(P("D"), q, nullptr, {Create}));
  EXPECT_THAT(backend_->Calls(), ElementsAre("Watch T/D 0x100", "Watch T/D 0x100"));
  EXPECT_TRUE(tree_->Watch(P("D"), q, nullptr, {0}).Is(errInvalidEventSet()));
}

}  // namespace
}  // namespace notify
