// Event streams on inotify: one descriptor and one reader thread for the
// process, a tree of watched folders per stream root.
//
// Every watched folder is a DirNode in its root's tree; a node knows its name
// and parent, so a folder moved within the tree keeps its watch and its whole
// subtree simply by being re-parented. inotify gives one watch descriptor per
// inode, so several nodes (of roots that overlap) may share one descriptor;
// the descriptor is removed when its last node goes.

#include <dirent.h>
#include <fcntl.h>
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
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/output.hpp"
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
// How long the reader waits for the other half of a folder move before it
// takes the folder as moved out of every watched tree. The kernel queues both
// halves within the one rename call, so this is only a safety margin.
constexpr int kMoveGraceMs = 5;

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
  struct Move {
    uint32_t cookie;
    RootWatch* root;
    std::unique_ptr<DirNode> node;
  };

  bool EnsureRunning();
  void Wake();
  void ReaderLoop();
  int NextTimeoutLocked(SteadyClock::time_point now);
  void Process(const char* buf, size_t len);
  void ProcessEvent(const inotify_event& ev);
  void SelfEvent(RootWatch& r, DirNode* n, uint32_t mask, EventId id);
  void ChildEvent(RootWatch& r, DirNode* n, const inotify_event& ev, std::string_view name,
                  EventId id);
  void Overflow();
  void Resync(RootWatch& r);

  bool WatchTree(RootWatch& r, DirNode* first, bool emit);
  void ReadDir(RootWatch& r, DirNode* n, const std::string& path, bool emit,
               std::vector<DirNode*>& stack);
  void LimitReached(RootWatch& r, const std::string& path);
  std::string NodePath(const DirNode* n);
  DirNode* AddChild(RootWatch& r, DirNode* parent, const std::string& name);
  void Attach(DirNode* n, int wd);
  void DetachSubtree(DirNode* n);
  void RemoveChild(DirNode* parent, const std::string& name);
  void RemoveNode(DirNode* n);
  void RootGone(RootWatch& r);
  void DropMovesOf(const RootWatch* r);
  void ResolveMoves();
  bool HasMove(uint32_t cookie) const;
  bool StillAttached(int wd, const DirNode* n) const;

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
  std::vector<Move> moves_;
  int ignoring_ = -1;  // the descriptor the kernel is removing itself
  uint64_t genCounter_ = 0;
  std::atomic<EventId> lastId_{0};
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

bool Engine::Start(StreamImpl* s) {
  std::lock_guard lk(mu_);
  if (s->invalidated || s->queue == nullptr) return false;
  if (s->started) return true;
  if (!EnsureRunning()) return false;

  bool ok = true;
  for (const auto& path : s->paths) {
    auto r = std::make_unique<RootWatch>();
    r->stream = s;
    r->path = path;
    r->top = std::make_unique<DirNode>();
    r->top->root = r.get();
    r->top->parent = nullptr;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = WatchTree(*r, r->top.get(), false);
    } else if (S_ISREG(st.st_mode)) {
      r->isDir = false;
      int wd = SysAddWatch(ifd_, path, kFileMask);
      if (wd < 0) {
        if (errno == ENOSPC) LimitReached(*r, path);
        ok = false;
      } else {
        Attach(r->top.get(), wd);
      }
    } else {
      ok = false;  // a symbolic link or a special file is never followed
    }
    s->roots.push_back(std::move(r));
    if (!ok) break;
  }
  if (!ok) {
    for (auto& r : s->roots)
      if (r->top) DetachSubtree(r->top.get());
    s->roots.clear();
    s->pending.clear();
    return false;
  }

  s->started = true;
  s->gen = ++genCounter_;
  s->dropNoticeSent = false;
  live_.push_back(s);
  if (s->since != kEventIdSinceNow) {
    s->pending.insert(s->pending.begin(), Rec{s->paths.front(), kHistoryDone, NextId()});
  }
  if (!s->pending.empty()) {
    auto recs = std::move(s->pending);
    s->pending.clear();
    Post(s, std::move(recs));
  }
  Wake();
  return true;
}

