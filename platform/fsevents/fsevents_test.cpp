#include "platform/fsevents/fsevents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
#include <future>
#include <mutex>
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

  // Waits until some record has the path and all the flags.
  bool WaitFor(const std::string& path, uint32_t flags, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return HasLocked(path, flags); });
  }
  bool Has(const std::string& path, uint32_t flags) {
    std::lock_guard lk(mu_);
    return HasLocked(path, flags);
  }
  std::vector<Rec> Records() {
    std::lock_guard lk(mu_);
    return recs_;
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
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c.Has(d.Path("y/in-x"), 0));
  EXPECT_EQ(WatchCount(), 3u);
  EXPECT_EQ(KernelWatchCount(), 3u);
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
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(WatchCount(), 22u);
    EXPECT_EQ(KernelWatchCount(), 22u);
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
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(WatchCount(), 0u);  // nothing of a vanished root stays watched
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
  Watched w(c, {d.Path()}, kEventIdSinceNow, 0.3, kCreateFlagFileEvents);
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
  Collector c;
  {
    Watched w(c, {d.Path()});
    ASSERT_TRUE(w.Start());
    c.Block();
    Write(d.Path("first"), "");
    ASSERT_TRUE(c.WaitBatches(1));
    for (int i = 0; i < 20; i++) Write(d.Path("more" + std::to_string(i)), "x");
    std::this_thread::sleep_for(100ms);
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
  EXPECT_FALSE(c.Has(d.Path("new"), kItemCreated));
  fs::remove(d.Path("old"));
  Write(d.Path("new/f"), "x");  // seen only because the resync watched "new"
  EXPECT_TRUE(c.WaitFor(d.Path("new/f"), kItemCreated | kFile));
  EXPECT_TRUE(c.WaitFor(d.Path("old"), kItemRemoved | kDir));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(WatchCount(), 2u);
  EXPECT_THAT(
      out.Text(),
      HasSubstr("inotify event queue overflow (fs.inotify.max_queued_events): " + d.Path() + "\n"));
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
  EXPECT_THAT(
      text, HasSubstr("inotify watch limit reached (fs.inotify.max_user_watches): " + full + "\n"));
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
  EXPECT_THAT(
      out.Text(),
      HasSubstr("inotify watch limit reached (fs.inotify.max_user_watches): " + d.Path() + "\n"));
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

}  // namespace
}  // namespace fsevents
