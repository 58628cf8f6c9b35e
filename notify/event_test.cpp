/*
 * Pins down the names of event bits, what an event record returns, and the texts of the fixed
 * errors. Names are compared as sets where only the content matters and as one exact string where
 * the order does. The error test also checks that wrapping keeps the cause recognisable.
 */
#include "notify/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/strings.hpp"

namespace notify {
namespace {

// A text without names splits into one empty part, hence the {""} in the cases.
std::set<std::string> Names(const std::string& s) {
  auto parts = base::Split(s, "|");
  return {parts.begin(), parts.end()};
}

TEST(EventString, NamesEveryContainedBit) {
  struct Case {
    Event e;
    std::set<std::string> want;
  };
  // 0x11900 is 0x100 + 0x800 + 0x1000 + 0x10000, that is Create, Rename, Write and FSEventsIsFile.
  const Case cases[] = {
      {0, {""}},
      {Create, {"notify.Create"}},
      {0x300, {"notify.Create", "notify.Remove"}},
      {All, {"notify.Create", "notify.Remove", "notify.Write", "notify.Rename"}},
      {Write | recursive, {"notify.Write", "recursive"}},
      {omit, {"omit"}},
      {0x11900, {"notify.Create", "notify.Rename", "notify.Write", "notify.FSEventsIsFile"}},
      {FSEventsMustScanSubDirs | FSEventsKernelDropped,
       {"notify.FSEventsMustScanSubDirs", "notify.FSEventsKernelDropped"}},
      {FSEventsHistoryDone, {"notify.FSEventsHistoryDone"}},
      {0x80000000, {""}},  // no named bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(Names(String(c.e)), c.want);
  }
}

TEST(EventString, EventBitsComeBeforePlatformFlags) {
  EXPECT_EQ(String(0x20100), "notify.Create|notify.FSEventsIsDir");
  EXPECT_EQ(estr().size(), 6u);
  // Of the nineteen platform flags four share their value with Create, Remove, Rename and Write,
  // which leaves fifteen.
  EXPECT_EQ(osestr().size(), 15u);
}

TEST(Event, RecordGivesBitPathAndPlatformRecord) {
  // 0x21100 holds FSEventsIsDir, Write and Create; Event() gives just the bit passed in, while
  // Sys() keeps the full flags.
  event e(FSEvent{"/a/b \"c\"", 42, 0x21100}, Write);
  EXPECT_EQ(e.Event(), Write);
  EXPECT_EQ(e.Path(), "/a/b \"c\"");
  EXPECT_EQ(e.Sys().ID, 42u);
  EXPECT_EQ(e.Sys().Flags, 0x21100u);
  EXPECT_EQ(e.String(), "notify.Write: \"/a/b \\\"c\\\"\"");
  auto d = e.isDir();
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(*d);
  // 0x10100 lacks the 0x20000 bit, so this is no folder.
  event f(FSEvent{"/x", 1, 0x10100}, Create);
  EXPECT_FALSE(*f.isDir());
}

TEST(Errors, FixedTexts) {
  EXPECT_EQ(errSkip().Text(), "notify: skip");
  EXPECT_EQ(errDepth().Text(), "exceeded allowed iteration count (circular symlink?)");
  EXPECT_EQ(errAlreadyWatched().Text(), "path is already watched");
  EXPECT_EQ(errNotWatched().Text(), "path is not being watched");
  EXPECT_EQ(errInvalidEventSet().Text(), "invalid event set provided");
  EXPECT_EQ(errCreate().Text(), "FSEventStreamCreate: NULL");
  EXPECT_EQ(errStart().Text(), "FSEventStreamStart: false");
  base::Error wrapped = pathError("canonical", "/x", errDepth());
  EXPECT_EQ(wrapped.Text(), "canonical /x: exceeded allowed iteration count (circular symlink?)");
  EXPECT_TRUE(wrapped.Is(errDepth()));
  EXPECT_FALSE(wrapped.Is(errSkip()));
}

}  // namespace
}  // namespace notify
