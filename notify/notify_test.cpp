// The public face on real folders and real inotify events.

#include "notify/notify.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notify/fsevents_backend.hpp"
#include "notify/pool.hpp"
#include "notify/testing.hpp"
#include "platform/fsevents/fsevents.hpp"
#include "platform/fsevents/syscalls.hpp"

namespace notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using E = std::pair<std::string, Event>;

size_t FolderCount(const std::string& root) {
  size_t n = 1;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) n++;
  return n;
}

// Stops the queue at the end of a test, so that no stream outlives it.
class Subscription {
 public:
  explicit Subscription(size_t cap = 1024) : q(cap) {}
  ~Subscription() { Stop(q); }
  EventChan q;
};

TEST(Watch, NewFoldersMovesAndMovesOutOfTheTree) {
  testing::TempDir base;
  const std::string D = base.Path("D");
  fs::create_directory(D);
  Subscription s;
  ASSERT_FALSE(Watch(D + "/...", s.q, {All}));
  std::vector<E> seen;

  // mkdir -p D/a/b && echo x > D/a/b/f
  fs::create_directories(D + "/a/b");
  testing::WriteFile(D + "/a/b/f", "x\n");
  ASSERT_TRUE(testing::WaitFor(s.q, D + "/a/b/f", Write, &seen));
  auto more = testing::Drain(s.q, 100ms);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_THAT(seen, ::testing::Contains(E{D + "/a/b", Create}));
  EXPECT_THAT(seen, ::testing::Contains(E{D + "/a/b/f", Create}));

  // mkdir D/n && echo y > D/n/g, with no pause
  fs::create_directory(D + "/n");
  testing::WriteFile(D + "/n/g", "y\n");
  EXPECT_TRUE(testing::WaitFor(s.q, D + "/n/g", Create));

  // mv D/a D/z; echo w >> D/z/b/f
  fs::rename(D + "/a", D + "/z");
  testing::WriteFile(D + "/z/b/f", "w\n", true);
  EXPECT_TRUE(testing::WaitFor(s.q, D + "/z/b/f", Write));
  EXPECT_EQ(::fsevents::WatchCount(), FolderCount(D));

  // mv D/z out of the tree: writes there deliver nothing.
  fs::rename(D + "/z", base.Path("out"));
  testing::WriteFile(base.Path("out/b/f"), "gone\n", true);
  testing::WriteFile(base.Path("out/b/new"), "gone\n");
  testing::WriteFile(D + "/marker", "m");
  seen.clear();
  ASSERT_TRUE(testing::WaitFor(s.q, D + "/marker", Create, &seen));
  more = testing::Drain(s.q, 150ms);
  seen.insert(seen.end(), more.begin(), more.end());
  for (auto& [path, bit] : seen) {
    EXPECT_THAT(path, Not(HasSubstr("/out"))) << String(bit);
    EXPECT_FALSE(path.rfind(D + "/z/", 0) == 0) << path << " " << String(bit);
  }
  EXPECT_EQ(::fsevents::WatchCount(), FolderCount(D));
}

TEST(Watch, WatchesFollowFoldersMadeAndRemoved) {
  testing::TempDir d;
  for (int i = 0; i < 4; i++) fs::create_directories(d.Path(fmt::format("f{}/x/y", i)));
  {
    Subscription s;
    ASSERT_FALSE(Watch(d.Path("..."), s.q, {All}));
    EXPECT_EQ(::fsevents::WatchCount(), 13u);
    EXPECT_EQ(testing::KernelWatchCount(), 13u);
    fs::create_directories(d.Path("f0/new/deeper"));
    ASSERT_TRUE(testing::WaitFor(s.q, d.Path("f0/new/deeper"), Create));
    EXPECT_EQ(::fsevents::WatchCount(), 15u);
    fs::remove_all(d.Path("f1"));
    ASSERT_TRUE(testing::WaitFor(s.q, d.Path("f1"), Remove));
    // The removed folders' watches end with the kernel's own notices, which
    // may come after the removal's event.
    const size_t folders = FolderCount(d.Path());
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((::fsevents::WatchCount() != folders || testing::KernelWatchCount() != folders) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::fsevents::WatchCount(), FolderCount(d.Path()));
    EXPECT_EQ(testing::KernelWatchCount(), FolderCount(d.Path()));
  }
  EXPECT_EQ(::fsevents::WatchCount(), 0u);  // Stop of the last queue ends the stream
  EXPECT_EQ(testing::KernelWatchCount(), 0u);
}

