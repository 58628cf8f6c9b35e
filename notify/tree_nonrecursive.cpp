/*
 * Keeps one backend watch per folder and builds recursive subscriptions out of them. Events arrive
 * on c, and pool workers offer them to subscribers under the read lock. Folders made or removed
 * inside a recursive watch go on to rec, whose own thread adds or drops watches under the write
 * lock. rec also serves as a subscriber key in the nodes: its entry holds the bits that recursive
 * subscriptions need there.
 */
#include "notify/tree_nonrecursive.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/strings.hpp"
#include "notify/debug.hpp"

namespace notify {

nonrecursiveTree::nonrecursiveTree(std::shared_ptr<watcher> w, EventChan c, EventChan rec)
    : w(std::move(w)),
      c(std::move(c)),
      rec(std::move(rec)),
      pool_(kDispatchWorkers, "notify-worker") {
  root.nd.Name = "";
  // The constructor's c has been moved from and hides the member, hence this->c.
  dispatcher_ = std::thread([this] {
    dispatchLoop(this->c, pool_, [this](const std::vector<EventInfoPtr>& batch) {
      for (const auto& ei : batch) dispatch(ei);
    });
  });
  bookkeeper_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "notify-folders");
    while (auto ev = this->rec.Recv()) internal(*ev);
  });
}

nonrecursiveTree::~nonrecursiveTree() {
  (void)Close();
  // Close has closed c, which ends dispatchLoop. Only then is rec closed, which ends the
  // bookkeeper's loop; a join before its close would wait forever.
  dispatcher_.join();
  rec.Close();
  bookkeeper_.join();
}

std::unique_ptr<nonrecursiveTree> newNonrecursiveTree(std::shared_ptr<watcher> w, EventChan c,
                                                      std::optional<EventChan> rec) {
  return std::make_unique<nonrecursiveTree>(std::move(w), std::move(c),
                                            rec ? *rec : EventChan(buffer));
}

base::Error nonrecursiveTree::Close() {
  // Only the first call reaches the backend, so the destructor can follow an explicit Close.
  if (closed_.exchange(true)) return {};
  base::Error err;
  {
    std::unique_lock lk(rw);
    err = w->Close();
  }
  c.Close();
  return err;
}

// A recursive subscription is entered twice: under rec with omit and Create added, and under c
// with its own bits. The diff returned is that of the rec entry.
eventDiff nonrecursiveTree::watchAdd(node& nd, const EventChan& c, Event e) {
  if (e & recursive) {
    eventDiff diff = nd.Watch.Add(rec, e | omit | Create);
    nd.Watch.Add(c, e);
    return diff;
  }
  return nd.Watch.Add(c, e);
}

// Makes the visitor for AddDir and Walk. It widens a folder's rec entry and calls the backend only
// on a change: Watch if the folder had no bits before, else Rewatch.
walkFunc nonrecursiveTree::recFunc(Event e) {
  return [this, e](node& nd) -> base::Error {
    eventDiff diff = nd.Watch.Add(rec, e | omit | Create);
    if (diff == none) return {};
    if (diff.after == 0) panicf("eset is empty: " + nd.Name);
    if (diff.before == 0) return w->Watch(nd.Name, diff.after);
    return w->Rewatch(nd.Name, diff.before, diff.after);
  };
}

base::Error nonrecursiveTree::Watch(std::string_view path, const EventChan& c,
                                    const DoNotWatchFn& doNotWatch,
                                    const std::vector<Event>& events) {
  if (events.empty()) return {};
  auto cp = cleanpath(path);
  if (!cp.ok()) return cp.error();
  Event bits = joinevents(events);
  // A request with only internal bits is refused. The qualified name is the bit constant; plain
  // internal would be the method.
  if ((bits & ~notify::internal) == 0) return errInvalidEventSet();
  std::unique_lock lk(rw);
  node* nd = root.Add(cp->path);
  if (nd == nullptr) return errnotexist(cp->path);
  if (cp->isrec) return watchrec(*nd, c, bits | recursive, doNotWatch);
  return watch(*nd, c, bits);
}

base::Error nonrecursiveTree::watch(node& nd, const EventChan& c, Event e) {
  eventDiff diff = nd.Watch.Add(c, e);
  if (diff == none) return {};
  if (diff.after == 0) panicf("eset is empty: " + nd.Name);
  base::Error err = diff.before == 0 ? w->Watch(nd.Name, diff.after)
                                     : w->Rewatch(nd.Name, diff.before, diff.after);
  // Takes the new bits back, so that a retry sees a change again and calls the backend.
  if (err) nd.Watch.Del(c, diff.Event());
  return err;
}

base::Error nonrecursiveTree::watchrec(node& nd, const EventChan& c, Event e,
                                       const DoNotWatchFn& doNotWatch) {
  eventDiff diff = nd.Watch.dryAdd(rec, e | Create);
  // No change for the backend, so only the subscriptions are recorded.
  if (diff == none) {
    watchAdd(nd, c, e);
    nd.Watch.Add(rec, e | omit | Create);
    return {};
  }
  if (diff.after == 0) panicf("eset is empty: " + nd.Name);
  // A first recursive subscription here reads the folders from disk; a
  // further one widens the watches of the folders already known.
  base::Error err =
      diff.before == 0 ? nd.AddDir(recFunc(e), doNotWatch) : nd.Walk(recFunc(e), doNotWatch);
  // c is subscribed only after the whole walk has succeeded.
  if (err) return err;
  watchAdd(nd, c, e);
  return {};
}

