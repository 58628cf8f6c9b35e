#include "platform/fsevents/fsevents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/output.hpp"
#include "platform/fsevents/syscalls.hpp"

namespace fsevents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct Rec {
  std::string path;
  uint32_t flags;
  EventId id;
};

// Collects what a stream delivers; tests wait on it for a condition.
class Collector {
 public:
  static void Callback(StreamRef, void* info, size_t n, const char* const paths[],
                       const uint32_t flags[], const EventId ids[]) {
    auto* c = static_cast<Collector*>(info);
    std::unique_lock lk(c->mu_);
    c->batches_.push_back(n);
    c->threads_.push_back(std::this_thread::get_id());
    for (size_t i = 0; i < n; i++) c->recs_.push_back(Rec{paths[i], flags[i], ids[i]});
    c->cv_.notify_all();
    c->cv_.wait(lk, [c] { return !c->blocked_; });
  }

  // Waits until some record has the path and all the flags. Each wake-up
  // looks only at the records that came since the last one, so that waiting
  // beside a stream that delivers a great many records costs little.
  bool WaitFor(const std::string& path, uint32_t flags, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    size_t checked = 0;
    return cv_.wait_for(lk, limit, [&] {
      if (checked > recs_.size()) checked = 0;  // cleared meanwhile
      for (; checked < recs_.size(); checked++)
        if (recs_[checked].path == path && (recs_[checked].flags & flags) == flags) return true;
      return false;
    });
  }
  bool Has(const std::string& path, uint32_t flags) {
    std::lock_guard lk(mu_);
    return HasLocked(path, flags);
  }
  std::vector<Rec> Records() {
    std::lock_guard lk(mu_);
    return recs_;
  }
  // The records from index i on.
  std::vector<Rec> RecordsFrom(size_t i) {
    std::lock_guard lk(mu_);
    if (i >= recs_.size()) return {};
    return std::vector<Rec>(recs_.begin() + static_cast<std::ptrdiff_t>(i), recs_.end());
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return recs_.size();
  }
  // Waits until no record came for the quiet time (at most limit).
  void WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t n = Size();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      size_t now = Size();
      if (now != n) {
        n = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return;
      }
    }
  }
  std::vector<size_t> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }
  size_t Count(uint32_t flags) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& r : recs_)
      if ((r.flags & flags) == flags) n++;
    return n;
  }
  bool WaitCount(uint32_t flags, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (auto& r : recs_)
        if ((r.flags & flags) == flags) k++;
      return k >= n;
    });
  }
  bool WaitBatches(size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return batches_.size() >= n; });
  }
  void Block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
  }
  void Unblock() {
    std::lock_guard lk(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    recs_.clear();
  }

 private:
  bool HasLocked(const std::string& path, uint32_t flags) {
    for (auto& r : recs_)
      if (r.path == path && (r.flags & flags) == flags) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rec> recs_;
  std::vector<size_t> batches_;
  std::vector<std::thread::id> threads_;
  bool blocked_ = false;
};

// A started stream on its own queue, stopped and released at the end.
class Watched {
 public:
  Watched(Collector& c, std::vector<std::string> paths, EventId since = kEventIdSinceNow,
          double latency = 0.0, uint32_t flags = kCreateFlagFileEvents | kCreateFlagNoDefer) {
    queue_ = QueueCreate("test-queue");
    stream_ = StreamCreate(&Collector::Callback, &c, std::move(paths), since, latency, flags);
    if (stream_) StreamSetDispatchQueue(stream_, queue_);
  }
  ~Watched() {
    if (stream_) {
      StreamStop(stream_);
      StreamInvalidate(stream_);
      StreamRelease(stream_);
    }
    QueueRelease(queue_);
  }
  bool Start() { return stream_ && StreamStart(stream_); }
  StreamRef stream() { return stream_; }
  QueueRef queue() { return queue_; }

 private:
  QueueRef queue_;
  StreamRef stream_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fsevents-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    base_ = fs::canonical(p).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? base_ : base_ + "/" + rel;
  }

 private:
  std::string base_;
};

void Write(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(path, append ? std::ios::app : std::ios::trunc);
  f << text;
}

// The inotify watches of the whole process, counted by the kernel.
size_t KernelWatchCount() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("inotify wd:", 0) == 0) n++;
  }
  return n;
}

// Whether the watches are those of the folders below root (root included):
// the layer holds one watch per folder, and the kernel holds a watch on each
// folder's inode and on nothing else. Otherwise why says what differs, with
// the paths of the folders that have no watch.
bool WatchesMatchFolders(const std::string& root, std::string* why) {
  std::map<ino_t, std::string> folders;
  struct stat st;
  if (lstat(root.c_str(), &st) == 0) folders[st.st_ino] = root;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink() && lstat(it->path().c_str(), &st) == 0)
      folders[st.st_ino] = it->path().string();
  }
  std::set<ino_t> watched;
  for (auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line)) {
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "inotify wd:%*x ino:%lx", &ino) == 1)
        watched.insert(static_cast<ino_t>(ino));
    }
  }
  const size_t layer = WatchCount();
  std::string unwatched, stray;
  for (auto& [ino, path] : folders)
    if (!watched.count(ino)) unwatched += " " + path;
  for (ino_t ino : watched)
    if (!folders.count(ino)) stray += fmt::format(" {}", ino);
  if (unwatched.empty() && stray.empty() && layer == folders.size()) return true;
  *why = fmt::format("{} folders, the layer holds {} watches, the kernel {}", folders.size(), layer,
                     watched.size());
  if (!unwatched.empty()) *why += "; folders without a kernel watch:" + unwatched;
  if (!stray.empty()) *why += "; kernel watches on no folder here (inodes):" + stray;
  return false;
}

