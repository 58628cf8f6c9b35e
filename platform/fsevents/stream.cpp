// Event streams on inotify: one descriptor and one reader thread for the
// process, a tree of watched folders per stream root.
//
// The state follows the kernel's watch descriptors. Every watched folder is a
// DirNode in its root's tree that holds the folder's descriptor and inode; its
// path is derived from its parents' names whenever it is needed, so a folder
// moved within the tree keeps its watch and its whole subtree simply by being
// re-parented. inotify gives one watch descriptor per inode, so several nodes
// (of roots that overlap) may share one descriptor; the descriptor is removed
// when its last node goes.
//
// The two halves of a folder move are paired by their cookie wherever they
// are in the queue; a first half whose second half has not been read yet is
// held back (and everything after it, to keep the order) for a short grace
// time. Folders are opened once and read through their descriptor: the watch
// is added through /proc/self/fd, so a folder moved between the watch and the
// read is still the folder that is read, and paths longer than PATH_MAX are
// watched as well. A folder that cannot be opened by its path because a
// folder above it moved meanwhile leaves its parent in doubt: once the queue
// is drained the parent is read again and what it holds is reported.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/output.hpp"
#include "base/strings.hpp"
#include "platform/fsevents/fsevents.hpp"
#include "platform/fsevents/queue_internal.hpp"
#include "platform/fsevents/syscalls.hpp"

namespace fsevents {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                              IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr size_t kDefaultBacklogLimit = size_t{1} << 18;
// How long the reader holds the first half of a folder move back while the
// second half is not in the queue yet. The kernel queues both halves within
// the one rename call, so this only covers a renaming thread that was
// preempted between them, and a folder moved out of every watched tree.
constexpr auto kMoveGrace = std::chrono::milliseconds(10);
// How often a folder in doubt is read again, and how many times at most
// before it is reported as lost.
constexpr auto kDoubtRetry = std::chrono::milliseconds(5);
constexpr int kDoubtTries = 200;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How long no event must come before a tree is read again after lost events.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// ---- system calls -------------------------------------------------------

// Built on first use and never destroyed, like everything the reader thread
// touches: the thread runs until the process ends.
std::mutex& HooksMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const Syscalls>& HooksSlot() {
  static auto* slot = new std::shared_ptr<const Syscalls>;
  return *slot;
}
std::shared_ptr<const Syscalls> Hooks() {
  std::lock_guard lk(HooksMu());
  return HooksSlot();
}

int SysAddWatch(int fd, const std::string& path, uint32_t mask) {
  auto h = Hooks();
  if (h && h->addWatch) return h->addWatch(fd, path.c_str(), mask);
  return inotify_add_watch(fd, path.c_str(), mask);
}
int SysRmWatch(int fd, int wd) {
  auto h = Hooks();
  if (h && h->rmWatch) return h->rmWatch(fd, wd);
  return inotify_rm_watch(fd, wd);
}
ssize_t SysRead(int fd, void* buf, size_t len) {
  auto h = Hooks();
  if (h && h->read) return h->read(fd, buf, len);
  return ::read(fd, buf, len);
}

// Watches the folder open at dirFd. The kernel reaches it through the
// descriptor's /proc entry (the magic link is followed on purpose: the
// descriptor was opened without following links), which works for any path
// length and cannot land on another folder moved in meanwhile. A test hook
// sees the folder's path instead.
int AddDirWatch(int ifd, int dirFd, const std::string& path) {
  auto h = Hooks();
  if (h && h->addWatch) return h->addWatch(ifd, path.c_str(), kDirMask);
  static const bool procFd = access("/proc/self/fd", X_OK) == 0;
  if (!procFd) return inotify_add_watch(ifd, path.c_str(), kDirMask);
  std::string proc = "/proc/self/fd/" + std::to_string(dirFd);
  return inotify_add_watch(ifd, proc.c_str(), kDirMask & ~IN_DONT_FOLLOW);
}

std::atomic<size_t> backlogLimit{kDefaultBacklogLimit};

// ---- records and trees --------------------------------------------------

struct Rec {
  std::string path;
  uint32_t flags;
  EventId id;
};

struct StreamImpl;
struct RootWatch;

struct DirNode {
  RootWatch* root;
  DirNode* parent;  // nullptr for the root's own node
  std::string name;
  int wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_map<std::string, std::unique_ptr<DirNode>> children;
};

struct RootWatch {
  StreamImpl* stream;
  std::string path;
  bool isDir = true;
  std::unique_ptr<DirNode> top;
  bool gone = false;
  bool limitReported = false;
};

struct StreamImpl : std::enable_shared_from_this<StreamImpl> {
  StreamOpaque* handle = nullptr;
  StreamCallback callback = nullptr;
  void* info = nullptr;
  std::vector<std::string> paths;
  EventId since = kEventIdSinceNow;
  SteadyClock::duration latency{};
  uint32_t flags = 0;

  // Guarded by the engine's lock.
  QueueRef queue = nullptr;
  bool started = false;
  bool starting = false;    // Start is reading the trees outside the lock
  bool stopWanted = false;  // Stop came while starting
  bool invalidated = false;
  std::vector<std::unique_ptr<RootWatch>> roots;
  std::vector<Rec> pending;
  SteadyClock::time_point firstPending{};
  SteadyClock::time_point lastFlush{};
  bool dropNoticeSent = false;

  // Callbacks run while holding cbMu and only while gen equals the value
  // their batch was queued with; StreamStop sets gen to 0.
  std::mutex cbMu;
  std::atomic<uint64_t> gen{0};
  std::atomic<size_t> backlog{0};
};

thread_local StreamImpl* tlsInCallback = nullptr;

}  // namespace

struct StreamOpaque {
  std::shared_ptr<StreamImpl> impl;
};

namespace {

std::string Join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

uint32_t TypeFlag(unsigned char dtype) {
  switch (dtype) {
    case DT_DIR:
      return kItemIsDir;
    case DT_LNK:
      return kItemIsSymlink;
    default:
      return kItemIsFile;
  }
}

// The type of an item that was just created or moved in; what has vanished
// again counts as a file.
uint32_t TypeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kItemIsDir;
    if (S_ISLNK(st.st_mode)) return kItemIsSymlink;
  }
  return kItemIsFile;
}

