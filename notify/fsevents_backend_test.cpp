#include "notify/fsevents_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notify/testing.hpp"
#include "platform/fsevents/syscalls.hpp"

namespace notify {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using E = std::pair<std::string, Event>;

// A watch without a stream, fed with record lists as the platform would
// deliver them.
class Fed {
 public:
  Fed(std::string path, Event events, int32_t rec, bool flushed = true) {
    w.c = c;
    w.path = std::move(path);
    w.events = events;
    w.isrec = rec;
    w.flushed = flushed;
  }
  std::vector<E> Feed(const std::vector<FSEvent>& list) {
    w.Dispatch(list);
    std::vector<E> out;
    while (auto ev = c.TryRecv()) out.emplace_back((*ev)->Path(), (*ev)->Event());
    return out;
  }
  EventChan c{256};
  notify::watch w;
};

TEST(StreamDispatch, RecordsBeforeTheHistoryMarkerAreDropped) {
  Fed f("/w", All, 1, false);
  auto got = f.Feed({{"/w/a", 1, Create | FSEventsIsFile},
                     {"/w/b", 2, Create | FSEventsIsFile},
                     {"/w", 3, FSEventsHistoryDone},
                     {"/w/c", 4, Create | FSEventsIsFile},
                     {"/w/d", 5, Write | FSEventsIsFile}});
  EXPECT_THAT(got, ElementsAre(E{"/w/c", Create}, E{"/w/d", Write}));
  EXPECT_TRUE(f.w.flushed);
}

TEST(StreamDispatch, CombinedFlagsSplitFromTheLowestBit) {
  Fed f("/w", All, 1);
  EXPECT_THAT(f.Feed({{"/w/f", 7, 0x11900}}),
              ElementsAre(E{"/w/f", Create}, E{"/w/f", Rename}, E{"/w/f", Write}));
  // The same name created again without a removal in between: no second Create.
  EXPECT_THAT(f.Feed({{"/w/f", 8, 0x11900}}), ElementsAre(E{"/w/f", Rename}, E{"/w/f", Write}));
  // Each event carries the whole platform record.
  f.w.Dispatch({{"/w/g", 9, 0x11100}});
  auto ev = f.c.TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Sys().ID, 9u);
  EXPECT_EQ((*ev)->Sys().Flags, 0x11100u);
}

TEST(StreamDispatch, StripRule) {
  constexpr Event M = FSEventsInodeMetaMod;
  struct Case {
    uint32_t state, flags, wantBits, wantState;
  };
  constexpr uint32_t Out = ::fsevents::kItemMovedOut, In = ::fsevents::kItemMovedIn;
  // A removed name is forgotten (state 0) rather than kept as removed: that
  // keeps the map as small as the set of existing names, and a removal is
  // still passed on once, as a second one needs a creation in between.
  const Case cases[] = {
      {Create, Create | Remove | Write | M, Remove, 0},
      {Create, Create | Write | M, Write | M, Create},
      {Remove, Create | Remove | Write, Create | Write, Create},
      {Remove, Remove | Write, Write, 0},
      {0, Create | Write, Create | Write, Create},
      {0, Remove | Write | M, Remove, 0},
      {0, Create | Remove | Write, Create | Remove | Write, 0},
      {0, Write | M, Write | M, 0},
      // Renames: the old name's half counts as a removal, the new name's as
      // a creation; the record itself passes unchanged.
      {Create, Rename | Out, Rename | Out, 0},
      {0, Rename | Out, Rename | Out, 0},
      {0, Rename | In, Rename | In, Create},
      {Create, Rename | In, Rename | In, Create},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.state) + " / " + String(c.flags));
    notify::watch w;
    if (c.state) w.prev["n"] = c.state;
    EXPECT_EQ(w.strip("n", c.flags), c.wantBits);
    EXPECT_EQ(w.prev.count("n") ? w.prev["n"] : 0u, c.wantState);
  }
}

TEST(StreamDispatch, CreatedThenRemovedAndUnseenRemovals) {
  Fed f("/w", All, 1);
  EXPECT_THAT(f.Feed({{"/w/f", 1, Create | Write | FSEventsIsFile}}),
              ElementsAre(E{"/w/f", Create}, E{"/w/f", Write}));
  EXPECT_THAT(f.Feed({{"/w/f", 2, Create | Write | Remove | FSEventsIsFile}}),
              ElementsAre(E{"/w/f", Remove}));
  EXPECT_THAT(f.Feed({{"/w/never", 3, Remove | Write | FSEventsIsFile}}),
              ElementsAre(E{"/w/never", Remove}));
}

