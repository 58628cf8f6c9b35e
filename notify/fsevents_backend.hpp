// notify/fsevents_backend: the watcher's only contact with the platform.
//
// One platform event stream (platform/fsevents) per watched path, all
// delivering on the package's one serial queue. The stream's handler drops
// what subscribers must not see (the history before the stream's start,
// paths outside the watched root, repeated creations and
// removals), splits the remaining flags into single bits and puts one event
// per bit on the tree's internal queue, waiting while it is full. A record
// that says events were lost becomes one event of its path, so that the
// subscribers below it look for themselves.
//
// Thread-safety: the backend's operations are called by the tree under its
// write lock; `events` and `isrec` of a watch are atomics read once per
// callback; `prev` and `flushed` are touched only on the serial queue. The
// registry has a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "notify/event.hpp"
#include "notify/tree.hpp"
#include "platform/fsevents/fsevents.hpp"

namespace notify {

// Fixed stream parameters: no latency, one record per file, the first event
// of a burst at once.
inline constexpr double latency = 0.0;
inline constexpr uint32_t flags =
    ::fsevents::kCreateFlagFileEvents | ::fsevents::kCreateFlagNoDefer;

using streamFunc = std::function<void(const std::vector<FSEvent>&)>;

// Handlers by id: the platform hands a stream's callback only an id, so a
// late callback of a stopped stream finds nothing and is ignored.
class streamFuncRegistry {
 public:
  uintptr_t add(streamFunc fn);
  streamFunc get(uintptr_t id);
  void del(uintptr_t id);
  size_t size();

 private:
  std::mutex mu;
  std::unordered_map<uintptr_t, streamFunc> m;
  uintptr_t i = 0;
};

struct stream {
  std::string path;
  ::fsevents::StreamRef ref = nullptr;
  uintptr_t info = 0;

  base::Error Start();
  // Stops, invalidates and releases the platform stream and drops the
  // registry entry; no callback runs once it returns.
  void Stop();
};

// The most names a watch remembers as created (see strip).
inline constexpr size_t kPrevLimit = size_t{1} << 16;

struct watch {
  // Names created and not removed since, ordered so that a removed folder's
  // names below it go with it.
  std::map<std::string, uint32_t> prev;
  EventChan c;
  std::unique_ptr<notify::stream> stream;
  std::string path;
  std::atomic<uint32_t> events{0};
  std::atomic<int32_t> isrec{0};
  // Set on the serial queue when the watched folder itself went.
  std::atomic<bool> rootGone{false};
  bool flushed = false;

  void Dispatch(const std::vector<FSEvent>& ev);
  uint32_t strip(const std::string& base, uint32_t set);
  void forget(const std::string& base);
};

class fsevents final : public watcher, public recursiveWatcher {
 public:
  explicit fsevents(EventChan c) : c(std::move(c)) {}
  ~fsevents() override;

  base::Error Watch(const std::string& path, Event e) override { return watch(path, e, 0); }
  base::Error RecursiveWatch(const std::string& path, Event e) override {
    return watch(path, e, 1);
  }
  base::Error Unwatch(const std::string& path) override { return unwatch(path); }
  base::Error RecursiveUnwatch(const std::string& path) override { return unwatch(path); }
  base::Error Rewatch(const std::string& path, Event oldevent, Event newevent) override;
  base::Error RecursiveRewatch(const std::string& oldpath, const std::string& newpath,
                               Event oldevent, Event newevent) override;
  base::Error Close() override;
  bool Gone(const std::string& path) override;

  // For tests: the watch on a path, or nullptr.
  notify::watch* Get(const std::string& path);

 private:
  base::Error watch(const std::string& path, Event e, int32_t isrec);
  base::Error unwatch(const std::string& path);

  std::unordered_map<std::string, std::unique_ptr<notify::watch>> watches;
  EventChan c;
};

std::shared_ptr<fsevents> newWatcher(EventChan c);

// The platform callback of every stream.
void gostream(::fsevents::StreamRef ref, void* info, size_t n, const char* const paths[],
              const uint32_t flags[], const uint64_t ids[]);

// Package state the backend uses (made by the package start, notify.cpp).
std::atomic<uint64_t>& since();
::fsevents::QueueRef q();
streamFuncRegistry& streamFuncs();

}  // namespace notify