// Waits until the watches match the folders below root (see above). The
// layer and the kernel are looked at one after the other and without the
// layer's lock, so a single look may fall midway through a read again that
// replaces watches; the answer is taken once three looks in a row agree.
bool WatchesReachFolders(const std::string& root, std::chrono::seconds limit, std::string* why) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int inARow = 0;
  while (inARow < 3) {
    inARow = WatchesMatchFolders(root, why) ? inARow + 1 : 0;
    if (inARow == 0 && std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until the stream's and the kernel's watch counts both reach n
// (removals are handled on the stream's thread, a little after their
// events); true when they did within a generous bound.
bool WatchCountsReach(size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (WatchCount() != n || KernelWatchCount() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The layer's threads (the reader and the dispatch queues), by their names.
size_t LayerThreadCount() {
  size_t n = 0;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name == "fsevents-reader" || name == "test-queue") n++;
  }
  return n;
}

// Sends the process's diagnostic lines to a file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    char tmpl[] = "/tmp/fsevents-out-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    base::Stdout().SetFd(fd_);
  }
  ~CapturedStdout() {
    base::Stdout().SetFd(1);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() {
    std::ifstream f(path_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  int fd_;
  std::string path_;
};

class HooksGuard {
 public:
  explicit HooksGuard(Syscalls s) { SetSyscallsForTest(std::make_shared<const Syscalls>(s)); }
  ~HooksGuard() { SetSyscallsForTest(nullptr); }
};

constexpr uint32_t kFile = kItemIsFile;
constexpr uint32_t kDir = kItemIsDir;

TEST(StreamCreate, RefusesBadArguments) {
  Collector c;
  EXPECT_EQ(StreamCreate(nullptr, &c, {"/tmp"}, kEventIdSinceNow, 0, 0), nullptr);
  EXPECT_EQ(StreamCreate(&Collector::Callback, &c, {}, kEventIdSinceNow, 0, 0), nullptr);
  EXPECT_EQ(StreamCreate(&Collector::Callback, &c, {"tmp"}, kEventIdSinceNow, 0, 0), nullptr);
  EXPECT_EQ(StreamCreate(&Collector::Callback, &c, {""}, kEventIdSinceNow, 0, 0), nullptr);
  EXPECT_EQ(StreamCreate(&Collector::Callback, &c, {"/tmp"}, kEventIdSinceNow, -1, 0), nullptr);
  EXPECT_EQ(StreamCreate(&Collector::Callback, &c, {"/tmp"}, kEventIdSinceNow, 0, 0x4), nullptr);
}

TEST(StreamStart, FailsWithoutQueueOrRoot) {
  TempDir d;
  Collector c;
  StreamRef s = StreamCreate(&Collector::Callback, &c, {d.Path()}, kEventIdSinceNow, 0, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(StreamStart(s));  // no queue
  StreamRelease(s);

  Watched missing(c, {d.Path("nothing-here")});
  EXPECT_FALSE(missing.Start());
  fs::create_directory(d.Path("real"));
  fs::create_directory_symlink(d.Path("real"), d.Path("link"));
  Watched link(c, {d.Path("link")});
  EXPECT_FALSE(link.Start());  // a link is never followed, not even at the root
  EXPECT_EQ(WatchCount(), 0u);
}

TEST(Stream, ReportsCreateWriteRenameRemove) {
  TempDir d;
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  Write(d.Path("f"), "hello");
  ASSERT_TRUE(c.WaitFor(d.Path("f"), kItemModified | kFile));
  EXPECT_TRUE(c.Has(d.Path("f"), kItemCreated | kFile));
  fs::rename(d.Path("f"), d.Path("g"));
  ASSERT_TRUE(c.WaitFor(d.Path("g"), kItemRenamed | kFile));
  EXPECT_TRUE(c.Has(d.Path("f"), kItemRenamed | kFile));
  fs::remove(d.Path("g"));
  ASSERT_TRUE(c.WaitFor(d.Path("g"), kItemRemoved | kFile));
  chmod(d.Path().c_str(), 0750);
  ASSERT_TRUE(c.WaitFor(d.Path(), kItemInodeMetaMod | kDir));

  // Ids grow, and the latest is the process's current id.
  auto recs = c.Records();
  for (size_t i = 1; i < recs.size(); i++) EXPECT_GT(recs[i].id, recs[i - 1].id);
  EXPECT_GE(GetCurrentEventId(), recs.back().id);
}

TEST(Stream, FollowsNewFoldersAtOnce) {
  TempDir d;
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  // Made with no pause: the file may be written before the new folders are
  // watched, and must be reported all the same.
  fs::create_directories(d.Path("a/b"));
  Write(d.Path("a/b/f"), "x");
  fs::create_directory(d.Path("n"));
  Write(d.Path("n/g"), "y");
  EXPECT_TRUE(c.WaitFor(d.Path("a"), kItemCreated | kDir));
  EXPECT_TRUE(c.WaitFor(d.Path("a/b"), kItemCreated | kDir));
  EXPECT_TRUE(c.WaitFor(d.Path("a/b/f"), kItemCreated | kFile));
  EXPECT_TRUE(c.WaitFor(d.Path("a/b/f"), kItemModified | kFile));
  EXPECT_TRUE(c.WaitFor(d.Path("n/g"), kItemCreated | kFile));
  // Later changes deep inside are seen through the new watches.
  Write(d.Path("a/b/f"), "more", true);
  fs::create_directory(d.Path("a/b/c"));
  Write(d.Path("a/b/c/h"), "z");
  EXPECT_TRUE(c.WaitFor(d.Path("a/b/c/h"), kItemCreated | kFile));
  EXPECT_EQ(WatchCount(), 5u);  // d, a, a/b, a/b/c, n
}

TEST(Stream, FolderMovesKeepGainAndLoseWatches) {
  TempDir base;
  fs::create_directories(base.Path("D/a/b"));
  Write(base.Path("D/a/b/f"), "x");
  fs::create_directories(base.Path("in/x/y"));
  const std::string D = base.Path("D");
  Collector c;
  Watched w(c, {D});
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(WatchCount(), 3u);

  // Moved within the tree: the watches follow under the new path.
  fs::rename(D + "/a", D + "/z");
  Write(D + "/z/b/f", "w", true);
  ASSERT_TRUE(c.WaitFor(D + "/z/b/f", kItemModified | kFile));
  EXPECT_TRUE(c.Has(D + "/a", kItemRenamed | kDir));
  EXPECT_TRUE(c.Has(D + "/z", kItemRenamed | kDir));
  EXPECT_FALSE(c.Has(D + "/a/b/f", kItemModified));
  EXPECT_EQ(WatchCount(), 3u);

  // Moved in: gains watches for everything it holds.
  fs::rename(base.Path("in"), D + "/in");
  ASSERT_TRUE(c.WaitFor(D + "/in", kItemRenamed | kDir));
  Write(D + "/in/x/y/new", "n");
  ASSERT_TRUE(c.WaitFor(D + "/in/x/y/new", kItemCreated | kFile));
  EXPECT_EQ(WatchCount(), 6u);

  // Moved out: loses them; what happens there is no longer reported.
  fs::rename(D + "/z", base.Path("out"));
  ASSERT_TRUE(c.WaitFor(D + "/z", kItemRenamed | kDir));
  Write(base.Path("out/b/f"), "gone", true);
  Write(base.Path("out/b/g"), "gone");
  Write(D + "/marker", "m");
  ASSERT_TRUE(c.WaitFor(D + "/marker", kItemCreated));
  std::this_thread::sleep_for(100ms);
  for (auto& r : c.Records()) EXPECT_THAT(r.path, Not(HasSubstr("/out"))) << r.path;
  EXPECT_FALSE(c.Has(D + "/z/b/g", kItemCreated));
  EXPECT_EQ(WatchCount(), 4u);  // D, in, in/x, in/x/y
  EXPECT_EQ(KernelWatchCount(), WatchCount());
}

// The reader sees a folder's creation only after the folder was renamed and
// a new one made under its first name: the watch it adds then belongs to the
// new folder, and must not follow the rename to the old one's new name.
TEST(Stream, FolderMadeAgainUnderTheNameItWasRenamedFrom) {
  TempDir d;
  std::atomic<bool> hold{false};
  Syscalls hooks;
  hooks.read = [&hold](int fd, void* buf, size_t len) {
    while (hold) std::this_thread::sleep_for(1ms);
    return ::read(fd, buf, len);
  };
  HooksGuard guard(hooks);
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  hold = true;
  fs::create_directory(d.Path("x"));
  fs::rename(d.Path("x"), d.Path("y"));
  fs::create_directory(d.Path("x"));
  hold = false;
  ASSERT_TRUE(c.WaitFor(d.Path("y"), kItemRenamed | kDir));
  ASSERT_TRUE(c.WaitCount(kItemCreated | kDir, 2, 3s));
  Write(d.Path("y/in-y"), "a");
  Write(d.Path("x/in-x"), "b");
  EXPECT_TRUE(c.WaitFor(d.Path("y/in-y"), kItemCreated | kFile));
  EXPECT_TRUE(c.WaitFor(d.Path("x/in-x"), kItemCreated | kFile));
  EXPECT_TRUE(WatchCountsReach(3)) << WatchCount() << " " << KernelWatchCount();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c.Has(d.Path("y/in-x"), 0));
}

TEST(Stream, WatchCountEqualsFolderCount) {
  TempDir d;
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) fs::create_directories(d.Path(fmt::format("d{}/e{}", i, j)));
  Write(d.Path("d0/file"), "not a folder");
  fs::create_directory_symlink(d.Path("d1"), d.Path("d0/link-to-d1"));
  Collector c;
  {
    Watched w(c, {d.Path()});
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(WatchCount(), 26u);  // the root, 5 and 20 sub-folders; no link
    EXPECT_EQ(KernelWatchCount(), 26u);
    fs::create_directory(d.Path("d2/new"));
    ASSERT_TRUE(c.WaitFor(d.Path("d2/new"), kItemCreated | kDir));
    EXPECT_EQ(WatchCount(), 27u);
    fs::remove_all(d.Path("d3"));
    ASSERT_TRUE(c.WaitFor(d.Path("d3"), kItemRemoved | kDir));
    EXPECT_TRUE(WatchCountsReach(22)) << WatchCount() << " " << KernelWatchCount();
  }
  EXPECT_EQ(WatchCount(), 0u);
  EXPECT_EQ(KernelWatchCount(), 0u);
}

TEST(Stream, SymbolicLinksAreNotFollowed) {
  TempDir base;
  fs::create_directory(base.Path("D"));
  fs::create_directory(base.Path("elsewhere"));
  Collector c;
  Watched w(c, {base.Path("D")});
  ASSERT_TRUE(w.Start());
  fs::create_directory_symlink(base.Path("elsewhere"), base.Path("D/link"));
  ASSERT_TRUE(c.WaitFor(base.Path("D/link"), kItemCreated | kItemIsSymlink));
  Write(base.Path("elsewhere/f"), "x");
  Write(base.Path("D/marker"), "m");
  ASSERT_TRUE(c.WaitFor(base.Path("D/marker"), kItemCreated));
  EXPECT_FALSE(c.Has(base.Path("D/link/f"), 0));
  EXPECT_EQ(WatchCount(), 1u);
}

TEST(Stream, RootRemovedOrMoved) {
  struct Case {
    const char* name;
    void (*change)(const std::string& root, const std::string& base);
    uint32_t flags;
  };
  const Case cases[] = {
      {"removed", [](const std::string& root, const std::string&) { fs::remove_all(root); },
       kItemRemoved | kDir},
      {"moved",
       [](const std::string& root, const std::string& base) {
         fs::rename(root, base + "/elsewhere");
       },
       kItemRenamed | kDir},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir base;
    const std::string root = base.Path("D");
    fs::create_directories(root + "/sub");
    Collector c;
    Watched w(c, {root});
    ASSERT_TRUE(w.Start());
    tc.change(root, base.Path());
    ASSERT_TRUE(c.WaitFor(root, tc.flags));
    // Nothing of a vanished root stays watched.
    EXPECT_TRUE(WatchCountsReach(0)) << WatchCount() << " " << KernelWatchCount();
  }
}

TEST(Stream, FileRoot) {
  TempDir d;
  Write(d.Path("f"), "x");
  Collector c;
  Watched w(c, {d.Path("f")});
  ASSERT_TRUE(w.Start());
  Write(d.Path("f"), "y", true);
  ASSERT_TRUE(c.WaitFor(d.Path("f"), kItemModified | kFile));
  fs::remove(d.Path("f"));
  ASSERT_TRUE(c.WaitFor(d.Path("f"), kItemRemoved | kFile));
}

TEST(Stream, HistoryDoneOnlyWhenStartedFromAnId) {
  TempDir d;
  {
    Collector c;
    Watched w(c, {d.Path()}, GetCurrentEventId());
    ASSERT_TRUE(w.Start());
    Write(d.Path("a"), "x");
    ASSERT_TRUE(c.WaitFor(d.Path("a"), kItemCreated));
    auto recs = c.Records();
    EXPECT_EQ(recs.front().flags, kHistoryDone);
    EXPECT_EQ(c.Count(kHistoryDone), 1u);
  }
  {
    Collector c;
    Watched w(c, {d.Path()});
    ASSERT_TRUE(w.Start());
    Write(d.Path("b"), "x");
    ASSERT_TRUE(c.WaitFor(d.Path("b"), kItemCreated));
    EXPECT_EQ(c.Count(kHistoryDone), 0u);
  }
}

TEST(Stream, CallbacksRunOnTheStreamsQueueOnly) {
  TempDir d;
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  std::promise<std::thread::id> queueThread;
  QueueAsync(w.queue(), [&] { queueThread.set_value(std::this_thread::get_id()); });
  auto qid = queueThread.get_future().get();
  for (int i = 0; i < 20; i++) Write(d.Path(fmt::format("f{}", i)), "x");
  ASSERT_TRUE(c.WaitFor(d.Path("f19"), kItemModified));
  for (auto id : c.Threads()) EXPECT_EQ(id, qid);
  EXPECT_NE(qid, std::this_thread::get_id());
}

TEST(Stream, LatencyCollectsRecordsIntoOneDelivery) {
  TempDir d;
  Collector c;
  // A latency far beyond the time five writes take, however busy the machine.
  Watched w(c, {d.Path()}, kEventIdSinceNow, 2.0, kCreateFlagFileEvents);
  ASSERT_TRUE(w.Start());
  for (int i = 0; i < 5; i++) Write(d.Path(fmt::format("f{}", i)), "");
  ASSERT_TRUE(c.WaitBatches(1));
  std::this_thread::sleep_for(50ms);
  auto batches = c.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], 5u);
}

