#include "devservice/controls.hpp"

#include <gtest/gtest.h>

namespace devservice {
namespace {

JournalEntry Entry(size_t pathBytes) {
  JournalEntry e;
  e.method = "GET";
  e.path = "/" + std::string(pathBytes, 'p');
  e.route = "/list";
  e.status = 404;
  return e;
}

TEST(JournalTest, WithoutTestControlsNothingIsKept) {
  Journal j(false);
  for (int i = 0; i < 10; ++i) j.Add(Entry(100));
  EXPECT_EQ(j.ToJSON().size(), 0u);
  EXPECT_EQ(j.Bytes(), 0u);
}

// Requests with long targets: the journal keeps the newest entries within
// its byte budget instead of growing with every request.
TEST(JournalTest, LongTargetsStayWithinTheByteBudget) {
  Journal j(true);
  const size_t perEntry = 64 * 1024;
  const size_t n = Journal::kMaxBytes / perEntry + 100;
  for (size_t i = 0; i < n; ++i) j.Add(Entry(perEntry));
  EXPECT_LE(j.Bytes(), Journal::kMaxBytes);
  auto log = j.ToJSON();
  ASSERT_GT(log.size(), 0u);
  EXPECT_LT(log.size(), n);
  EXPECT_GE(log.size(), Journal::kMaxBytes / (perEntry + 1024));
  // The newest stays, sequence numbers go on.
  EXPECT_EQ(log.back()["Seq"].get<int64_t>(), static_cast<int64_t>(n));
  EXPECT_EQ(log.front()["Seq"].get<int64_t>(), static_cast<int64_t>(n - log.size() + 1));
}

TEST(JournalTest, ShortEntriesAreKeptUpToTheCount) {
  Journal j(true);
  for (int i = 0; i < 5; ++i) j.Add(Entry(10));
  auto log = j.ToJSON();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["Seq"].get<int64_t>(), 1);
  EXPECT_EQ(log[0]["Method"].get<std::string>(), "GET");
}

}  // namespace
}  // namespace devservice