// Errors that mean the folder is no longer where its path says (removed,
// replaced by a file or a link, or moved): the kernel's events will tell.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// One event as read from the kernel.
struct RawEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
  SteadyClock::time_point at;
};

// Where a scan puts what it finds: straight into the engine (on the reader,
// under the lock), or aside for a start that reads outside the lock.
struct Scan {
  RootWatch& r;
  bool emit;
  std::vector<std::pair<DirNode*, int>>* attach = nullptr;  // aside: the watches to attach
  std::vector<Rec>* recs = nullptr;                         // aside: the records
};

class Engine {
 public:
  static Engine& Get() {
    static auto* e = new Engine;  // never destroyed: the reader thread uses it to the end
    return *e;
  }

  bool Start(StreamImpl* s);
  void Stop(StreamImpl* s);
  void SetQueue(StreamImpl* s, QueueRef q);
  void Invalidate(StreamImpl* s);
  size_t WatchCount() {
    std::lock_guard lk(mu_);
    return wds_.size();
  }
  EventId CurrentId() { return lastId_.load(); }

 private:
  bool EnsureRunning();
  void Wake();
  void ReaderLoop();
  int NextTimeoutLocked(SteadyClock::time_point now);
  void Queue(const char* buf, size_t len, SteadyClock::time_point now);
  void ProcessQueued(SteadyClock::time_point now);
  bool MustHold(const RawEvent& ev, SteadyClock::time_point now) const;
  void ProcessEvent(const RawEvent& ev);
  void SelfEvent(RootWatch& r, DirNode* n, uint32_t mask, EventId id);
  void ChildEvent(RootWatch& r, DirNode* n, const RawEvent& ev, EventId id);
  void FolderMove(const RawEvent& from, const RawEvent* to);
  void MovedIn(RootWatch& r, DirNode* parent, const std::string& name, EventId id);
  void Ignored(int wd);
  void Overflow();
  void Rescan(RootWatch& r, DirNode* start, bool deep, bool reportFiles);
  void RescanWhenQuiet(SteadyClock::time_point now);
  void AddDoubt(DirNode* n);
  bool LeavesLater(int wd, const std::string& name) const;
  void RetryDoubts(SteadyClock::time_point now);

  int OpenNode(const DirNode* n);
  bool WatchNew(Scan& sc, DirNode* first);
  bool WatchFrom(Scan& sc, DirNode* first, int fd);
  int WatchOne(Scan& sc, DirNode* n, int fd, const std::string& path);
  void CannotWatch(Scan& sc, const std::string& path, int err);
  void ScanEmit(Scan& sc, std::string path, uint32_t flags);
  void LimitReached(RootWatch& r, const std::string& path, std::vector<Rec>* recs);
  std::string NodePath(const DirNode* n);
  DirNode* AddChild(RootWatch& r, DirNode* parent, const std::string& name);
  void Attach(DirNode* n, int wd);
  void RemoveWatch(int wd);
  void DetachSubtree(DirNode* n);
  void RemoveChild(DirNode* parent, const std::string& name);
  void RemoveNode(DirNode* n);
  void RootGone(RootWatch& r);
  bool StillAttached(int wd, const DirNode* n) const;
  void DropAside(const std::vector<std::pair<DirNode*, int>>& attach);

  void Emit(StreamImpl* s, std::string path, uint32_t flags, EventId id);
  EventId NextId() { return ++lastId_; }
  void FlushDue(SteadyClock::time_point now);
  void Flush(StreamImpl* s, SteadyClock::time_point now);
  void Post(StreamImpl* s, std::vector<Rec> recs);

  std::mutex mu_;
  int ifd_ = -1;
  int efd_ = -1;
  bool running_ = false;
  std::unordered_map<int, std::vector<DirNode*>> wds_;
  std::vector<StreamImpl*> live_;
  int ignoring_ = -1;  // the descriptor the kernel is removing itself
  uint64_t genCounter_ = 0;
  std::atomic<EventId> lastId_{0};

  // Reader thread only: events read and not yet processed, the cookies of the
  // second halves among them, and second halves already handled with their
  // first half.
  std::deque<RawEvent> queued_;
  std::unordered_map<uint32_t, int> toCookies_;
  std::unordered_set<uint32_t> consumed_;

  // Roots to read again once no event came for a while, and whether the
  // last rescan mended anything.
  std::unordered_set<RootWatch*> quietRescans_;
  SteadyClock::time_point lastEvent_{};
  bool rescanChanged_ = false;

  // Folders to read again (by descriptor) and how often that was tried.
  std::unordered_map<int, int> doubts_;
  SteadyClock::time_point nextDoubtTry_{};

  // While starts read outside the lock: descriptors removed meanwhile (which
  // a start may have been given again) and descriptors of events nobody knew
  // (which may belong to a start's folders).
  int scans_ = 0;
  std::unordered_set<int> lost_;
  std::unordered_set<int> unknown_;
  bool unknownOverflow_ = false;
};

// ---- starting and stopping ----------------------------------------------

bool Engine::EnsureRunning() {
  if (running_) return true;
  int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return false;
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    close(ifd);
    return false;
  }
  ifd_ = ifd;
  efd_ = efd;
  running_ = true;
  std::thread([this] { ReaderLoop(); }).detach();
  return true;
}

