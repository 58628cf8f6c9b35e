#include "base/conn_slots.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace base {
namespace {

// Connected socket pairs: the server's end is registered, the test writes
// into the other end.
struct Pairs {
  explicit Pairs(int n) {
    for (int i = 0; i < n; ++i) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      server.push_back(sv[0]);
      client.push_back(sv[1]);
    }
  }
  ~Pairs() {
    for (int fd : server) ::close(fd);
    for (int fd : client) ::close(fd);
  }
  std::vector<int> server, client;
};

TEST(ConnSlots, ClosesTheLongestWaitingFirstAndNeverABusyOne) {
  Pairs p(4);
  ConnSlots s(3);
  auto a = s.Add(p.server[0]);
  auto b = s.Add(p.server[1]);
  auto c = s.Add(p.server[2]);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.Victim(), a);
  s.Set(a, ConnSlots::Phase::kBusy);
  EXPECT_EQ(s.Victim(), b);
  // A reply went out and the connection waits again: now it is the youngest.
  s.Set(b, ConnSlots::Phase::kBusy);
  s.Set(b, ConnSlots::Phase::kWaiting);
  EXPECT_EQ(s.Victim(), c);
  // Setting the same phase again does not make it younger.
  s.Set(c, ConnSlots::Phase::kWaiting);
  EXPECT_EQ(s.Victim(), c);
  // A body reader goes only when nothing waits for a head.
  s.Set(c, ConnSlots::Phase::kBody);
  EXPECT_EQ(s.Victim(), b);
  s.Set(b, ConnSlots::Phase::kBusy);
  EXPECT_EQ(s.Victim(), c);
  s.Set(c, ConnSlots::Phase::kBusy);
  EXPECT_EQ(s.Victim(), std::nullopt);
  EXPECT_FALSE(s.Room());
  s.Remove(a);
  EXPECT_TRUE(s.Room()) << "below the cap";
  EXPECT_EQ(s.Size(), 2u);
  s.Remove(a);  // twice is harmless
  EXPECT_EQ(s.Size(), 2u);
}

TEST(ConnSlots, PassesOverAConnectionWhoseRequestIsAlreadyThere) {
  Pairs p(2);
  ConnSlots s(2);
  auto a = s.Add(p.server[0]);
  auto b = s.Add(p.server[1]);
  ASSERT_EQ(::write(p.client[0], "GET", 3), 3);
  EXPECT_EQ(s.Victim(), b);
  ASSERT_EQ(::write(p.client[1], "GET", 3), 3);
  EXPECT_EQ(s.Victim(), std::nullopt);
  EXPECT_FALSE(s.Room());
  char buf[3];
  ASSERT_EQ(::read(p.server[0], buf, 3), 3);
  EXPECT_EQ(s.Victim(), a);
}

// Replies to callers that are not trusted: closed first for room, and never
// more of them at once than their budget, the oldest going first.
TEST(ConnSlots, UntrustedRepliesKeepToTheirBudgetAndGoFirst) {
  Pairs p(5);
  ConnSlots s(5, 2);
  auto a = s.Add(p.server[0]);
  auto b = s.Add(p.server[1]);
  auto c = s.Add(p.server[2]);
  auto d = s.Add(p.server[3]);
  auto e = s.Add(p.server[4]);
  s.Set(e, ConnSlots::Phase::kBusy);
  EXPECT_EQ(s.Set(a, ConnSlots::Phase::kUntrusted), std::nullopt);
  EXPECT_EQ(s.Victim(), a) << "before any waiting connection";
  EXPECT_EQ(s.Set(b, ConnSlots::Phase::kUntrusted), std::nullopt);
  EXPECT_EQ(s.Untrusted(), 2u);
  EXPECT_EQ(s.Set(c, ConnSlots::Phase::kUntrusted), a) << "over the budget: the oldest";
  s.Remove(a);
  EXPECT_EQ(s.Victim(), b);
  EXPECT_EQ(s.Set(d, ConnSlots::Phase::kUntrusted), b);
  s.Remove(b);
  // Every connection is busy or untrusted: there is room all the same.
  EXPECT_TRUE(s.Room());
  EXPECT_EQ(s.Victim(), c);
  EXPECT_EQ(s.Set(e, ConnSlots::Phase::kBusy), std::nullopt);
}

}  // namespace
}  // namespace base
