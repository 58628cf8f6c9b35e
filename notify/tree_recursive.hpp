// notify/tree_recursive: the watch tree on a backend that watches whole
// subtrees with one stream.
//
// At most one stream covers any part of the file system: a subscription
// inside a watched folder rides on that folder's stream (recorded in the
// ancestor's inactive watch point, the child under the empty key), and a
// subscription above watched folders takes their streams over. Nodes are never
// removed. Thread-safe: Watch and Stop under the write lock, each event under
// the read lock on a worker of the tree's pool.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "notify/pool.hpp"
#include "notify/rwlock.hpp"
#include "notify/tree.hpp"

namespace notify {

class recursiveTree final : public tree {
 public:
  // The backend must offer the recursiveWatcher operations as well.
  recursiveTree(std::shared_ptr<watcher> w, EventChan c);
  // Closes the tree when needed and waits for its tasks.
  ~recursiveTree() override;

  base::Error Close() override;
  void Stop(const EventChan& c) override;
  base::Error Watch(std::string_view path, const EventChan& c, const DoNotWatchFn& doNotWatch,
                    const std::vector<Event>& events) override;

  // Node helpers (the tree's lock must be held).
  static node* inactive(node& n);
  static Event watchTotal(node& n);
  static bool watchIsRecursive(node& n);
  static eventDiff watchAdd(node& n, const EventChan& c, Event e);
  static eventDiff watchAddInactive(node& n, const EventChan& c, Event e);
  static void watchCopy(node& src, node& dst);
  static eventDiff watchDel(node& n, const EventChan& c, Event e);

 private:
  // One event, under the read lock.
  void dispatch(const EventInfoPtr& ei);
  // One event that says events were lost below its path.
  void dispatchLost(const EventInfoPtr& ei);

  rwmutex rw;
  notify::root root;
  std::shared_ptr<watcher> w;
  recursiveWatcher* rwatcher_;  // w seen as a recursiveWatcher
  EventChan c;
  workerPool pool_;
  std::thread dispatcher_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<recursiveTree> newRecursiveTree(std::shared_ptr<watcher> w, EventChan c);

}  // namespace notify