void Engine::Wake() {
  uint64_t one = 1;
  ssize_t n = write(efd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
}

// The trees of a new stream are read without the engine's lock, so that the
// reader goes on serving every other stream while a large tree is read; the
// new watches are attached under the lock afterwards. Events for them that
// came before they were attached cannot be told apart, so the stream then
// begins with a must-scan record on its root.
bool Engine::Start(StreamImpl* s) {
  {
    std::lock_guard lk(mu_);
    if (s->invalidated || s->queue == nullptr) return false;
    if (s->started) return true;
    if (s->starting) return false;
    if (!EnsureRunning()) return false;
    s->starting = true;
    s->stopWanted = false;
    scans_++;
  }

  std::vector<std::unique_ptr<RootWatch>> roots;
  std::vector<std::pair<DirNode*, int>> attach;
  std::vector<Rec> recs;
  bool ok = true;
  for (const auto& path : s->paths) {
    auto r = std::make_unique<RootWatch>();
    r->stream = s;
    r->path = path;
    r->top = std::make_unique<DirNode>();
    r->top->root = r.get();
    r->top->parent = nullptr;
    Scan sc{*r, false, &attach, &recs};
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = WatchNew(sc, r->top.get());
    } else if (S_ISREG(st.st_mode)) {
      r->isDir = false;
      int wd = SysAddWatch(ifd_, path, kFileMask);
      if (wd < 0) {
        if (errno == ENOSPC) LimitReached(*r, path, &recs);
        ok = false;
      } else {
        r->top->dev = st.st_dev;
        r->top->ino = st.st_ino;
        attach.emplace_back(r->top.get(), wd);
      }
    } else {
      ok = false;  // a symbolic link or a special file is never followed
    }
    roots.push_back(std::move(r));
    if (!ok) break;
  }

  std::lock_guard lk(mu_);
  scans_--;
  s->starting = false;
  auto endScan = [this] {
    if (scans_ > 0) return;
    lost_.clear();
    unknown_.clear();
    unknownOverflow_ = false;
  };
  if (!ok || s->stopWanted || s->invalidated) {
    DropAside(attach);
    endScan();
    return false;
  }
  bool missed = unknownOverflow_;
  for (auto& [n, wd] : attach) missed = missed || unknown_.count(wd);
  std::unordered_set<int> lostWds = lost_;
  endScan();
  s->roots = std::move(roots);
  for (auto& [n, wd] : attach) {
    if (lostWds.count(wd)) {
      // The descriptor went while this start read the tree: watch again.
      int fd = OpenNode(n);
      int again = fd < 0 ? -1 : AddDirWatch(ifd_, fd, NodePath(n));
      if (fd >= 0) close(fd);
      if (again < 0) {
        AddDoubt(n->parent ? n->parent : n);
        continue;
      }
      wd = again;
    }
    Attach(n, wd);
  }
  s->started = true;
  s->gen = ++genCounter_;
  s->dropNoticeSent = false;
  live_.push_back(s);
  s->pending = std::move(recs);
  if (missed) {
    for (auto& r : s->roots) s->pending.push_back(Rec{r->path, kMustScanSubDirs, NextId()});
  }
  if (s->since != kEventIdSinceNow) {
    s->pending.insert(s->pending.begin(), Rec{s->paths.front(), kHistoryDone, NextId()});
  }
  if (!s->pending.empty()) {
    auto out = std::move(s->pending);
    s->pending.clear();
    Post(s, std::move(out));
  }
  Wake();
  return true;
}

// Watches a failed or abandoned start was given that nobody else holds.
void Engine::DropAside(const std::vector<std::pair<DirNode*, int>>& attach) {
  std::unordered_set<int> done;
  for (auto& [n, wd] : attach) {
    if (wds_.count(wd) || !done.insert(wd).second) continue;
    SysRmWatch(ifd_, wd);
    if (scans_ > 0) lost_.insert(wd);
  }
}

void Engine::Stop(StreamImpl* s) {
  {
    std::lock_guard lk(mu_);
    if (s->starting) s->stopWanted = true;
    if (!s->started) return;
    s->started = false;
    std::erase(live_, s);
    for (auto& r : s->roots) {
      quietRescans_.erase(r.get());
      if (r->top) DetachSubtree(r->top.get());
    }
    s->roots.clear();
    s->pending.clear();
    s->gen = 0;
    Wake();
  }
  // Wait for a callback of this stream that is running on another thread.
  if (tlsInCallback != s) std::lock_guard gate(s->cbMu);
}

void Engine::SetQueue(StreamImpl* s, QueueRef q) {
  std::lock_guard lk(mu_);
  if (s->invalidated) return;
  if (q) internal::QueueRetain(q);
  if (s->queue) QueueRelease(s->queue);
  s->queue = q;
}

void Engine::Invalidate(StreamImpl* s) {
  Stop(s);
  std::lock_guard lk(mu_);
  if (s->queue) QueueRelease(s->queue);
  s->queue = nullptr;
  s->invalidated = true;
}

// ---- the tree of watched folders ----------------------------------------

std::string Engine::NodePath(const DirNode* n) {
  if (n->parent == nullptr) return n->root->path;
  std::vector<const std::string*> names;
  size_t len = n->root->path.size();
  for (const DirNode* p = n; p->parent != nullptr; p = p->parent) {
    names.push_back(&p->name);
    len += p->name.size() + 1;
  }
  std::string out;
  out.reserve(len);
  out = n->root->path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (out.empty() || out.back() != '/') out += '/';
    out += **it;
  }
  return out;
}