TEST(Watch, ChangeTwoLevelsBelowAndWatchedFile) {
  testing::TempDir d;
  fs::create_directories(d.Path("x/y"));
  testing::WriteFile(d.Path("file"), "1");
  Subscription tree, file;
  ASSERT_FALSE(Watch(d.Path("x/..."), tree.q, {All}));
  ASSERT_FALSE(Watch(d.Path("file"), file.q, {Write}));
  testing::WriteFile(d.Path("x/y/new"), "");
  EXPECT_TRUE(testing::WaitFor(tree.q, d.Path("x/y/new"), Create));
  testing::WriteFile(d.Path("file"), "2", true);
  EXPECT_TRUE(testing::WaitFor(file.q, d.Path("file"), Write));
}

TEST(Watch, EventSetsAndPathErrors) {
  EventChan q(4);
  EXPECT_FALSE(Watch("/no/such/folder", q, {}));
  EXPECT_TRUE(Watch("/tmp", q, {0}).Is(errInvalidEventSet()));
  EXPECT_THAT(Watch("/no/such/folder/...", q, {All}).Text(),
              HasSubstr("no such file or directory"));
  EXPECT_EQ(::fsevents::WatchCount(), 0u);
}

TEST(Watch, FullQueueLosesEventsWithoutSlowingTheWatcher) {
  testing::TempDir d;
  Subscription slow(1), other;
  ASSERT_FALSE(Watch(d.Path("..."), slow.q, {All}));
  ASSERT_FALSE(Watch(d.Path("..."), other.q, {All}));
  for (int i = 0; i < 5; i++) {
    testing::WriteFile(d.Path("f"), "x", true);
    std::this_thread::sleep_for(5ms);
  }
  testing::WriteFile(d.Path("last"), "");
  EXPECT_TRUE(testing::WaitFor(other.q, d.Path("last"), Create));
  EXPECT_EQ(slow.q.Len(), 1u);
}

TEST(Stop, UnknownQueueChangesNothingAndSharedStreamsStay) {
  testing::TempDir d;
  fs::create_directory(d.Path("sub"));
  Subscription a, b;
  ASSERT_FALSE(Watch(d.Path("..."), a.q, {All}));
  ASSERT_FALSE(Watch(d.Path("..."), b.q, {All}));
  EXPECT_EQ(::fsevents::WatchCount(), 2u);  // one stream for both
  EventChan never(1);
  Stop(never);
  EXPECT_EQ(::fsevents::WatchCount(), 2u);
  testing::WriteFile(d.Path("sub/f"), "");
  EXPECT_TRUE(testing::WaitFor(a.q, d.Path("sub/f"), Create));
  EXPECT_TRUE(testing::WaitFor(b.q, d.Path("sub/f"), Create));
  Stop(a.q);
  testing::WriteFile(d.Path("sub/g"), "");
  EXPECT_TRUE(testing::WaitFor(b.q, d.Path("sub/g"), Create));
  EXPECT_TRUE(testing::Drain(a.q, 100ms).empty());
  Stop(b.q);
  EXPECT_EQ(::fsevents::WatchCount(), 0u);
}