TEST(StreamDispatch, PathsMustLieInTheWatch) {
  Fed f("/a/b", All, 1);
  auto got = f.Feed({{"/a/b", 1, Write},
                     {"/a/bc/x", 2, Write},
                     {"/a/b/x", 3, Write},
                     {"/a/b/x/y", 4, Write},
                     {"/a/x", 5, Write},
                     {"/a", 6, Write}});
  EXPECT_THAT(got, ElementsAre(E{"/a/b", Write}, E{"/a/b/x", Write}, E{"/a/b/x/y", Write}));
}

TEST(StreamDispatch, PlainWatchSeesOnlyDirectEntries) {
  Fed f("/w", All, 0);
  EXPECT_THAT(f.Feed({{"/w/a", 1, Write}, {"/w/a/b", 2, Write}}), ElementsAre(E{"/w/a", Write}));
  f.w.isrec = 1;  // what RecursiveRewatch with the same path and bits does
  EXPECT_THAT(f.Feed({{"/w/a/b", 3, Write}}), ElementsAre(E{"/w/a/b", Write}));
}

// A record of lost events is not passed on as it is (the subscribers asked
// for item bits only) but is not dropped either: it becomes one event of its
// path, a Write when that was asked for, else the lowest bit asked for.
TEST(StreamDispatch, OnlyRequestedBitsAndLostEventsAsOneEvent) {
  Fed creates("/w", Create, 1);
  EXPECT_THAT(creates.Feed({{"/w/f", 1, 0x11900}}), ElementsAre(E{"/w/f", Create}));
  Fed all("/w", All, 1);
  EXPECT_THAT(all.Feed({{"/w", 2, FSEventsMustScanSubDirs | FSEventsKernelDropped},
                        {"/w/x", 3, FSEventsUserDropped | Write},
                        {"/elsewhere", 4, FSEventsMustScanSubDirs}}),
              ElementsAre(E{"/w", Write}, E{"/w/x", Write}));
  EXPECT_THAT(creates.Feed({{"/w", 5, FSEventsMustScanSubDirs | FSEventsKernelDropped}}),
              ElementsAre(E{"/w", Create}));
  Fed failures("/w", All | failure, 1);
  EXPECT_THAT(failures.Feed({{"/w", 4, FSEventsMustScanSubDirs | FSEventsKernelDropped}}),
              ElementsAre(E{"/w", FSEventsMustScanSubDirs}, E{"/w", FSEventsKernelDropped}));
}

TEST(Gostream, IgnoresEmptyAndUnknownAndMovesSinceOnAWrap) {
  std::vector<std::vector<FSEvent>> calls;
  uintptr_t id = streamFuncs().add([&](const std::vector<FSEvent>& ev) { calls.push_back(ev); });
  auto* info = reinterpret_cast<void*>(id);
  const char* paths[] = {"/w/a", "/w/b"};
  const uint32_t flags[] = {FSEventsEventIdsWrapped, Create};
  const uint64_t ids[] = {10, 11};
  gostream(nullptr, info, 0, paths, flags, ids);
  gostream(nullptr, reinterpret_cast<void*>(id + 1000), 2, paths, flags, ids);
  EXPECT_TRUE(calls.empty());
  since().store(12345678);
  gostream(nullptr, info, 2, paths, flags, ids);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0].Path, "/w/b");
  EXPECT_EQ(calls[0][0].ID, 11u);
  EXPECT_EQ(since().load(), ::fsevents::GetCurrentEventId());
  streamFuncs().del(id);
  gostream(nullptr, info, 2, paths, flags, ids);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(Backend, WatchAndRewatchErrors) {
  testing::TempDir d;
  fs::create_directories(d.Path("a/b"));
  EventChan c(buffer);
  fsevents b(c);
  const std::string T = d.Path();
  size_t handlers = streamFuncs().size();
  ASSERT_FALSE(b.Watch(T, Create));
  EXPECT_TRUE(b.Watch(T, Create).Is(errAlreadyWatched()));
  EXPECT_TRUE(b.Unwatch(T + "/x").Is(errNotWatched()));
  EXPECT_TRUE(b.Rewatch(T + "/x", Create, All).Is(errNotWatched()));
  EXPECT_TRUE(b.RecursiveRewatch(T + "/x", T + "/x", All, All).Is(errNotWatched()));
  EXPECT_TRUE(b.Rewatch(T, Write, All).Is(errInvalidEventSet()));
  EXPECT_EQ(b.Get(T)->events.load(), Create);
  ASSERT_FALSE(b.Rewatch(T, Create, All));
  EXPECT_EQ(b.Get(T)->isrec.load(), 0);
  ASSERT_FALSE(b.RecursiveRewatch(T, T, All, All));
  EXPECT_EQ(b.Get(T)->isrec.load(), 1);
  EXPECT_EQ(b.RecursiveRewatch(T, T, Write, Create).Text(), "invalid event state diff");
  ASSERT_FALSE(b.RecursiveRewatch(T, T, All, Create));
  EXPECT_EQ(b.Get(T)->events.load(), Create);

  // A stream that cannot start leaves no handler behind.
  EXPECT_TRUE(b.Watch(T + "/missing", All).Is(errStart()));
  EXPECT_EQ(b.Get(T + "/missing"), nullptr);
  EXPECT_EQ(streamFuncs().size(), handlers + 1);

  ASSERT_FALSE(b.Unwatch(T));
  EXPECT_EQ(streamFuncs().size(), handlers);
  EXPECT_EQ(::fsevents::WatchCount(), 0u);
}