// Opens the node's folder without following links. A path too long for the
// kernel is walked one name at a time from the root.
int Engine::OpenNode(const DirNode* n) {
  std::string path = NodePath(n);
  if (path.size() < PATH_MAX) return open(path.c_str(), kOpenFlags);
  std::vector<const std::string*> names;
  for (const DirNode* p = n; p->parent != nullptr; p = p->parent) names.push_back(&p->name);
  int fd = open(n->root->path.c_str(), kOpenFlags);
  for (auto it = names.rbegin(); fd >= 0 && it != names.rend(); ++it) {
    int next = openat(fd, (*it)->c_str(), kOpenFlags);
    int err = errno;
    close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// A new, not yet watched node for the folder name in parent.
DirNode* Engine::AddChild(RootWatch& r, DirNode* parent, const std::string& name) {
  auto c = std::make_unique<DirNode>();
  c->root = &r;
  c->parent = parent;
  c->name = name;
  DirNode* cp = c.get();
  parent->children[name] = std::move(c);
  return cp;
}

void Engine::Attach(DirNode* n, int wd) {
  n->wd = wd;
  wds_[wd].push_back(n);
}

void Engine::RemoveWatch(int wd) {
  if (wd != ignoring_) SysRmWatch(ifd_, wd);
  if (scans_ > 0) lost_.insert(wd);
  doubts_.erase(wd);
}

// Drops the watches of n and everything below it; the nodes stay allocated.
void Engine::DetachSubtree(DirNode* n) {
  std::vector<DirNode*> stack{n};
  while (!stack.empty()) {
    DirNode* d = stack.back();
    stack.pop_back();
    for (auto& [name, c] : d->children) stack.push_back(c.get());
    if (d->wd < 0) continue;
    auto it = wds_.find(d->wd);
    if (it != wds_.end()) {
      std::erase(it->second, d);
      if (it->second.empty()) {
        wds_.erase(it);
        RemoveWatch(d->wd);
      }
    }
    d->wd = -1;
  }
}

void Engine::RemoveChild(DirNode* parent, const std::string& name) {
  auto it = parent->children.find(name);
  if (it == parent->children.end()) return;
  DetachSubtree(it->second.get());
  parent->children.erase(it);
}

// A node whose watch the kernel dropped: it goes with its subtree.
void Engine::RemoveNode(DirNode* n) {
  RootWatch& r = *n->root;
  if (n == r.top.get()) {
    if (!r.gone) {
      Emit(r.stream, r.path, kItemRemoved | (r.isDir ? kItemIsDir : kItemIsFile), NextId());
      RootGone(r);
    }
    return;
  }
  if (n->parent != nullptr) {
    auto it = n->parent->children.find(n->name);
    if (it != n->parent->children.end() && it->second.get() == n) RemoveChild(n->parent, n->name);
  }
}

void Engine::RootGone(RootWatch& r) {
  quietRescans_.erase(&r);
  if (r.top) DetachSubtree(r.top.get());
  r.top.reset();
  r.gone = true;
}

bool Engine::StillAttached(int wd, const DirNode* n) const {
  auto it = wds_.find(wd);
  return it != wds_.end() && std::find(it->second.begin(), it->second.end(), n) != it->second.end();
}

void Engine::LimitReached(RootWatch& r, const std::string& path, std::vector<Rec>* recs) {
  if (!r.limitReported) {
    base::Println("inotify watch limit reached (fs.inotify.max_user_watches):", base::Quote(path));
    r.limitReported = true;
  }
  Rec rec{path, kMustScanSubDirs | kUserDropped, NextId()};
  if (recs) {
    recs->push_back(std::move(rec));
  } else {
    Emit(r.stream, std::move(rec.path), rec.flags, rec.id);
  }
}

// A folder that is there but cannot be watched (no access, too many open
// files): one line, and a must-scan record so that its subscribers know.
void Engine::CannotWatch(Scan& sc, const std::string& path, int err) {
  base::Println("cannot watch folder:", base::Quote(path) + ":",
                base::Error::Errno(err, "open", "").Text());
  ScanEmit(sc, path, kMustScanSubDirs | kUserDropped);
}

void Engine::ScanEmit(Scan& sc, std::string path, uint32_t flags) {
  if (sc.recs) {
    sc.recs->push_back(Rec{std::move(path), flags, NextId()});
  } else {
    Emit(sc.r.stream, std::move(path), flags, NextId());
  }
}

// Opens and watches first (a node not yet watched) and everything below it.
// False when first could not be opened or watched; its node is gone then.
bool Engine::WatchNew(Scan& sc, DirNode* first) {
  int fd = OpenNode(first);
  if (fd < 0) {
    int err = errno;
    if (!Vanished(err)) CannotWatch(sc, NodePath(first), err);
    if (first->parent) first->parent->children.erase(first->name);
    return false;
  }
  return WatchFrom(sc, first, fd);
}

// Adds the watch of the folder open at fd for node n and notes its inode.
// Gives the descriptor, or -1 (fd is closed then).
int Engine::WatchOne(Scan& sc, DirNode* n, int fd, const std::string& path) {
  int wd = AddDirWatch(ifd_, fd, path);
  int err = errno;
  if (wd < 0 && err == ENOSPC) {
    LimitReached(sc.r, path, sc.recs);  // one line per root, a record per folder
  } else if (wd < 0 && !Vanished(err)) {
    CannotWatch(sc, path, err);
  }
  if (wd < 0) {
    close(fd);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) {
    n->dev = st.st_dev;
    n->ino = st.st_ino;
  }
  if (sc.attach) {
    sc.attach->emplace_back(n, wd);
    n->wd = wd;
  } else {
    Attach(n, wd);
  }
  return wd;
}

// Watches first, open at fd, and every folder below it, depth first with one
// open descriptor per level. Each folder's watch is added before the folder is
// read, so an entry made in between is seen either by the read or by the
// watch. With sc.emit, every entry found gives a Created record (and a
// regular file that already has content a Modified one in the same record).
bool Engine::WatchFrom(Scan& sc, DirNode* first, int fd) {
  struct Frame {
    DirNode* n;
    DIR* d;
    std::string path;
  };
  std::vector<Frame> stack;
  auto enter = [&](DirNode* n, int dfd, std::string path) {
    if (WatchOne(sc, n, dfd, path) < 0) {
      if (n->parent) n->parent->children.erase(n->name);
      return false;
    }
    DIR* d = fdopendir(dfd);
    if (d == nullptr) {
      close(dfd);
      return true;
    }
    stack.push_back(Frame{n, d, std::move(path)});
    return true;
  };
  const bool firstOk = enter(first, fd, NodePath(first));
  while (!stack.empty()) {
    Frame& f = stack.back();
    dirent* e = readdir(f.d);
    if (e == nullptr) {
      closedir(f.d);
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st;
    bool haveStat = false;
    if (type == DT_UNKNOWN || (sc.emit && type == DT_REG)) {
      if (fstatat(dirfd(f.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone again
      haveStat = true;
      type = IFTODT(st.st_mode);
    }
    std::string path = Join(f.path, name);
    if (sc.emit) {
      uint32_t flags = kItemCreated | TypeFlag(type);
      if (type == DT_REG && haveStat && st.st_size > 0) flags |= kItemModified;
      ScanEmit(sc, path, flags);
    }
    if (type != DT_DIR) continue;
    std::string key(name);
    if (f.n->children.count(key)) continue;
    int cfd = openat(dirfd(f.d), e->d_name, kOpenFlags);
    if (cfd < 0) {
      // Gone or replaced again: the parent's watch reports that. Anything
      // else (no access, out of descriptors) is said once per folder.
      if (!Vanished(errno)) CannotWatch(sc, path, errno);
      continue;
    }
    DirNode* child = AddChild(sc.r, f.n, key);
    enter(child, cfd, std::move(path));
  }
  return firstOk;
}

// Reads start's folder (and with deep every folder below it) again and brings
// the tree in line with it: folders not known yet are watched and reported
// with what they hold, folders that are no longer there are dropped, and a
// folder whose name now holds another folder is watched afresh. A deep
// rescan follows lost events and reports every item it finds.
void Engine::Rescan(RootWatch& r, DirNode* start, bool deep, bool reportFiles) {
  Scan sc{r, true};
  std::vector<DirNode*> stack{start};
  while (!stack.empty()) {
    DirNode* n = stack.back();
    stack.pop_back();
    int fd = OpenNode(n);
    int err = errno;
    struct stat st;
    bool same = false;
    if (fd >= 0 && fstat(fd, &st) == 0) same = st.st_ino == n->ino && st.st_dev == n->dev;
    if (fd < 0 && !Vanished(err)) {
      AddDoubt(n);  // there, but not readable now: try again
      continue;
    }
    if (!same) {
      if (fd >= 0) close(fd);
      if (n->parent == nullptr) {
        // The folder at the root's path is not the one watched any more.
        Emit(r.stream, r.path, kItemRemoved | kItemIsDir, NextId());
        RootGone(r);
        return;
      }
      // Not at its path (any more): a folder above it may have moved since
      // its parent was read. Only a read of the parent, whose own identity
      // is checked, may drop or replace it.
      AddDoubt(n->parent);
      continue;
    }
    const std::string path = NodePath(n);
    int wd = AddDirWatch(ifd_, fd, path);
    if (wd >= 0 && wd != n->wd) {
      rescanChanged_ = true;
      // The kernel had dropped the watch: attach the one it gave now.
      if (n->wd >= 0) {
        auto it = wds_.find(n->wd);
        if (it != wds_.end()) {
          std::erase(it->second, n);
          if (it->second.empty()) wds_.erase(it);
        }
      }
      Attach(n, wd);
    }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      continue;
    }
    std::unordered_map<std::string, std::pair<dev_t, ino_t>> present;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !reportFiles) continue;
      struct stat est;
      if (fstatat(dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(est.st_mode)) {
        if (!reportFiles) continue;
        // After lost events every item may have changed: report it.
        uint32_t flags = kItemCreated | TypeFlag(IFTODT(est.st_mode));
        if (S_ISREG(est.st_mode) && est.st_size > 0) flags |= kItemModified;
        Emit(r.stream, Join(path, name), flags, NextId());
        continue;
      }
      present.emplace(std::string(name), std::make_pair(est.st_dev, est.st_ino));
    }
    closedir(d);
    std::vector<std::string> stale;
    for (auto& [name, c] : n->children) {
      auto it = present.find(name);
      if (it == present.end() || it->second != std::make_pair(c->dev, c->ino))
        stale.push_back(name);
    }
    for (auto& name : stale) RemoveChild(n, name);
    if (!stale.empty()) rescanChanged_ = true;
    if (deep)
      for (auto& [name, c] : n->children) stack.push_back(c.get());
    for (auto& [name, id] : present) {
      if (n->children.count(name)) continue;
      rescanChanged_ = true;
      Emit(r.stream, Join(path, name), kItemCreated | kItemIsDir, NextId());
      if (!WatchNew(sc, AddChild(r, n, name))) AddDoubt(n);
    }
  }
}

// Whether an event read already but not processed yet moves or removes the
// name in the folder of wd.
bool Engine::LeavesLater(int wd, const std::string& name) const {
  constexpr size_t kLookAhead = 4096;
  size_t seen = 0;
  for (const auto& q : queued_) {
    if (++seen > kLookAhead) break;
    if (q.wd == wd && (q.mask & (IN_MOVED_FROM | IN_DELETE)) && q.name == name) return true;
  }
  return false;
}

void Engine::AddDoubt(DirNode* n) {
  if (n->wd < 0) return;
  if (doubts_.empty()) nextDoubtTry_ = SteadyClock::now();
  doubts_.emplace(n->wd, 0);
}

// Reads the folders in doubt again once every event read so far is
// processed, so that their nodes' paths are as current as the queue allows.
void Engine::RetryDoubts(SteadyClock::time_point now) {
  if (doubts_.empty() || !queued_.empty() || now < nextDoubtTry_) return;
  auto doubts = std::move(doubts_);
  doubts_.clear();
  for (auto& [wd, tries] : doubts) {
    auto it = wds_.find(wd);
    if (it == wds_.end()) continue;  // gone meanwhile
    std::vector<DirNode*> nodes = it->second;
    for (DirNode* n : nodes) {
      if (!StillAttached(wd, n)) continue;
      int fd = OpenNode(n);
      if (fd < 0) {
        int err = errno;
        if (tries + 1 >= kDoubtTries) {
          base::Println("cannot watch folder:", base::Quote(NodePath(n)) + ":",
                        base::Error::Errno(err, "open", "").Text());
          Emit(n->root->stream, NodePath(n), kMustScanSubDirs | kUserDropped, NextId());
        } else {
          doubts_[wd] = tries + 1;
        }
        continue;
      }
      close(fd);
      Rescan(*n->root, n, false, false);
    }
  }
  nextDoubtTry_ = now + kDoubtRetry;
}

void Engine::RescanWhenQuiet(SteadyClock::time_point now) {
  if (quietRescans_.empty() || !queued_.empty() || !doubts_.empty()) return;
  if (now - lastEvent_ < kQuiet) return;
  auto roots = std::move(quietRescans_);
  quietRescans_.clear();
  for (RootWatch* r : roots) {
    if (r->gone || !r->top) continue;
    rescanChanged_ = false;
    Rescan(*r, r->top.get(), true, false);
    if (rescanChanged_ && r->top) quietRescans_.insert(r);
  }
}

// ---- the reader ---------------------------------------------------------

int Engine::NextTimeoutLocked(SteadyClock::time_point now) {
  auto toMs = [&](SteadyClock::time_point due) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
  };
  int timeout = -1;
  auto take = [&](int t) {
    if (timeout < 0 || t < timeout) timeout = t;
  };
  if (!queued_.empty()) take(toMs(queued_.front().at + kMoveGrace));
  if (!doubts_.empty()) take(toMs(nextDoubtTry_));
  if (!quietRescans_.empty()) take(toMs(lastEvent_ + kQuiet));
  for (StreamImpl* s : live_) {
    if (s->pending.empty() || s->latency == SteadyClock::duration::zero()) continue;
    take(toMs(s->firstPending + s->latency));
  }
  return timeout;
}

void Engine::ReaderLoop() {
  pthread_setname_np(pthread_self(), "fsevents-reader");
  constexpr size_t kBufSize = 64 * 1024;
  auto buf = std::make_unique<char[]>(kBufSize);  // new[] is aligned for inotify_event
  for (;;) {
    int timeout;
    {
      std::lock_guard lk(mu_);
      timeout = NextTimeoutLocked(SteadyClock::now());
    }
    pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    int ready = poll(fds, 2, timeout);
    if (ready < 0) continue;  // EINTR
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t n = ::read(efd_, &v, sizeof v);
      (void)n;
    }
    ssize_t n = 0;
    if (fds[0].revents & POLLIN) n = SysRead(ifd_, buf.get(), kBufSize);
    auto now = SteadyClock::now();
    std::lock_guard lk(mu_);
    if (n > 0) {
      Queue(buf.get(), static_cast<size_t>(n), now);
      lastEvent_ = now;
    }
    ProcessQueued(now);
    RetryDoubts(now);
    RescanWhenQuiet(now);
    FlushDue(SteadyClock::now());
  }
}

void Engine::Queue(const char* buf, size_t len, SteadyClock::time_point now) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    off += sizeof(inotify_event) + ev->len;
    if (off > len) break;
    std::string_view name(ev->len ? ev->name : "", ev->len ? strnlen(ev->name, ev->len) : 0);
    queued_.push_back(RawEvent{ev->wd, ev->mask, ev->cookie, std::string(name), now});
    if (ev->mask & IN_MOVED_TO) toCookies_[ev->cookie]++;
  }
}