TEST(Stream, StopWaitsForARunningCallbackAndEndsDelivery) {
  TempDir d;
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  c.Block();
  Write(d.Path("a"), "");
  ASSERT_TRUE(c.WaitBatches(1));
  std::atomic<bool> stopped{false};
  std::thread t([&] {
    StreamStop(w.stream());
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());  // the callback still runs
  c.Unblock();
  t.join();
  EXPECT_TRUE(stopped.load());
  size_t before = c.Records().size();
  Write(d.Path("b"), "x");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.Records().size(), before);
  EXPECT_EQ(WatchCount(), 0u);
  // A stopped stream can be started again.
  ASSERT_TRUE(w.Start());
  Write(d.Path("c"), "x");
  EXPECT_TRUE(c.WaitFor(d.Path("c"), kItemCreated));
}

TEST(Stream, SlowCallbackGetsOneUserDroppedRecordInsteadOfABacklog) {
  TempDir d;
  SetBacklogLimitForTest(1);
  // The reader takes one buffer of events per read and hands its records on
  // before it reads again: once it has read the creation of every "more"
  // file and begun another read, all of them met the full backlog.
  std::atomic<int> moreCreated{0}, readsAfter{0};
  Syscalls hooks;
  hooks.read = [&](int fd, void* buf, size_t len) -> ssize_t {
    if (moreCreated >= 20) ++readsAfter;
    ssize_t n = ::read(fd, buf, len);
    for (size_t at = 0; n > 0 && at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      const auto* ev = reinterpret_cast<const inotify_event*>(static_cast<char*>(buf) + at);
      if ((ev->mask & IN_CREATE) && ev->len > 0 && std::string_view(ev->name).starts_with("more"))
        ++moreCreated;
      at += sizeof(inotify_event) + ev->len;
    }
    return n;
  };
  HooksGuard guard(hooks);
  Collector c;
  {
    Watched w(c, {d.Path()});
    ASSERT_TRUE(w.Start());
    c.Block();
    Write(d.Path("first"), "");
    ASSERT_TRUE(c.WaitBatches(1));
    for (int i = 0; i < 20; i++) Write(d.Path("more" + std::to_string(i)), "x");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (moreCreated < 20 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    Write(d.Path("nudge"), "");  // more to read, so that the reader reads again
    while (readsAfter == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    EXPECT_GT(readsAfter.load(), 0) << moreCreated << " creations read";
    c.Unblock();
    ASSERT_TRUE(c.WaitFor(d.Path(), kUserDropped | kMustScanSubDirs));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.Count(kUserDropped), 1u);
    EXPECT_LT(c.Count(kItemCreated), 21u);
    // Once the callback keeps up again, records flow.
    Write(d.Path("later"), "");
    EXPECT_TRUE(c.WaitFor(d.Path("later"), kItemCreated));
  }
  SetBacklogLimitForTest(0);
}

// The kernel's queue overflow, made by a read that loses what the kernel had
// and reports the overflow instead.
TEST(Stream, OverflowGivesMustScanAndResyncsWatches) {
  TempDir d;
  fs::create_directory(d.Path("old"));
  std::atomic<bool> overflowNext{false};
  Syscalls hooks;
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
  HooksGuard guard(hooks);
  CapturedStdout out;
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  overflowNext = true;
  fs::create_directory(d.Path("new"));  // its event is lost in the overflow
  ASSERT_TRUE(c.WaitFor(d.Path(), kMustScanSubDirs | kKernelDropped));
  // The resync found the folder and reports it.
  EXPECT_TRUE(c.WaitFor(d.Path("new"), kItemCreated | kDir));
  fs::remove(d.Path("old"));
  Write(d.Path("new/f"), "x");  // seen only because the resync watched "new"
  EXPECT_TRUE(c.WaitFor(d.Path("new/f"), kItemCreated | kFile));
  EXPECT_TRUE(c.WaitFor(d.Path("old"), kItemRemoved | kDir));
  EXPECT_TRUE(WatchCountsReach(2)) << WatchCount() << " " << KernelWatchCount();
  EXPECT_THAT(out.Text(),
              HasSubstr("inotify event queue overflow (fs.inotify.max_queued_events): \"" +
                        d.Path() + "\"\n"));
}

TEST(Stream, WatchLimitOnASubfolderKeepsTheRest) {
  TempDir d;
  fs::create_directories(d.Path("ok/inner"));
  fs::create_directories(d.Path("full"));
  const std::string full = d.Path("full");
  Syscalls hooks;
  hooks.addWatch = [full](int fd, const char* path, uint32_t mask) {
    if (full == path || std::string(path).rfind(full + "/", 0) == 0) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  HooksGuard guard(hooks);
  CapturedStdout out;
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(c.WaitFor(full, kUserDropped | kMustScanSubDirs));
  Write(d.Path("ok/inner/f"), "x");
  EXPECT_TRUE(c.WaitFor(d.Path("ok/inner/f"), kItemCreated));
  fs::create_directory(d.Path("full/more"));
  fs::create_directory(d.Path("ok/new"));
  EXPECT_TRUE(c.WaitFor(d.Path("ok/new"), kItemCreated | kDir));
  EXPECT_EQ(WatchCount(), 4u);  // d, ok, ok/inner, ok/new
  std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("inotify watch limit reached (fs.inotify.max_user_watches): \"" +
                              full + "\"\n"));
  EXPECT_EQ(text.find("inotify watch limit"), text.rfind("inotify watch limit"));  // one line
}

TEST(Stream, WatchLimitOnTheRootFailsTheStart) {
  TempDir d;
  fs::create_directory(d.Path("sub"));
  Syscalls hooks;
  hooks.addWatch = [](int, const char*, uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  HooksGuard guard(hooks);
  CapturedStdout out;
  Collector c;
  Watched w(c, {d.Path()});
  EXPECT_FALSE(w.Start());
  EXPECT_EQ(WatchCount(), 0u);
  EXPECT_THAT(out.Text(),
              HasSubstr("inotify watch limit reached (fs.inotify.max_user_watches): \"" + d.Path() +
                        "\"\n"));
}

TEST(Stream, BurstOfWritesKeepsThreadsFewAndLosesNothing) {
  TempDir d;
  constexpr int kFiles = 100, kRounds = 50;
  std::vector<int> fds;
  for (int i = 0; i < kFiles; i++) {
    fds.push_back(open(d.Path(fmt::format("f{}", i)).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(fds.back(), 0);
  }
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  size_t threadsMax = LayerThreadCount();
  for (int r = 0; r < kRounds; r++) {
    for (int fd : fds) ASSERT_EQ(write(fd, "x", 1), 1);
    threadsMax = std::max(threadsMax, LayerThreadCount());
  }
  for (int fd : fds) close(fd);
  EXPECT_TRUE(c.WaitCount(kItemModified, kFiles * kRounds, 10s));
  EXPECT_EQ(c.Count(kItemModified), size_t{kFiles * kRounds});
  // The reader and this stream's queue (an earlier test's queue may still be
  // ending): never a thread per event.
  EXPECT_LE(threadsMax, 3u);
  Write(d.Path("after"), "");
  EXPECT_TRUE(c.WaitFor(d.Path("after"), kItemCreated));
}

TEST(Stream, TwoStreamsOnOverlappingTreesShareWatches) {
  TempDir d;
  fs::create_directories(d.Path("a/b"));
  Collector outer, inner;
  Watched wo(outer, {d.Path()});
  Watched wi(inner, {d.Path("a")});
  ASSERT_TRUE(wo.Start());
  ASSERT_TRUE(wi.Start());
  EXPECT_EQ(WatchCount(), 3u);
  Write(d.Path("a/b/f"), "x");
  EXPECT_TRUE(outer.WaitFor(d.Path("a/b/f"), kItemCreated));
  EXPECT_TRUE(inner.WaitFor(d.Path("a/b/f"), kItemCreated));
  StreamStop(wi.stream());
  EXPECT_EQ(WatchCount(), 3u);  // the outer stream still needs them all
  Write(d.Path("a/b/g"), "x");
  EXPECT_TRUE(outer.WaitFor(d.Path("a/b/g"), kItemCreated));
}

// ---- folders that move while other things happen ------------------------

// The folders below root (root included), counted on the disk.
size_t FolderCount(const std::string& root) {
  size_t n = 1;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) n++;
  return n;
}

// Moves a folder back and forth between two names, 1 ms apart, while
// another thread keeps writing files in a folder beside it: other events land
// between the halves of the moves, and the moved folder must keep its watches.
TEST(Stream, FolderMovesAmidOtherEventsKeepTheirWatches) {
  TempDir d;
  fs::create_directories(d.Path("t/a/b"));
  fs::create_directory(d.Path("busy"));
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) Write(d.Path(fmt::format("busy/f{}", i % 50)), "x", true);
  });
  std::string at = d.Path("t"), other = d.Path("u");
  for (int i = 0; i < 300; i++) {
    fs::rename(at, other);
    std::swap(at, other);
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  writer.join();
  Write(at + "/a/b/last", "x");
  EXPECT_TRUE(c.WaitFor(at + "/a/b/last", kItemCreated | kFile, 30s));
  EXPECT_TRUE(WatchCountsReach(FolderCount(d.Path())))
      << WatchCount() << " " << KernelWatchCount() << " " << FolderCount(d.Path());
}

// Trees of folders renamed back and forth (in place and into another folder)
// at full speed while two threads create files in them and append to them.
// Once it settles, the kernel holds a watch on every folder and on nothing
// else, the layer one per folder, and a last write to every file is reported
// under the file's final path; every file made during the storm was reported
// under some path unless a loss was announced. With lossEvery > 0, the first
// read of events and every lossEvery-th read after it, while the storm lasts,
// ends in a kernel queue overflow and the events of the read after it are
// lost, so the trees are read again while they are being renamed.
void RunRenameStorm(int lossEvery) {
  TempDir d;
  constexpr int kTrees = 6;
  const std::string root = d.Path("root");
  fs::create_directories(root + "/park");
  for (int t = 0; t < kTrees; t++) {
    fs::create_directories(root + fmt::format("/t{}/a/b", t));
    fs::create_directories(root + fmt::format("/t{}/c", t));
  }
  // The hook owns its state: the reader may still be in a call of it when
  // the test ends.
  struct Losses {
    std::atomic<int> reads{0};
    std::atomic<bool> losing{true};  // while the storm lasts
    std::atomic<bool> loseNext{false};
  };
  auto losses = std::make_shared<Losses>();
  Syscalls hooks;
  hooks.read = [losses, lossEvery](int fd, void* buf, size_t len) -> ssize_t {
    ssize_t n = ::read(fd, buf, len - sizeof(inotify_event));
    if (n <= 0) return n;
    if (losses->loseNext.exchange(false) && losses->losing) {
      errno = EAGAIN;
      return -1;
    }
    if (!losses->losing || ++losses->reads % lossEvery != 1 % lossEvery) return n;
    inotify_event ev{};
    ev.wd = -1;
    ev.mask = IN_Q_OVERFLOW;
    memcpy(static_cast<char*>(buf) + n, &ev, sizeof ev);
    losses->loseNext = true;
    return n + static_cast<ssize_t>(sizeof ev);
  };
  std::optional<HooksGuard> guard;
  if (lossEvery > 0) guard.emplace(hooks);
  Collector c;
  Watched w(c, {root});
  ASSERT_TRUE(w.Start());

  // Each tree is at one of two places; the renamer moves it to the other.
  auto placeOf = [&](int t, int which) {
    return which == 0 ? root + fmt::format("/t{}", t) : root + fmt::format("/park/p{}", t);
  };
  std::atomic<bool> stop{false};
  std::atomic<size_t> renames{0};
  std::thread renamer([&] {
    std::vector<int> where(kTrees, 0);
    while (!stop) {
      for (int t = 0; t < kTrees; t++) {
        if (rename(placeOf(t, where[t]).c_str(), placeOf(t, 1 - where[t]).c_str()) == 0) {
          where[t] = 1 - where[t];
          renames++;
        }
      }
    }
  });
  // Files by tree and path inside it.
  struct File {
    int tree;
    std::string rel;
  };
  std::mutex filesMu;
  std::vector<File> files;
  auto writerFn = [&](int id) {
    const char* subs[] = {"a/b", "a", "c"};
    for (int i = 0; !stop; i++) {
      int t = (i + id) % kTrees;
      std::string rel = fmt::format("{}/w{}-{}", subs[i % 3], id, i / 7);
      bool made = false;
      for (int which = 0; which < 2 && !made; which++) {
        int fd = open((placeOf(t, which) + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) continue;
        made = write(fd, "x", 1) == 1;
        close(fd);
      }
      if (made && i % 7 == 0) {
        std::lock_guard lk(filesMu);
        files.push_back(File{t, rel});
      }
    }
  };
  // One second in CI; TIDEWELL_STORM_SECONDS runs it longer by hand.
  const char* secs = std::getenv("TIDEWELL_STORM_SECONDS");
  const auto length = std::chrono::milliseconds(secs ? std::atoi(secs) * 1000 : 1000);
  std::thread w1(writerFn, 1), w2(writerFn, 2);
  std::this_thread::sleep_for(length);
  stop = true;
  renamer.join();
  w1.join();
  w2.join();
  losses->losing = false;

  std::printf("storm: %zu folder renames in %lld ms, %zu files\n", renames.load(),
              static_cast<long long>(length.count()), files.size());
  // Settled. On a loaded machine the reader may still be working through the
  // storm's events well after it ended, so neither a quiet spell nor a file
  // made now tells that it caught up: a read again after lost events reports
  // such a file at once, while older events are still waiting in the kernel's
  // queue. A rename is reported as such only from its own event, so once a
  // file renamed now is reported as renamed, every event before the rename
  // was handled. A rename lost in a real overflow is tried again under a new
  // name. What is left then is the reader's own work (the reads again after
  // the lost events), which ends with the watches matching the folders.
  auto settle = std::chrono::steady_clock::now();
  const auto caughtUpBy = settle + 120s;
  std::string mark = root + "/settled-0";
  Write(mark, "");
  bool caughtUp = false;
  size_t seenMarks = c.Size();
  std::vector<std::string> marks;
  for (int i = 1; !caughtUp && std::chrono::steady_clock::now() < caughtUpBy; i++) {
    std::string next = root + fmt::format("/settled-{}", i);
    fs::rename(mark, next);
    mark = next;
    marks.push_back(mark);
    const auto tryUntil = std::chrono::steady_clock::now() + 1s;
    while (!caughtUp && std::chrono::steady_clock::now() < tryUntil) {
      std::this_thread::sleep_for(10ms);
      for (auto& r : c.RecordsFrom(seenMarks)) {
        seenMarks++;
        const uint32_t renamedHere = kItemRenamed | kItemMovedIn | kFile;
        if ((r.flags & renamedHere) == renamedHere &&
            std::find(marks.begin(), marks.end(), r.path) != marks.end())
          caughtUp = true;
      }
    }
  }
  EXPECT_TRUE(caughtUp) << "the reader caught up";
  std::string why;
  EXPECT_TRUE(WatchesReachFolders(root, 30s, &why)) << why;
  std::printf("storm: settled after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - settle)
                                         .count()));
  EXPECT_EQ(FolderCount(root), size_t{1 + 1 + kTrees * 4}) << "folders on the disk";

  // Every file made was reported under some path, by its unique name.
  std::set<std::string> reported;
  const auto storm = c.Records();
  for (auto& r : storm) reported.insert(fs::path(r.path).filename().string());
  std::vector<std::string> finalPaths;
  size_t unreported = 0;
  for (auto& f : files) {
    std::string name = fs::path(f.rel).filename().string();
    if (!reported.count(name)) unreported++;
    for (int which = 0; which < 2; which++) {
      std::string p = placeOf(f.tree, which) + "/" + f.rel;
      if (fs::exists(p)) finalPaths.push_back(p);
    }
  }
  EXPECT_GT(files.size(), 0u);
  // A record per file is promised while no events are lost. When the kernel
  // queue overflowed or the callbacks fell behind the backlog limit, a
  // must-scan record on the root said so, and that is the report.
  size_t dropNotices = 0;
  for (auto& r : storm) dropNotices += (r.flags & (kUserDropped | kKernelDropped)) != 0;
  if (dropNotices == 0) {
    EXPECT_EQ(unreported, 0u) << "of " << files.size();
  }
  if (lossEvery > 0) {
    EXPECT_GT(dropNotices, 0u) << "events were lost during the storm";
  }
  std::printf("storm: %zu records, %zu files unreported, %zu drop notices\n", storm.size(),
              unreported, dropNotices);
  // The last write of each file, under its final path.
  auto phase = [t0 = std::chrono::steady_clock::now()](const char* what) {
    std::printf("storm: %s at %lld ms\n", what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
  };
  phase("checked the files");
  for (auto& p : finalPaths) Write(p, "last", true);
  std::set<std::string> missing(finalPaths.begin(), finalPaths.end());
  size_t seen = storm.size();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!missing.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    for (auto& r : c.RecordsFrom(seen)) {
      seen++;
      if (r.flags & kItemModified) missing.erase(r.path);
    }
  }
  phase("last writes seen");
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << finalPaths.size() << ", e.g. "
                               << (missing.empty() ? "" : *missing.begin());
  // And the watches stay as they were once settled.
  EXPECT_TRUE(WatchesMatchFolders(root, &why)) << why;
}

TEST(Stream, RenameStormLosesNoFolderAndNoFile) { RunRenameStorm(0); }

// The same storm with events lost every few reads: each loss reads the trees
// again while they are being renamed, and the watches still end up matching
// the folders.
TEST(Stream, RenameStormWithLostEventsEndsWithEveryFolderWatched) { RunRenameStorm(3); }

// What the storms do by chance, step by step: folders are moved while the
// reader waits, and their events are then read in one go, read only after a
// kernel queue overflow made the reader read the tree again (so they tell of
// moves that read saw already), or lost in such an overflow. Each time the
// watches end up on exactly the folders there are, and a file made in each
// folder afterwards is reported under its path.
TEST(Stream, FolderMovesReadLateAfterARereadOrLostLeaveEveryFolderWatched) {
  using Ops = std::function<void(const std::string& root, const std::string& out)>;
  auto mv = [](const std::string& from, const std::string& to) { fs::rename(from, to); };
  struct Case {
    const char* what;
    Ops ops;
  };
  const Case cases[] = {
      {"moved away", [&](auto& r, auto&) { mv(r + "/t", r + "/park/p"); }},
      {"moved away and back",
       [&](auto& r, auto&) {
         mv(r + "/t", r + "/park/p");
         mv(r + "/park/p", r + "/t");
       }},
      {"swapped with another",
       [&](auto& r, auto&) {
         mv(r + "/t", r + "/park/x");
         mv(r + "/u", r + "/t");
         mv(r + "/park/x", r + "/u");
       }},
      {"moved out of the tree and back",
       [&](auto& r, auto& o) {
         mv(r + "/t", o + "/t");
         mv(o + "/t", r + "/t");
       }},
      {"moved onto an empty folder",
       [&](auto& r, auto&) {
         fs::create_directory(r + "/park/p");
         mv(r + "/t", r + "/park/p");
       }},
      {"made again, then moved back onto the new one",
       [&](auto& r, auto&) {
         mv(r + "/t", r + "/park/p");
         fs::create_directory(r + "/t");
         mv(r + "/park/p", r + "/t");
       }},
      {"a sub-folder moved out first, then back into the moved folder",
       [&](auto& r, auto&) {
         mv(r + "/t/a", r + "/park/a");
         mv(r + "/t", r + "/park/t");
         mv(r + "/park/a", r + "/park/t/a2");
       }},
      {"the folder it was moved into moved too",
       [&](auto& r, auto&) {
         mv(r + "/t", r + "/park/p");
         mv(r + "/park", r + "/u/park");
         mv(r + "/u/park/p", r + "/t");
       }},
  };
  enum Read { kLate, kAfterReread, kLost };
  for (const Case& cs : cases) {
    for (Read how : {kLate, kAfterReread, kLost}) {
      SCOPED_TRACE(fmt::format("{}, events {}", cs.what,
                               how == kLate          ? "read late"
                               : how == kAfterReread ? "read after a read again"
                                                     : "lost"));
      TempDir d;
      const std::string root = d.Path("root"), out = d.Path("out");
      fs::create_directories(root + "/t/a/b");
      fs::create_directories(root + "/t/c");
      fs::create_directories(root + "/u/v");
      fs::create_directories(root + "/park");
      fs::create_directories(out);
      // While hold is set the reader waits before its read; the read after
      // it then reports an overflow in front of the queued events or in
      // their place. The hook owns its state: the reader may still be in a
      // call of it when this case ends.
      struct Gate {
        std::atomic<bool> hold{false};
        std::atomic<int> overflow{-1};
      };
      auto gate = std::make_shared<Gate>();
      Syscalls hooks;
      hooks.read = [gate](int fd, void* buf, size_t len) -> ssize_t {
        while (gate->hold) std::this_thread::sleep_for(1ms);
        const int mode = gate->overflow.exchange(-1);
        if (mode != kAfterReread && mode != kLost) return ::read(fd, buf, len);
        if (mode == kLost && ::read(fd, buf, len) < 0) return -1;
        inotify_event ev{};
        ev.wd = -1;
        ev.mask = IN_Q_OVERFLOW;
        memcpy(buf, &ev, sizeof ev);
        return sizeof ev;
      };
      HooksGuard guard(hooks);
      CapturedStdout quiet;  // the overflow lines
      Collector c;
      Watched w(c, {root});
      ASSERT_TRUE(w.Start());
      gate->hold = true;
      cs.ops(root, out);
      gate->overflow = how;
      gate->hold = false;
      std::string why;
      EXPECT_TRUE(WatchesReachFolders(root, 30s, &why)) << why;
      std::vector<std::string> made;
      for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory()) made.push_back(e.path().string() + "/f");
      made.push_back(root + "/f");
      for (auto& p : made) Write(p, "x");
      for (auto& p : made) EXPECT_TRUE(c.WaitFor(p, kItemCreated | kFile, 10s)) << p;
    }
  }
}