void Engine::Stop(StreamImpl* s) {
  {
    std::lock_guard lk(mu_);
    if (!s->started) return;
    s->started = false;
    std::erase(live_, s);
    for (auto& r : s->roots) {
      DropMovesOf(r.get());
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
  for (const DirNode* p = n; p->parent != nullptr; p = p->parent) names.push_back(&p->name);
  std::string out = n->root->path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (out.empty() || out.back() != '/') out += '/';
    out += **it;
  }
  return out;
}

// A new, not yet watched node for the folder name in parent.
DirNode* Engine::AddChild(RootWatch& r, DirNode* parent, const std::string& name) {
  auto c = std::make_unique<DirNode>();
  c->root = &r;
  c->parent = parent;
  c->name = name;
  DirNode* cp = c.get();
  parent->children.emplace(name, std::move(c));
  return cp;
}

void Engine::Attach(DirNode* n, int wd) {
  n->wd = wd;
  wds_[wd].push_back(n);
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
        if (d->wd != ignoring_) SysRmWatch(ifd_, d->wd);
        wds_.erase(it);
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

// A node whose watch the kernel dropped: wherever it hangs (its root's tree,
// a pending move), it goes with its subtree.
void Engine::RemoveNode(DirNode* n) {
  RootWatch& r = *n->root;
  if (n == r.top.get()) {
    if (!r.gone) {
      Emit(r.stream, r.path, kItemRemoved | (r.isDir ? kItemIsDir : kItemIsFile), NextId());
      RootGone(r);
    }
    return;
  }
  for (auto it = moves_.begin(); it != moves_.end(); ++it) {
    if (it->node.get() == n) {
      DetachSubtree(n);
      moves_.erase(it);
      return;
    }
  }
  if (n->parent != nullptr) {
    auto it = n->parent->children.find(n->name);
    if (it != n->parent->children.end() && it->second.get() == n) RemoveChild(n->parent, n->name);
  }
}

void Engine::RootGone(RootWatch& r) {
  DropMovesOf(&r);
  if (r.top) DetachSubtree(r.top.get());
  r.top.reset();
  r.gone = true;
}

void Engine::DropMovesOf(const RootWatch* r) {
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (it->root == r) {
      DetachSubtree(it->node.get());
      it = moves_.erase(it);
    } else {
      ++it;
    }
  }
}

// Folders whose move has no second half left every watched tree.
void Engine::ResolveMoves() {
  for (auto& m : moves_) DetachSubtree(m.node.get());
  moves_.clear();
}

bool Engine::HasMove(uint32_t cookie) const {
  return std::any_of(moves_.begin(), moves_.end(),
                     [cookie](const Move& m) { return m.cookie == cookie; });
}

bool Engine::StillAttached(int wd, const DirNode* n) const {
  auto it = wds_.find(wd);
  return it != wds_.end() && std::find(it->second.begin(), it->second.end(), n) != it->second.end();
}

void Engine::LimitReached(RootWatch& r, const std::string& path) {
  if (!r.limitReported) {
    base::Println("inotify watch limit reached (fs.inotify.max_user_watches):", path);
    r.limitReported = true;
  }
  Emit(r.stream, path, kMustScanSubDirs | kUserDropped, NextId());
}

// Watches first and every folder below it. Each folder's watch is added before
// the folder is read, so an entry made in between is seen either by the read
// or by the watch. With emit, every entry found gives a Created record (and a
// regular file that already has content a Modified one in the same record).
// False when first itself could not be watched.
bool Engine::WatchTree(RootWatch& r, DirNode* first, bool emit) {
  std::vector<DirNode*> stack{first};
  bool firstOk = false;
  bool limited = false;
  while (!stack.empty()) {
    DirNode* n = stack.back();
    stack.pop_back();
    int wd = -1;
    std::string path = NodePath(n);
    if (!limited) {
      wd = SysAddWatch(ifd_, path, kDirMask);
      if (wd < 0 && errno == ENOSPC) {
        LimitReached(r, path);
        limited = true;  // every further watch would fail as well
      }
    }
    if (wd < 0) {
      // Gone, replaced by a file or a link, unreadable, or over the limit.
      if (n->parent != nullptr) n->parent->children.erase(n->name);
      continue;
    }
    Attach(n, wd);
    if (n == first) firstOk = true;
    ReadDir(r, n, path, emit, stack);
  }
  if (!limited) r.limitReported = false;
  return firstOk;
}

void Engine::ReadDir(RootWatch& r, DirNode* n, const std::string& path, bool emit,
                     std::vector<DirNode*>& stack) {
  int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st;
    bool haveStat = false;
    if (type == DT_UNKNOWN || (emit && type == DT_REG)) {
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone again
      haveStat = true;
      type = IFTODT(st.st_mode);
    }
    if (emit) {
      uint32_t f = kItemCreated | TypeFlag(type);
      if (type == DT_REG && haveStat && st.st_size > 0) f |= kItemModified;
      Emit(r.stream, Join(path, name), f, NextId());
    }
    if (type == DT_DIR) {
      std::string key(name);
      if (n->children.count(key)) continue;
      stack.push_back(AddChild(r, n, key));
    }
  }
  closedir(d);
}