// A folder's first move half is held while its second half is not queued
// yet, unless it waited its grace time already.
bool Engine::MustHold(const RawEvent& ev, SteadyClock::time_point now) const {
  if ((ev.mask & (IN_MOVED_FROM | IN_ISDIR)) != (IN_MOVED_FROM | IN_ISDIR)) return false;
  if (toCookies_.count(ev.cookie) || now - ev.at >= kMoveGrace) return false;
  auto it = wds_.find(ev.wd);
  if (it == wds_.end()) return false;
  for (const DirNode* n : it->second)
    if (n->children.count(ev.name)) return true;
  return false;
}

void Engine::ProcessQueued(SteadyClock::time_point now) {
  while (!queued_.empty()) {
    if (MustHold(queued_.front(), now)) break;
    RawEvent ev = std::move(queued_.front());
    queued_.pop_front();
    if (ev.mask & IN_MOVED_TO) {
      auto it = toCookies_.find(ev.cookie);
      if (it != toCookies_.end() && --it->second == 0) toCookies_.erase(it);
      if (consumed_.erase(ev.cookie)) continue;  // handled with its first half
    }
    ProcessEvent(ev);
  }
}

void Engine::ProcessEvent(const RawEvent& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    Overflow();
    return;
  }
  auto it = wds_.find(ev.wd);
  if (it == wds_.end()) {
    // A watch dropped already, or one a start has not attached yet.
    if (scans_ > 0) {
      if (ev.mask & IN_IGNORED) {
        lost_.insert(ev.wd);
      } else if (unknown_.size() < 65536) {
        unknown_.insert(ev.wd);
      } else {
        unknownOverflow_ = true;
      }
    }
    return;
  }
  if (ev.mask & IN_IGNORED) {
    Ignored(ev.wd);
    return;
  }
  if ((ev.mask & (IN_MOVED_FROM | IN_ISDIR)) == (IN_MOVED_FROM | IN_ISDIR)) {
    const RawEvent* to = nullptr;
    if (toCookies_.count(ev.cookie)) {
      for (const auto& q : queued_) {
        if ((q.mask & IN_MOVED_TO) && q.cookie == ev.cookie) {
          to = &q;
          break;
        }
      }
    }
    FolderMove(ev, to);
    if (to) consumed_.insert(ev.cookie);
    return;
  }

  EventId id = NextId();
  std::vector<DirNode*> nodes = it->second;
  for (DirNode* n : nodes) {
    if (!StillAttached(ev.wd, n)) continue;
    RootWatch& r = *n->root;
    if (ev.name.empty()) {
      SelfEvent(r, n, ev.mask, id);
    } else {
      ChildEvent(r, n, ev, id);
    }
  }
}