TEST(Watch, BurstOfWritesKeepsThreadsFewAndTheWatcherRunning) {
  testing::TempDir d;
  constexpr int kFiles = 100, kRounds = 50;
  std::vector<int> fds;
  for (int i = 0; i < kFiles; i++) {
    fds.push_back(open(d.Path(fmt::format("f{}", i)).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(fds.back(), 0);
  }
  Subscription s(64);
  ASSERT_FALSE(Watch(d.Path("..."), s.q, {All}));
  std::atomic<bool> done{false};
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    while (!done) {
      if (testing::Next(s.q, 20ms)) received++;
    }
  });
  size_t most = testing::WatcherThreadCount();
  for (int r = 0; r < kRounds; r++) {
    for (int fd : fds) ASSERT_EQ(write(fd, "x", 1), 1);
    most = std::max(most, testing::WatcherThreadCount());
  }
  for (int fd : fds) close(fd);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (received.load() < kFiles * kRounds / 10 && std::chrono::steady_clock::now() < until) {
    most = std::max(most, testing::WatcherThreadCount());
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  reader.join();
  // The reader, the serial queue, the dispatcher and its few workers: never a
  // thread per event.
  EXPECT_LE(most, 2 + 1 + kDispatchWorkers);
  EXPECT_GT(received.load(), 0u);
  // Still running: once the burst is through, a later change arrives. The
  // queue drops what comes while it is full, and on a busy machine the last
  // of the burst may still be on its way after a quiet moment, so a change is
  // made again until one of them is delivered.
  bool arrived = false;
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  for (int i = 0; !arrived && std::chrono::steady_clock::now() < giveUp; i++) {
    (void)testing::Drain(s.q, 300ms);
    const std::string after = d.Path(fmt::format("after{}", i));
    testing::WriteFile(after, "");
    arrived = testing::WaitFor(s.q, after, Create, nullptr, 10s);
  }
  EXPECT_TRUE(arrived) << "no change arrived after the burst";
}

TEST(Debug, SwitchedOnByTheEnvironmentVariableEvenWhenEmpty) {
  testing::TempDir on, off;
  auto withDebug = testing::Run({NOTIFY_DEBUG_HELPER, on.Path()}, {"NOTIFY_DEBUG="});
  EXPECT_EQ(withDebug.status, 0);
  EXPECT_THAT(withDebug.out, HasSubstr("[D] "));
  EXPECT_THAT(withDebug.out, HasSubstr("[D] dropped notify.Write on \"" + on.Path("f") +
                                       "\": receiver too slow\n"));
  EXPECT_THAT(withDebug.out,
              HasSubstr("[D] dispatching notify.Create on \"" + on.Path("f") + "\"\n"));
  // Date, time and microseconds in front of each line.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[D\] )");
  std::string first = withDebug.out.substr(0, withDebug.out.find('\n'));
  EXPECT_TRUE(std::regex_search(first, line)) << first;

  auto without = testing::Run({NOTIFY_DEBUG_HELPER, off.Path()}, {"-NOTIFY_DEBUG"});
  EXPECT_EQ(without.status, 0);
  EXPECT_THAT(without.out, Not(HasSubstr("[D] ")));
}

// ---- scripts of file operations and what they must give ----------------

// Two engine runs, one on a folder and one on a folder inside it; the inner
// one stops and starts again, as a restarted run does. The outer one must go
// on hearing everything, and the kernel keeps the watches of both folders.
TEST(Watch, StoppingAnInnerSubscriberLeavesTheOuterOneDelivering) {
  testing::TempDir d;
  const std::string N = d.Path("N"), photos = d.Path("N/Photos");
  fs::create_directories(photos);
  Subscription outer, inner;
  ASSERT_FALSE(Watch(N + "/...", outer.q, {All}));
  ASSERT_FALSE(Watch(photos + "/...", inner.q, {All}));
  Stop(inner.q);
  EXPECT_EQ(testing::KernelWatchCount(), 2u);
  testing::WriteFile(photos + "/a", "x");
  EXPECT_TRUE(testing::WaitFor(outer.q, photos + "/a", Create));
  ASSERT_FALSE(Watch(photos + "/...", inner.q, {All}));
  testing::WriteFile(photos + "/b", "x");
  EXPECT_TRUE(testing::WaitFor(outer.q, photos + "/b", Create));
  EXPECT_TRUE(testing::WaitFor(inner.q, photos + "/b", Create));
  testing::WriteFile(N + "/c", "x");
  EXPECT_TRUE(testing::WaitFor(outer.q, N + "/c", Create));
  EXPECT_EQ(testing::KernelWatchCount(), 2u);
  Stop(inner.q);
  Stop(outer.q);
  EXPECT_EQ(testing::KernelWatchCount(), 0u);
}

// A rename counts for the creation and removal table: the name left counts
// as removed, the name arrived at as created.
TEST(Watch, RenamesCountAsRemovalAndCreationOfTheirNames) {
  struct Case {
    const char* script;
    void (*run)(const std::string& d);
    std::string name;
    Event bit;
    size_t want;
  };
  const Case cases[] = {
      {"touch x; mv x y; touch x",
       [](const std::string& d) {
         testing::WriteFile(d + "/x", "");
         fs::rename(d + "/x", d + "/y");
         testing::WriteFile(d + "/x", "");
       },
       "x", Create, 2},
      {"mkdir m; mv m n; mkdir m",
       [](const std::string& d) {
         fs::create_directory(d + "/m");
         fs::rename(d + "/m", d + "/n");
         fs::create_directory(d + "/m");
       },
       "m", Create, 2},
      {"echo>r; rm r; mv other r; rm r",
       [](const std::string& d) {
         testing::WriteFile(d + "/r", "\n");
         fs::remove(d + "/r");
         fs::rename(d + "/other", d + "/r");
         fs::remove(d + "/r");
       },
       "r", Remove, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    testing::TempDir d;
    testing::WriteFile(d.Path("other"), "o");
    Subscription s;
    ASSERT_FALSE(Watch(d.Path("..."), s.q, {All}));
    tc.run(d.Path());
    testing::WriteFile(d.Path("marker"), "");
    std::vector<E> seen;
    ASSERT_TRUE(testing::WaitFor(s.q, d.Path("marker"), Create, &seen));
    auto more = testing::Drain(s.q, 100ms);
    seen.insert(seen.end(), more.begin(), more.end());
    size_t n = 0;
    for (auto& e : seen) n += e == E{d.Path(tc.name), tc.bit};
    EXPECT_EQ(n, tc.want);
  }
}

// A folder renamed away takes the names below it out of the table: a new
// folder under the old name reports its new entries.
TEST(Watch, NamesBelowAFolderRenamedAwayAreCreatedAgain) {
  testing::TempDir d;
  fs::create_directory(d.Path("m"));
  Subscription s;
  ASSERT_FALSE(Watch(d.Path("..."), s.q, {All}));
  testing::WriteFile(d.Path("m/x"), "");
  ASSERT_TRUE(testing::WaitFor(s.q, d.Path("m/x"), Create));
  fs::rename(d.Path("m"), d.Path("n"));
  ASSERT_TRUE(testing::WaitFor(s.q, d.Path("n"), Rename));
  fs::create_directory(d.Path("m"));
  ASSERT_TRUE(testing::WaitFor(s.q, d.Path("m"), Create));
  testing::WriteFile(d.Path("m/x"), "");
  EXPECT_TRUE(testing::WaitFor(s.q, d.Path("m/x"), Create));
}

// A folder made, given a file and renamed before the watcher reads it: what
// it holds is reported (under its old or new name), every time.
TEST(Watch, NewFolderRenamedAtOnceStillReportsItsContents) {
  testing::TempDir d;
  Subscription s(1 << 16);
  ASSERT_FALSE(Watch(d.Path("..."), s.q, {All}));
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; i++) {
    const std::string from = d.Path(fmt::format("d{}", i)), to = d.Path(fmt::format("e{}", i));
    fs::create_directory(from);
    testing::WriteFile(from + "/f", "x\n");
    fs::rename(from, to);
    testing::WriteFile(to + "/f", "y\n", true);
  }
  testing::WriteFile(d.Path("marker"), "");
  std::vector<E> seen;
  ASSERT_TRUE(testing::WaitFor(s.q, d.Path("marker"), Create, &seen, 10s));
  auto more = testing::Drain(s.q, 200ms);
  seen.insert(seen.end(), more.begin(), more.end());
  std::set<std::string> paths;
  for (auto& e : seen) paths.insert(e.first);
  int unreported = 0;
  for (int i = 0; i < kRounds; i++) {
    if (!paths.count(d.Path(fmt::format("d{}/f", i))) &&
        !paths.count(d.Path(fmt::format("e{}/f", i)))) {
      unreported++;
    }
  }
  EXPECT_EQ(unreported, 0) << "of " << kRounds;
  // And the folders keep their watches under their new names.
  testing::WriteFile(d.Path("e7/later"), "");
  EXPECT_TRUE(testing::WaitFor(s.q, d.Path("e7/later"), Create));
}

// The table of created names forgets a name once it is removed: many
// temporary names leave it small.
TEST(Watch, CreationTableForgetsRemovedNames) {
  testing::TempDir d;
  fs::create_directory(d.Path("sub"));
  EventChan c(1 << 10);
  auto w = newWatcher(c);
  ASSERT_FALSE(w->RecursiveWatch(d.Path(), All));
  std::atomic<bool> lastSeen{false};
  const std::string last = d.Path("sub/t4999");
  std::thread reader([&] {
    while (auto ev = c.Recv()) {
      if ((*ev)->Path() == last && (*ev)->Event() == Remove) lastSeen = true;
    }
  });
  for (int i = 0; i < 5000; i++) {
    testing::WriteFile(d.Path(fmt::format("sub/t{}", i)), "x");
    fs::remove(d.Path(fmt::format("sub/t{}", i)));
  }
  fs::create_directory(d.Path("gone"));
  testing::WriteFile(d.Path("gone/x"), "");
  fs::remove_all(d.Path("gone"));
  testing::WriteFile(d.Path("kept"), "");
  for (int i = 0; i < 300 && !lastSeen; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(lastSeen);
  // Read the table on the queue its records are handled on.
  std::promise<size_t> size;
  notify::watch* wp = w->Get(d.Path());
  ASSERT_NE(wp, nullptr);
  ::fsevents::QueueAsync(q(), [&] { size.set_value(wp->prev.size()); });
  EXPECT_LE(size.get_future().get(), 2u);  // "kept", at most a name still in flight
  (void)w->Close();
  c.Close();
  reader.join();
}

// Events lost in the kernel reach every subscriber below the stream's root,
// the one of a folder inside it too, as an event.
TEST(Watch, KernelQueueOverflowReachesNestedSubscribers) {
  testing::TempDir d;
  fs::create_directories(d.Path("N/Photos"));
  std::atomic<bool> overflowNext{false};
  ::fsevents::Syscalls hooks;
  hooks.read = [&](int fd, void* buf, size_t len) -> ssize_t {
    ssize_t n = ::read(fd, buf, len);
    if (n > 0 && overflowNext.exchange(false)) {
      inotify_event ev{};
      ev.wd = -1;
      ev.mask = IN_Q_OVERFLOW;
      memcpy(buf, &ev, sizeof ev);
      return sizeof ev;
    }
    return n;
  };
  ::fsevents::SetSyscallsForTest(std::make_shared<const ::fsevents::Syscalls>(hooks));
  Subscription outer, inner;
  ASSERT_FALSE(Watch(d.Path("N/..."), outer.q, {All}));
  ASSERT_FALSE(Watch(d.Path("N/Photos/..."), inner.q, {All}));
  overflowNext = true;
  testing::WriteFile(d.Path("N/Photos/lost"), "x");
  auto lostSeen = [](const EventChan& q) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = testing::Next(q, 30s);
      if (!ev) return false;
      if ((*ev)->Sys().Flags & FSEventsKernelDropped) return true;
    }
    return false;
  };
  EXPECT_TRUE(lostSeen(outer.q));
  EXPECT_TRUE(lostSeen(inner.q));
  ::fsevents::SetSyscallsForTest(nullptr);
}