// ---- the reader ---------------------------------------------------------

int Engine::NextTimeoutLocked(SteadyClock::time_point now) {
  int timeout = moves_.empty() ? -1 : kMoveGraceMs;
  for (StreamImpl* s : live_) {
    if (s->pending.empty() || s->latency == SteadyClock::duration::zero()) continue;
    auto due = s->firstPending + s->latency;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    int t = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    if (timeout < 0 || t < timeout) timeout = t;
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
    std::lock_guard lk(mu_);
    if (n > 0) Process(buf.get(), static_cast<size_t>(n));
    if (ready == 0) ResolveMoves();  // quiet: a pending move has no second half
    FlushDue(SteadyClock::now());
  }
}

void Engine::Process(const char* buf, size_t len) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    off += sizeof(inotify_event) + ev->len;
    if (off > len) break;
    ProcessEvent(*ev);
  }
}

void Engine::ProcessEvent(const inotify_event& ev) {
  // The second half of a folder move follows its first half directly; any
  // other event means the folder left the watched trees.
  if (!moves_.empty() && !((ev.mask & IN_MOVED_TO) && HasMove(ev.cookie))) ResolveMoves();

  if (ev.mask & IN_Q_OVERFLOW) {
    Overflow();
    return;
  }
  auto it = wds_.find(ev.wd);
  if (it == wds_.end()) return;  // a watch we have dropped already

  if (ev.mask & IN_IGNORED) {
    // The kernel removed the watch (its folder is gone or unmounted).
    ignoring_ = ev.wd;
    while (true) {
      auto cur = wds_.find(ev.wd);
      if (cur == wds_.end() || cur->second.empty()) break;
      DirNode* n = cur->second.back();
      RemoveNode(n);
      if (StillAttached(ev.wd, n)) {  // nothing else took it off: do it here
        std::erase(wds_[ev.wd], n);
        n->wd = -1;
      }
    }
    wds_.erase(ev.wd);
    ignoring_ = -1;
    return;
  }

  EventId id = NextId();
  std::string_view name(ev.len ? ev.name : "", ev.len ? strnlen(ev.name, ev.len) : 0);
  std::vector<DirNode*> nodes = it->second;
  for (DirNode* n : nodes) {
    if (!StillAttached(ev.wd, n)) continue;
    RootWatch& r = *n->root;
    if (name.empty()) {
      SelfEvent(r, n, ev.mask, id);
    } else {
      ChildEvent(r, n, ev, name, id);
    }
  }
  if (ev.mask & IN_MOVED_TO) {
    // Roots that saw only the first half: the folder left them.
    for (auto m = moves_.begin(); m != moves_.end();) {
      if (m->cookie == ev.cookie) {
        DetachSubtree(m->node.get());
        m = moves_.erase(m);
      } else {
        ++m;
      }
    }
  }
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

void Engine::ChildEvent(RootWatch& r, DirNode* n, const inotify_event& ev, std::string_view name,
                        EventId id) {
  std::string path = Join(NodePath(n), name);
  std::string key(name);
  bool isDir = ev.mask & IN_ISDIR;
  uint32_t dirOrFile = isDir ? kItemIsDir : kItemIsFile;
  if (ev.mask & IN_CREATE) {
    if (!isDir) {
      uint32_t type = TypeOf(path);
      Emit(r.stream, std::move(path), kItemCreated | type, id);
      return;
    }
    if (n->children.count(key)) return;  // found and reported by the read that watched it
    Emit(r.stream, path, kItemCreated | kItemIsDir, id);
    WatchTree(r, AddChild(r, n, key), true);
  } else if (ev.mask & IN_DELETE) {
    Emit(r.stream, std::move(path), kItemRemoved | dirOrFile, id);
    if (isDir) RemoveChild(n, key);
  } else if (ev.mask & IN_MODIFY) {
    Emit(r.stream, std::move(path), kItemModified | kItemIsFile, id);
  } else if (ev.mask & IN_ATTRIB) {
    Emit(r.stream, std::move(path), kItemInodeMetaMod | dirOrFile, id);
  } else if (ev.mask & IN_MOVED_FROM) {
    Emit(r.stream, std::move(path), kItemRenamed | dirOrFile, id);
    if (!isDir) return;
    auto it = n->children.find(key);
    if (it == n->children.end()) return;
    moves_.push_back(Move{ev.cookie, &r, std::move(it->second)});
    n->children.erase(it);
  } else if (ev.mask & IN_MOVED_TO) {
    Emit(r.stream, path, kItemRenamed | (isDir ? kItemIsDir : TypeOf(path)), id);
    if (!isDir) return;
    RemoveChild(n, key);  // a folder that was replaced
    for (auto m = moves_.begin(); m != moves_.end(); ++m) {
      if (m->cookie == ev.cookie && m->root == &r) {
        auto node = std::move(m->node);
        moves_.erase(m);
        node->parent = n;
        node->name = key;
        DirNode* moved = node.get();
        n->children.emplace(key, std::move(node));
        // A folder made, renamed and made again under its first name before
        // the reader saw the first creation leaves the node it made on the
        // second folder. The kernel gives a folder that is watched already
        // its descriptor again, so another one means the node is stale:
        // watch what is at the new name afresh.
        int wd = SysAddWatch(ifd_, path, kDirMask);
        if (wd < 0 || wd == moved->wd) return;
        RemoveChild(n, key);
        DirNode* fresh = AddChild(r, n, key);
        WatchTree(r, fresh, false);
        if (!wds_.count(wd)) SysRmWatch(ifd_, wd);  // the folder went again meanwhile
        return;
      }
    }
    // Moved in from outside this tree: watch it and what it holds.
    WatchTree(r, AddChild(r, n, key), false);
  }
}

// The kernel dropped events: tell every stream, then bring every tree in line
// with the disk again.
void Engine::Overflow() {
  ResolveMoves();
  EventId id = NextId();
  std::vector<StreamImpl*> streams = live_;
  for (StreamImpl* s : streams) {
    for (auto& r : s->roots) {
      if (r->gone) continue;
      base::Println("inotify event queue overflow (fs.inotify.max_queued_events):", r->path);
      Emit(s, r->path, kMustScanSubDirs | kKernelDropped, id);
      Resync(*r);
    }
  }
}

// Builds the root's tree afresh from the disk. Adding a watch for an inode
// that is watched already gives its existing descriptor, so the new tree is
// attached before the old one is dropped: only folders that are gone lose
// their watches.
void Engine::Resync(RootWatch& r) {
  auto old = std::move(r.top);
  r.top = std::make_unique<DirNode>();
  r.top->root = &r;
  r.top->parent = nullptr;
  bool ok;
  if (r.isDir) {
    ok = WatchTree(r, r.top.get(), false);
  } else {
    int wd = SysAddWatch(ifd_, r.path, kFileMask);
    ok = wd >= 0;
    if (ok) Attach(r.top.get(), wd);
  }
  if (old) DetachSubtree(old.get());
  if (!ok) {
    Emit(r.stream, r.path, kItemRemoved | (r.isDir ? kItemIsDir : kItemIsFile), NextId());
    RootGone(r);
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