// The kernel removed the watch (its folder is gone or unmounted).
void Engine::Ignored(int wd) {
  ignoring_ = wd;
  while (true) {
    auto cur = wds_.find(wd);
    if (cur == wds_.end() || cur->second.empty()) break;
    DirNode* n = cur->second.back();
    RemoveNode(n);
    if (StillAttached(wd, n)) {  // nothing else took it off: do it here
      std::erase(wds_[wd], n);
      n->wd = -1;
    }
  }
  wds_.erase(wd);
  doubts_.erase(wd);
  if (scans_ > 0) lost_.insert(wd);
  ignoring_ = -1;
}

void Engine::SelfEvent(RootWatch& r, DirNode* n, uint32_t mask, EventId id) {
  if (n != r.top.get()) return;  // a sub-folder's own events are reported by its parent
  uint32_t type = r.isDir ? kItemIsDir : kItemIsFile;
  if (mask & IN_DELETE_SELF) {
    Emit(r.stream, r.path, kItemRemoved | type, id);
    RootGone(r);
  } else if (mask & IN_MOVE_SELF) {
    Emit(r.stream, r.path, kItemRenamed | type, id);
    RootGone(r);
  } else if (mask & IN_UNMOUNT) {
    Emit(r.stream, r.path, kUnmount | type, id);
    RootGone(r);
  } else if (mask & IN_MODIFY) {
    Emit(r.stream, r.path, kItemModified | type, id);
  } else if (mask & IN_ATTRIB) {
    Emit(r.stream, r.path, kItemInodeMetaMod | type, id);
  }
}

