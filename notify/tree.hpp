// notify/tree: the watch trees and the contract with their platform backend.
//
// A tree keeps every subscription in the node tree (node.hpp) and drives a
// backend that watches paths on the platform; the backend puts single-bit
// events on the tree's internal queue, and the tree's dispatcher hands them
// to a small worker pool that offers them to the subscribers. Watch and Stop
// hold the tree's write lock; each event is dispatched under the read lock.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "notify/event.hpp"
#include "notify/node.hpp"

namespace notify {

class tree {
 public:
  virtual ~tree() = default;
  virtual base::Error Close() = 0;
  virtual void Stop(const EventChan& c) = 0;
  virtual base::Error Watch(std::string_view path, const EventChan& c,
                            const DoNotWatchFn& doNotWatch, const std::vector<Event>& events) = 0;
};

// What a tree asks of its backend. Paths are canonical and absolute.
class watcher {
 public:
  virtual ~watcher() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Rewatch(const std::string& path, Event oldevent, Event newevent) = 0;
  virtual base::Error Unwatch(const std::string& path) = 0;
  virtual base::Error Watch(const std::string& path, Event event) = 0;
  // True when the stream on path has lost its folder (removed or moved
  // away): it delivers nothing more, and a new subscriber needs a new one.
  virtual bool Gone(const std::string& path) {
    (void)path;
    return false;
  }
};

// A backend that can watch a whole subtree with one watch.
class recursiveWatcher {
 public:
  virtual ~recursiveWatcher() = default;
  virtual base::Error RecursiveRewatch(const std::string& oldpath, const std::string& newpath,
                                       Event oldevent, Event newevent) = 0;
  virtual base::Error RecursiveUnwatch(const std::string& path) = 0;
  virtual base::Error RecursiveWatch(const std::string& path, Event event) = 0;
};

// The capacity of a tree's internal event queue and bookkeeping queue.
inline constexpr size_t buffer = 128;

// The package's tree: the recursive tree when the backend can watch
// subtrees (the stream backend can), else the non-recursive one.
std::unique_ptr<tree> newTree();

// Both trees: the requested path made absolute, clean and free of symbolic
// links, with a trailing "..." taken as a recursive request.
struct cleanResult {
  std::string path;
  bool isrec = false;
};
base::Result<cleanResult> cleanpath(std::string_view path);
base::Result<std::string> canonical(std::string_view path);
Event joinevents(const std::vector<Event>& events);

// Absolute against the working directory, cleaned lexically.
base::Result<std::string> absPath(std::string_view path);
std::string cleanPath(std::string_view path);

}  // namespace notify