TEST(Backend, RecursiveRewatchMovesAStreamUp) {
  testing::TempDir d;
  fs::create_directories(d.Path("a/b"));
  EventChan c(buffer);
  fsevents b(c);
  ASSERT_FALSE(b.Watch(d.Path("a/b"), All));
  EXPECT_EQ(::fsevents::WatchCount(), 1u);
  ASSERT_FALSE(b.RecursiveRewatch(d.Path("a/b"), d.Path("a"), All, All));
  EXPECT_EQ(b.Get(d.Path("a/b")), nullptr);
  ASSERT_NE(b.Get(d.Path("a")), nullptr);
  EXPECT_EQ(b.Get(d.Path("a"))->isrec.load(), 1);
  EXPECT_EQ(::fsevents::WatchCount(), 2u);  // a and a/b, now under one stream
  ASSERT_FALSE(b.Watch(d.Path("a/b"), All));
  EXPECT_TRUE(b.RecursiveRewatch(d.Path("a/b"), d.Path("a"), All, All).Is(errAlreadyWatched()));
  EXPECT_NE(b.Get(d.Path("a/b")), nullptr);
  ASSERT_FALSE(b.Close());
  EXPECT_EQ(::fsevents::WatchCount(), 0u);
}

// When the folder above cannot be watched (watch limit, no access), the
// stream below must not be lost on the way up: its subscribers keep it.
TEST(Backend, AStreamThatCannotMoveUpStaysWhereItWas) {
  testing::TempDir d;
  fs::create_directories(d.Path("a/b"));
  EventChan c(buffer);
  fsevents b(c);
  ASSERT_FALSE(b.Watch(d.Path("a/b"), Create | Write));
  {
    ::fsevents::Syscalls hooks;
    hooks.addWatch = [top = d.Path("a")](int fd, const char* path, uint32_t mask) {
      if (top == path) {
        errno = EACCES;
        return -1;
      }
      return inotify_add_watch(fd, path, mask);
    };
    ::fsevents::SetSyscallsForTest(std::make_shared<const ::fsevents::Syscalls>(hooks));
    EXPECT_TRUE(b.RecursiveRewatch(d.Path("a/b"), d.Path("a"), Create | Write, All).Is(errStart()));
    ::fsevents::SetSyscallsForTest(nullptr);
  }
  EXPECT_EQ(b.Get(d.Path("a")), nullptr);
  ASSERT_NE(b.Get(d.Path("a/b")), nullptr);
  EXPECT_EQ(b.Get(d.Path("a/b"))->events.load(), Create | Write);
  EXPECT_EQ(b.Get(d.Path("a/b"))->isrec.load(), 0);
  testing::WriteFile(d.Path("a/b/f"), "x");
  EXPECT_TRUE(testing::WaitFor(c, d.Path("a/b/f"), Create));
  ASSERT_FALSE(b.Close());
}

TEST(Backend, RealStreamDeliversSingleBits) {
  testing::TempDir d;
  EventChan c(buffer);
  fsevents b(c);
  ASSERT_FALSE(b.RecursiveWatch(d.Path(), All));
  fs::create_directories(d.Path("x/y"));
  testing::WriteFile(d.Path("x/y/f"), "data");
  std::vector<E> seen;
  EXPECT_TRUE(testing::WaitFor(c, d.Path("x/y/f"), Write, &seen));
  EXPECT_THAT(seen, ::testing::Contains(E{d.Path("x"), Create}));
  EXPECT_THAT(seen, ::testing::Contains(E{d.Path("x/y/f"), Create}));
  for (auto& [path, bit] : seen) EXPECT_EQ(String(bit).find('|'), std::string::npos) << path;
  ASSERT_FALSE(b.Close());
}

}  // namespace
}  // namespace notify