void Engine::ChildEvent(RootWatch& r, DirNode* n, const RawEvent& ev, EventId id) {
  std::string path = Join(NodePath(n), ev.name);
  const std::string& key = ev.name;
  bool isDir = ev.mask & IN_ISDIR;
  uint32_t dirOrFile = isDir ? kItemIsDir : kItemIsFile;
  if (ev.mask & IN_CREATE) {
    if (!isDir) {
      uint32_t type = TypeOf(path);
      Emit(r.stream, std::move(path), kItemCreated | type, id);
      return;
    }
    Emit(r.stream, path, kItemCreated | kItemIsDir, id);
    if (n->children.count(key)) return;  // found by the read that watched its parent
    if (LeavesLater(ev.wd, key)) {
      // What is at the name now may be another folder: the events that
      // follow tell where this one went, and the parent is read again.
      AddDoubt(n);
      return;
    }
    Scan sc{r, true};
    if (!WatchNew(sc, AddChild(r, n, key))) AddDoubt(n);
  } else if (ev.mask & IN_DELETE) {
    Emit(r.stream, std::move(path), kItemRemoved | dirOrFile, id);
    if (isDir) RemoveChild(n, key);
  } else if (ev.mask & IN_MODIFY) {
    Emit(r.stream, std::move(path), kItemModified | kItemIsFile, id);
  } else if (ev.mask & IN_ATTRIB) {
    Emit(r.stream, std::move(path), kItemInodeMetaMod | dirOrFile, id);
  } else if (ev.mask & IN_MOVED_FROM) {
    Emit(r.stream, std::move(path), kItemRenamed | kItemMovedOut | dirOrFile, id);
  } else if (ev.mask & IN_MOVED_TO) {
    if (!isDir) {
      Emit(r.stream, path, kItemRenamed | kItemMovedIn | TypeOf(path), id);
      return;
    }
    MovedIn(r, n, key, id);
  }
}

// A folder that came into the tree from outside it (or whose first move half
// was taken as a move out): watched and reported with what it holds.
void Engine::MovedIn(RootWatch& r, DirNode* parent, const std::string& name, EventId id) {
  Emit(r.stream, Join(NodePath(parent), name), kItemRenamed | kItemMovedIn | kItemIsDir, id);
  RemoveChild(parent, name);  // a folder that was replaced
  Scan sc{r, true};
  if (!WatchNew(sc, AddChild(r, parent, name))) AddDoubt(parent);
}

// Both halves of a folder move (to is null when the second half never came:
// the folder left every watched tree). For every root that has the folder,
// its node is re-parented under the destination when the root has that too,
// and dropped otherwise; roots that have only the destination gain the folder.
void Engine::FolderMove(const RawEvent& from, const RawEvent* to) {
  EventId fromId = NextId();
  EventId toId = to ? NextId() : 0;
  std::vector<DirNode*> srcs = wds_[from.wd];
  std::vector<DirNode*> dsts;
  if (to) {
    auto it = wds_.find(to->wd);
    if (it != wds_.end()) dsts = it->second;
  }
  std::vector<std::unique_ptr<DirNode>> movedOut;
  std::unordered_set<RootWatch*> handled;
  for (DirNode* src : srcs) {
    if (!StillAttached(from.wd, src)) continue;
    RootWatch& r = *src->root;
    Emit(r.stream, Join(NodePath(src), from.name), kItemRenamed | kItemMovedOut | kItemIsDir,
         fromId);
    auto child = src->children.find(from.name);
    DirNode* dst = nullptr;
    for (DirNode* d : dsts)
      if (d->root == &r && StillAttached(to->wd, d)) dst = d;
    if (dst) handled.insert(&r);
    if (child == src->children.end()) {
      if (dst) MovedIn(r, dst, to->name, toId);
      continue;
    }
    std::unique_ptr<DirNode> node = std::move(child->second);
    src->children.erase(child);
    if (dst == nullptr) {
      movedOut.push_back(std::move(node));
      continue;
    }
    Emit(r.stream, Join(NodePath(dst), to->name), kItemRenamed | kItemMovedIn | kItemIsDir, toId);
    RemoveChild(dst, to->name);  // a folder that was replaced
    // dst may lie inside the moved folder only if the kernel let a folder
    // move into itself, which it does not; re-parent.
    node->parent = dst;
    node->name = to->name;
    DirNode* moved = node.get();
    dst->children[to->name] = std::move(node);
    // The node should be the folder that is there now. Nothing or another
    // folder there means either a later move that the queue will report, or
    // a tree that is out of step with the disk: a node made on the wrong
    // folder (one made, renamed and made again under its first name before
    // the reader saw the first creation), or moves applied again on top of a
    // rescan that had seen them already. Both folders are read again once
    // the queue is drained; when the queue did report a later move, that
    // read finds everything in its place.
    int fd = OpenNode(moved);
    struct stat st;
    bool same =
        fd >= 0 && fstat(fd, &st) == 0 && st.st_ino == moved->ino && st.st_dev == moved->dev;
    if (fd >= 0) close(fd);
    if (!same) {
      AddDoubt(dst);
      AddDoubt(src);
    }
  }
  for (DirNode* d : dsts) {
    if (handled.count(d->root) || !StillAttached(to->wd, d)) continue;
    handled.insert(d->root);
    MovedIn(*d->root, d, to->name, toId);
  }
  // Dropped last, so that a watch a destination root took over stays.
  for (auto& n : movedOut) DetachSubtree(n.get());
}