// Paths longer than PATH_MAX: the deep folders are watched through their
// descriptors and what happens at the bottom is reported with its full path.
TEST(Stream, FoldersBelowPathMaxAreWatched) {
  TempDir d;
  constexpr int kDepth = 200;
  const std::string name(30, 'n');
  int fd = open(d.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string bottom = d.Path();
  for (int i = 0; i < kDepth; i++) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    bottom += "/" + name;
  }
  ASSERT_GT(bottom.size(), size_t{PATH_MAX});
  Collector c;
  Watched w(c, {d.Path()});
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(WatchCount(), size_t{kDepth + 1});
  EXPECT_EQ(KernelWatchCount(), size_t{kDepth + 1});
  int f = openat(fd, "bottom-file", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  close(f);
  EXPECT_TRUE(c.WaitFor(bottom + "/bottom-file", kItemCreated | kFile));
  // A new folder down there is followed as well.
  ASSERT_EQ(mkdirat(fd, "deeper", 0755), 0);
  EXPECT_TRUE(c.WaitFor(bottom + "/deeper", kItemCreated | kDir));
  int deeper = openat(fd, "deeper", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(deeper, 0);
  f = openat(deeper, "g", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  close(f);
  EXPECT_TRUE(c.WaitFor(bottom + "/deeper/g", kItemCreated | kFile));
  EXPECT_EQ(WatchCount(), size_t{kDepth + 2});
  close(deeper);
  close(fd);
  // The tree is too deep for a path-based removal: remove it by descriptors.
  std::function<void(int, const char*)> removeAt = [&](int dir, const char* n) {
    int sub = openat(dir, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) {
      DIR* ds = fdopendir(sub);
      std::vector<std::pair<std::string, bool>> entries;
      while (dirent* e = readdir(ds)) {
        std::string en = e->d_name;
        if (en != "." && en != "..") entries.emplace_back(en, e->d_type == DT_DIR);
      }
      for (auto& [en, isDir] : entries) {
        if (isDir) {
          removeAt(dirfd(ds), en.c_str());
        } else {
          unlinkat(dirfd(ds), en.c_str(), 0);
        }
      }
      closedir(ds);
    }
    unlinkat(dir, n, AT_REMOVEDIR);
  };
  int top = open(d.Path().c_str(), O_RDONLY | O_DIRECTORY);
  removeAt(top, name.c_str());
  close(top);
}

// A start that reads a large tree does not hold up the other streams: their
// records keep coming while the start is still reading.
TEST(Stream, StartReadsItsTreeWithoutHoldingUpOtherStreams) {
  TempDir d;
  fs::create_directory(d.Path("busy"));
  fs::create_directories(d.Path("big/x/y"));
  const std::string big = d.Path("big");
  std::mutex mu;
  std::condition_variable cv;
  bool inScan = false, release = false;
  Syscalls hooks;
  hooks.addWatch = [&](int fd, const char* path, uint32_t mask) {
    if (std::string(path) == big + "/x") {
      std::unique_lock lk(mu);
      inScan = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return inotify_add_watch(fd, path, mask);
  };
  HooksGuard guard(hooks);
  Collector busy, slow;
  Watched wb(busy, {d.Path("busy")});
  ASSERT_TRUE(wb.Start());
  Watched ws(slow, {big});
  auto started = std::async(std::launch::async, [&] { return ws.Start(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inScan; }));
  }
  Write(d.Path("busy/f"), "x");
  EXPECT_TRUE(busy.WaitFor(d.Path("busy/f"), kItemCreated | kFile));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(started.get());
  EXPECT_EQ(WatchCount(), 4u);
  Write(big + "/x/y/g", "x");
  EXPECT_TRUE(slow.WaitFor(big + "/x/y/g", kItemCreated | kFile));
}

}  // namespace
}  // namespace fsevents