// The watched folder removed and made again: the first stream has nothing
// left to watch, and a second Watch of the path gets a stream of its own
// folder instead of riding on the dead one.
TEST(Watch, SecondWatchOfAReplacedFolderDelivers) {
  testing::TempDir d;
  const std::string C = d.Path("C");
  fs::create_directory(C);
  Subscription first, second;
  ASSERT_FALSE(Watch(C + "/...", first.q, {All}));
  fs::remove(C);
  ASSERT_TRUE(testing::WaitFor(first.q, C, Remove));
  fs::create_directory(C);
  ASSERT_FALSE(Watch(C + "/...", second.q, {All}));
  testing::WriteFile(C + "/f", "x");
  EXPECT_TRUE(testing::WaitFor(second.q, C + "/f", Create));
  EXPECT_EQ(testing::KernelWatchCount(), 1u);
}

// Debug lines keep a line a line: a newline in a folder's name is escaped.
TEST(Debug, PathsInDebugLinesAreEscaped) {
  testing::TempDir base;
  const std::string dir = base.Path("two\nlines");
  fs::create_directory(dir);
  auto r = testing::Run({NOTIFY_DEBUG_HELPER, dir}, {"NOTIFY_DEBUG=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("two\\nlines"));
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  size_t start = 0, lines = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string l = r.out.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(l, line)) << l;
    lines++;
    start = end + 1;
  }
  EXPECT_GT(lines, 3u);
}

}  // namespace
}  // namespace notify