// The kernel dropped events: tell every stream, then bring every tree in line
// with the disk again.
void Engine::Overflow() {
  EventId id = NextId();
  std::vector<StreamImpl*> streams = live_;
  for (StreamImpl* s : streams) {
    for (auto& r : s->roots) {
      if (r->gone) continue;
      base::Println("inotify event queue overflow (fs.inotify.max_queued_events):",
                    base::Quote(r->path));
      Emit(s, r->path, kMustScanSubDirs | kKernelDropped, id);
      if (!r->isDir) continue;
      Rescan(*r, r->top.get(), true, true);
      // A folder that moved while it was read can be missed by that read:
      // read the whole tree again once things are quiet, until a read finds
      // nothing to mend.
      if (r->top) quietRescans_.insert(r.get());
    }
  }
}

// ---- delivery -----------------------------------------------------------

void Engine::Emit(StreamImpl* s, std::string path, uint32_t flags, EventId id) {
  if (s->pending.empty()) s->firstPending = SteadyClock::now();
  s->pending.push_back(Rec{std::move(path), flags, id});
}

void Engine::FlushDue(SteadyClock::time_point now) {
  for (StreamImpl* s : live_) {
    if (s->pending.empty()) continue;
    bool due = s->latency == SteadyClock::duration::zero() || now - s->firstPending >= s->latency ||
               ((s->flags & kCreateFlagNoDefer) && s->firstPending - s->lastFlush >= s->latency);
    if (due) Flush(s, now);
  }
}

void Engine::Flush(StreamImpl* s, SteadyClock::time_point now) {
  auto recs = std::move(s->pending);
  s->pending.clear();
  s->lastFlush = now;
  if (s->backlog.load() + recs.size() > backlogLimit.load()) {
    // The stream's callbacks do not keep up: drop rather than grow without
    // bound, and say so once.
    if (!s->dropNoticeSent) {
      s->dropNoticeSent = true;
      Post(s, {Rec{s->paths.front(), kMustScanSubDirs | kUserDropped, NextId()}});
    }
    return;
  }
  s->dropNoticeSent = false;
  Post(s, std::move(recs));
}

void Engine::Post(StreamImpl* s, std::vector<Rec> recs) {
  if (s->queue == nullptr || recs.empty()) return;
  s->backlog += recs.size();
  QueueAsync(s->queue, [self = s->shared_from_this(), gen = s->gen.load(), recs = std::move(recs)] {
    {
      std::lock_guard gate(self->cbMu);
      if (self->gen.load() == gen && gen != 0) {
        std::vector<const char*> paths;
        std::vector<uint32_t> flags;
        std::vector<EventId> ids;
        paths.reserve(recs.size());
        flags.reserve(recs.size());
        ids.reserve(recs.size());
        for (const auto& r : recs) {
          paths.push_back(r.path.c_str());
          flags.push_back(r.flags);
          ids.push_back(r.id);
        }
        tlsInCallback = self.get();
        self->callback(self->handle, self->info, recs.size(), paths.data(), flags.data(),
                       ids.data());
        tlsInCallback = nullptr;
      }
    }
    self->backlog -= recs.size();
  });
}

}  // namespace

// ---- the public face ----------------------------------------------------

StreamRef StreamCreate(StreamCallback callback, void* info, std::vector<std::string> paths,
                       EventId since, double latency, uint32_t flags) {
  if (callback == nullptr || paths.empty() || !(latency >= 0) || latency > 3600) return nullptr;
  if (flags & ~(kCreateFlagNoDefer | kCreateFlagFileEvents)) return nullptr;
  for (auto& p : paths) {
    if (p.empty() || p.front() != '/') return nullptr;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  auto impl = std::make_shared<StreamImpl>();
  impl->callback = callback;
  impl->info = info;
  impl->paths = std::move(paths);
  impl->since = since;
  impl->latency =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(latency));
  impl->flags = flags;
  auto* ref = new StreamOpaque{impl};
  impl->handle = ref;
  return ref;
}

void StreamSetDispatchQueue(StreamRef stream, QueueRef queue) {
  if (stream) Engine::Get().SetQueue(stream->impl.get(), queue);
}

bool StreamStart(StreamRef stream) {
  return stream != nullptr && Engine::Get().Start(stream->impl.get());
}

void StreamStop(StreamRef stream) {
  if (stream) Engine::Get().Stop(stream->impl.get());
}

void StreamInvalidate(StreamRef stream) {
  if (stream) Engine::Get().Invalidate(stream->impl.get());
}

void StreamRelease(StreamRef stream) {
  if (stream == nullptr) return;
  Engine::Get().Invalidate(stream->impl.get());
  delete stream;
}

EventId GetCurrentEventId() { return Engine::Get().CurrentId(); }

size_t WatchCount() { return Engine::Get().WatchCount(); }

const Syscalls& RealSyscalls() {
  static const auto* real = new Syscalls{
      [](int fd, const char* path, uint32_t mask) { return inotify_add_watch(fd, path, mask); },
      [](int fd, int wd) { return inotify_rm_watch(fd, wd); },
      [](int fd, void* buf, size_t len) { return ::read(fd, buf, len); }};
  return *real;
}

void SetSyscallsForTest(std::shared_ptr<const Syscalls> hooks) {
  std::lock_guard lk(HooksMu());
  HooksSlot() = std::move(hooks);
}

void SetBacklogLimitForTest(size_t limit) {
  backlogLimit = limit == 0 ? kDefaultBacklogLimit : limit;
}

}  // namespace fsevents