// Walks depth first and gives fn the rec bits of the node's direct parent, 0 at the start. errSkip
// from fn leaves out that node's children; another error ends the walk.
base::Error nonrecursiveTree::walkWatchpoint(node& start,
                                             const std::function<base::Error(Event, node&)>& fn) {
  std::vector<minode> stack{{0, &start}};
  while (!stack.empty()) {
    minode m = stack.back();
    stack.pop_back();
    if (!m.nd->Watch.empty()) {
      if (base::Error err = fn(m.min, *m.nd)) {
        if (err.Is(errSkip())) continue;
        return err;
      }
    }
    // Read after fn, so children get the parent's rec bits as fn has just left them.
    Event min = m.nd->Watch.Get(rec).value_or(0);
    for (auto& [key, child] : m.nd->Child) stack.push_back({min, child.get()});
  }
  return {};
}

eventDiff nonrecursiveTree::watchDelMin(Event min, node& nd, const EventChan& c, Event e) {
  std::optional<Event> old = nd.Watch.Get(rec);
  if (old) nd.Watch.Set(rec, min);
  eventDiff diff = nd.Watch.Del(c, e);
  if (!old) return diff;
  // Removes from the old rec bits those that the deletion took out of the total: old 0x7, before
  // 0x3 and after 0x1 give 0x5.
  Event o = *old & ~(diff.before & ~diff.after);
  if ((o & ~notify::internal) == 0) {
    nd.Watch.Erase(rec);
    auto& total = nd.Watch.RawTotal();
    if (nd.Watch.entries() == 1 && total && *total == 0) total.reset();
    return diff;
  }
  nd.Watch.Add(rec, o | Create);
  // The rec entry has just been given Create again, so a diff that lost nothing but Create is no
  // change for the backend.
  if (diff == none || diff.before == (diff.after | Create)) return none;
  diff.after |= Create;
  return diff;
}

void nonrecursiveTree::Stop(const EventChan& c) {
  base::Error err;
  {
    std::unique_lock lk(rw);
    err = walkWatchpoint(root.nd, [&](Event min, node& nd) -> base::Error {
      eventDiff diff = watchDelMin(min, nd, c, all);
      if (diff == none) return {};
      // Other subscribers still need bits here, so the watch is narrowed instead of removed.
      // Backend errors are dropped so that the walk reaches the remaining nodes.
      if (diff.after != 0) {
        (void)w->Rewatch(nd.Name, diff.before, diff.after);
      } else {
        (void)w->Unwatch(nd.Name);
      }
      return {};
    });
  }
  dbgprintf("Stop({}) error: {}\n", fmt::ptr(c.core()), err ? base::Quote(err.Text()) : "<nil>");
}

// For an event on /a/b/f, node /a is offered it with the recursive bit, then /a/b and f's own
// node, if there is one, with 0.
void nonrecursiveTree::dispatch(const EventInfoPtr& ei) {
  auto [dir, name] = split(ei->Path());
  bool isrec = false;
  {
    std::shared_lock lk(rw);
    node* last = nullptr;
    base::Error err = root.WalkPath(dir, [&](node& nd, bool isbase) -> base::Error {
      if (isbase) {
        last = &nd;
      } else {
        nd.Watch.Dispatch(ei, recursive);
      }
      isrec = isrec || nd.Watch.IsRecursive();
      return {};
    });
    if (err) {
      dbgprint("dispatch did not reach leaf:", base::Quote(err.Text()));
      return;
    }
    last->Watch.Dispatch(ei, 0);
    if (!name.empty()) {
      if (auto it = last->Child.find(name); it != last->Child.end()) {
        it->second->Watch.Dispatch(ei, 0);
        isrec = isrec || it->second->Watch.IsRecursive();
      }
    }
  }
  // The read lock is released by now. A Send that had to wait for room in rec while holding it
  // would block the bookkeeper, which needs the write lock to make room.
  if (!isrec) return;
  Event e = ei->Event();
  if (e != Create && e != Remove) return;
  const auto* d = dynamic_cast<const isDirer*>(ei.get());
  if (d == nullptr) return;
  auto dir_ = d->isDir();
  if (dir_.ok() && *dir_) rec.Send(ei);  // a folder made or removed inside a recursive watch
}

void nonrecursiveTree::internal(const EventInfoPtr& ei) {
  base::Error err;
  {
    std::unique_lock lk(rw);
    const std::string& path = ei->Path();
    // The watches below a removed folder are dropped first, as the walk needs the nodes that Del
    // then takes out.
    if (ei->Event() == Remove) {
      auto nd = root.Get(path);
      if (!nd.ok()) return;
      (void)walkWatchpoint(**nd, [&](Event, node& m) -> base::Error {
        (void)w->Unwatch(m.Name);
        return {};
      });
      (void)root.Del(path);
      return;
    }
    node* last = nullptr;
    Event bits = notify::internal;
    (void)root.WalkPath(path, [&](node& nd, bool) -> base::Error {
      last = &nd;
      if (auto e = nd.Watch.Get(rec); e && *e > bits) bits = *e;
      return {};
    });
    // Bits unchanged means no recursive subscription covers this path.
    if (bits == notify::internal || last == nullptr) return;
    node* target = last;
    // The walk may end at an ancestor; a new folder then gets its own node.
    if (last->Name != path) target = last->Add(path);
    if (target == nullptr) return;
    // Reads the new folder from disk, so subfolders made before its watch existed are picked up
    // too.
    err = target->AddDir(recFunc(bits), nullptr);
  }
  if (err) dbgprintf("internal({}) error: {}", fmt::ptr(rec.core()), base::Quote(err.Text()));
}

}  // namespace notify
