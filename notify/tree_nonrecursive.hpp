// notify/tree_nonrecursive: the watch tree for a backend that can only watch
// single folders.
//
// A recursive subscription is emulated with one plain watch per folder: the
// folder tree is read from disk and every folder watched, and a bookkeeping
// task keeps the set in step as folders are created and removed (the tree
// sends itself those events on its bookkeeping queue). The only tree that
// honours the do-not-watch filter. Thread-safe, like the recursive tree.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "notify/pool.hpp"
#include "notify/rwlock.hpp"
#include "notify/tree.hpp"

namespace notify {

class nonrecursiveTree final : public tree {
 public:
  nonrecursiveTree(std::shared_ptr<watcher> w, EventChan c, EventChan rec);
  // Closes the tree and its bookkeeping queue when needed and waits for its
  // tasks.
  ~nonrecursiveTree() override;

  base::Error Close() override;
  void Stop(const EventChan& c) override;
  base::Error Watch(std::string_view path, const EventChan& c, const DoNotWatchFn& doNotWatch,
                    const std::vector<Event>& events) override;

 private:
  struct minode {
    Event min;
    node* nd;
  };

  base::Error watch(node& nd, const EventChan& c, Event e);
  base::Error watchrec(node& nd, const EventChan& c, Event e, const DoNotWatchFn& doNotWatch);
  eventDiff watchAdd(node& nd, const EventChan& c, Event e);
  eventDiff watchDelMin(Event min, node& nd, const EventChan& c, Event e);
  walkFunc recFunc(Event e);
  base::Error walkWatchpoint(node& nd, const std::function<base::Error(Event, node&)>& fn);
  void dispatch(const EventInfoPtr& ei);
  void internal(const EventInfoPtr& ei);

  rwmutex rw;
  notify::root root;
  std::shared_ptr<watcher> w;
  EventChan c;
  EventChan rec;
  workerPool pool_;
  std::thread dispatcher_;
  std::thread bookkeeper_;
  std::atomic<bool> closed_{false};
};

// A missing (empty) bookkeeping queue is made with capacity 128.
std::unique_ptr<nonrecursiveTree> newNonrecursiveTree(std::shared_ptr<watcher> w, EventChan c,
                                                      std::optional<EventChan> rec = {});

}  // namespace notify
