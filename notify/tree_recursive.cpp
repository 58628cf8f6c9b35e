#include "notify/tree_recursive.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/strings.hpp"
#include "notify/debug.hpp"

namespace notify {

recursiveTree::recursiveTree(std::shared_ptr<watcher> w, EventChan c)
    : w(std::move(w)), c(std::move(c)), pool_(kDispatchWorkers, "notify-worker") {
  rwatcher_ = dynamic_cast<recursiveWatcher*>(this->w.get());
  if (rwatcher_ == nullptr) panicf("notify: the recursive tree needs a recursive backend");
  root.nd.Name = "";
  dispatcher_ = std::thread([this] {
    dispatchLoop(this->c, pool_, [this](const std::vector<EventInfoPtr>& batch) {
      std::shared_lock lk(rw);
      for (const auto& ei : batch) dispatch(ei);
    });
  });
}

recursiveTree::~recursiveTree() {
  (void)Close();
  dispatcher_.join();
}

std::unique_ptr<recursiveTree> newRecursiveTree(std::shared_ptr<watcher> w, EventChan c) {
  return std::make_unique<recursiveTree>(std::move(w), std::move(c));
}

base::Error recursiveTree::Close() {
  if (closed_.exchange(true)) return {};
  base::Error err;
  {
    std::unique_lock lk(rw);
    err = w->Close();
  }
  c.Close();
  return err;
}

// ---- node helpers -------------------------------------------------------

node* recursiveTree::inactive(node& n) {
  auto it = n.Child.find("");
  return it == n.Child.end() ? nullptr : it->second.get();
}

Event recursiveTree::watchTotal(node& n) {
  Event t = n.Watch.Total();
  if (node* i = inactive(n); i && !i->Watch.empty()) t |= i->Watch.Total();
  return t;
}

bool recursiveTree::watchIsRecursive(node& n) {
  node* i = inactive(n);
  return n.Watch.IsRecursive() || (i && !i->Watch.empty());
}

eventDiff recursiveTree::watchAdd(node& n, const EventChan& c, Event e) {
  eventDiff diff = n.Watch.Add(c, e);
  if (node* i = inactive(n); i && !i->Watch.empty()) {
    Event t = i->Watch.Total();
    diff.before |= t;
    diff.after |= t;
    if (diff.before == diff.after) return none;
  }
  return diff;
}

eventDiff recursiveTree::watchAddInactive(node& n, const EventChan& c, Event e) {
  auto& holder = n.Child[""];
  if (!holder) holder = newnode("");
  eventDiff diff = holder->Watch.Add(c, e);
  Event t = n.Watch.Total();
  diff.before |= t;
  diff.after |= t;
  if (diff.before == diff.after) return none;
  return diff;
}

void recursiveTree::watchCopy(node& src, node& dst) {
  src.Watch.ForEach([&](const EventChan& ch, Event e) { watchAddInactive(dst, ch, e); });
  if (node* i = inactive(src); i && !i->Watch.empty()) {
    i->Watch.ForEach([&](const EventChan& ch, Event e) { watchAddInactive(dst, ch, e); });
  }
}

// The stream's set before and after, from both watch points. A queue that is
// only in the inactive watch point leaves the node's own set unchanged, and
// that set still counts on both sides: taking only the inactive difference
// would make the stream look unused when an inner subscriber stops.
eventDiff recursiveTree::watchDel(node& n, const EventChan& c, Event e) {
  const Event ownBefore = n.Watch.Total();
  eventDiff diff = n.Watch.Del(c, e);
  if (node* i = inactive(n); i && !i->Watch.empty()) {
    const Event ownAfter = n.Watch.Total();
    const Event inBefore = i->Watch.Total();
    i->Watch.Del(c, e);
    const Event inAfter = i->Watch.Total();
    diff.before = ownBefore | inBefore;
    diff.after = ownAfter | inAfter;
    if (diff.before == diff.after) return none;
  }
  return diff;
}

// ---- Watch and Stop -----------------------------------------------------

base::Error recursiveTree::Watch(std::string_view path, const EventChan& c, const DoNotWatchFn&,
                                 const std::vector<Event>& events) {
  if (events.empty()) return {};
  auto cp = cleanpath(path);
  if (!cp.ok()) return cp.error();
  const std::string& p = cp->path;
  const bool isrec = cp->isrec;
  Event bits = joinevents(events);
  if ((bits & ~internal) == 0) return errInvalidEventSet();

  std::unique_lock lk(rw);

  // The nearest watched node on the way from the root: its stream serves p.
  node* parent = nullptr;
  bool self = false;
  (void)root.WalkPath(p, [&](node& nd, bool isbase) -> base::Error {
    if (watchTotal(nd) == 0) return {};
    parent = &nd;
    self = isbase;
    return errSkip();
  });

  node* n = root.Add(p);
  if (n == nullptr) return errnotexist(p);
  if (isrec) bits |= recursive;

  if (parent != nullptr && w->Gone(parent->Name)) {
    // The stream that serves p lost its folder; a folder at that path now is
    // another one. Give the path a new stream with the same bits, or the new
    // subscriber (and the old ones) would never hear of anything again.
    const Event t = watchTotal(*parent);
    const bool rec = watchIsRecursive(*parent);
    (void)w->Unwatch(parent->Name);
    base::Error err = rec ? rwatcher_->RecursiveWatch(parent->Name, t) : w->Watch(parent->Name, t);
    if (err) return err;
  }
  if (parent != nullptr) {
    const bool wasRec = watchIsRecursive(*parent);
    node* holder = inactive(*parent);
    const Event prevOwn = n->Watch.Get(c).value_or(0);
    const Event prevInactive = (!self && holder) ? holder->Watch.Get(c).value_or(0) : 0;
    eventDiff diff = self ? watchAdd(*n, c, bits) : watchAddInactive(*parent, c, bits);
    if (diff == none) {
      if (!self) watchAdd(*n, c, bits);
      // The stream's bits stay, but it may have to cover the whole subtree
      // now: tell the backend, or events deep below would be dropped.
      if (!wasRec && watchIsRecursive(*parent)) {
        Event t = watchTotal(*parent);
        if (base::Error err = rwatcher_->RecursiveRewatch(parent->Name, parent->Name, t, t)) {
          n->Watch.Del(c, bits & ~prevOwn);
          if (!self) inactive(*parent)->Watch.Del(c, bits & ~prevInactive);
          return err;
        }
      }
      return {};
    }
    if (diff.before == 0) panicf("dangling watchpoint: " + parent->Name);
    base::Error err =
        (isrec || watchIsRecursive(*parent))
            ? rwatcher_->RecursiveRewatch(parent->Name, parent->Name, diff.before, diff.after)
            : w->Rewatch(parent->Name, diff.before, diff.after);
    if (err) {
      watchDel(*parent, c, diff.after & ~diff.before);
      return err;
    }
    watchAdd(*n, c, bits);
    return {};
  }

  // No stream above: adopt the streams below, if any. A node holds a stream
  // when its total (with the subscribers it serves below it) is not zero.
  std::vector<node*> children;
  base::Error walkErr = n->Walk(
      [&](node& nd) -> base::Error {
        if (watchTotal(nd) == 0) return {};
        children.push_back(&nd);
        return errSkip();
      },
      nullptr);
  if (walkErr) panicf("notify: walk error: " + walkErr.Text());

  auto undoAdoption = [&] {
    n->Child[""] = newnode("");
    n->Watch.Del(c, all);
  };

  if (children.empty()) {
    eventDiff diff = watchAdd(*n, c, bits);
    if (diff == none || diff.before != 0) {
      panicf("watch requested but no parent watchpoint found: " + n->Name);
    }
    base::Error err =
        isrec ? rwatcher_->RecursiveWatch(n->Name, diff.after) : w->Watch(n->Name, diff.after);
    if (err) {
      watchDel(*n, c, diff.after & ~diff.before);
      return err;
    }
    return {};
  }

  if (children.size() == 1) {
    node* k = children.front();
    watchAdd(*n, c, bits);
    watchCopy(*k, *n);
    // The backend moves k's stream up to n; it is recursive from now on.
    if (base::Error err =
            rwatcher_->RecursiveRewatch(k->Name, n->Name, watchTotal(*k), watchTotal(*n))) {
      undoAdoption();
      return err;
    }
    return {};
  }

  watchAdd(*n, c, bits);
  for (node* k : children) watchCopy(*k, *n);
  if (base::Error err = rwatcher_->RecursiveWatch(n->Name, watchTotal(*n))) {
    undoAdoption();
    return err;
  }
  base::Error first;
  for (node* k : children) {
    base::Error err =
        watchIsRecursive(*k) ? rwatcher_->RecursiveUnwatch(k->Name) : w->Unwatch(k->Name);
    if (err && !first) first = err;
  }
  return first;
}

void recursiveTree::Stop(const EventChan& c) {
  base::Error kept;
  {
    std::unique_lock lk(rw);
    (void)root.Walk(
        "",
        [&](node& nd) -> base::Error {
          eventDiff diff = watchDel(nd, c, all);
          if (diff == none && watchTotal(nd) == 0) return {};
          base::Error err;
          if (diff != none) {
            const bool rec = watchIsRecursive(nd);
            if (diff.after != 0) {
              err = rec ? rwatcher_->RecursiveRewatch(nd.Name, nd.Name, diff.before, diff.after)
                        : w->Rewatch(nd.Name, diff.before, diff.after);
            } else {
              err = rec ? rwatcher_->RecursiveUnwatch(nd.Name) : w->Unwatch(nd.Name);
            }
          }
          base::Error subErr = nd.Walk(
              [&](node& m) -> base::Error {
                watchDel(m, c, all);
                return {};
              },
              nullptr);
          if (!kept) kept = err ? err : subErr;
          return errSkip();
        },
        nullptr);
  }
  dbgprintf("Stop({}) error: {}\n", fmt::ptr(c.core()), kept ? base::Quote(kept.Text()) : "<nil>");
}

// ---- dispatch -----------------------------------------------------------

void recursiveTree::dispatch(const EventInfoPtr& ei) {
  if (ei->Sys().Flags & failure) {
    dispatchLost(ei);
    return;
  }
  auto [dir, name] = split(ei->Path());
  node* last = nullptr;
  base::Error err = root.WalkPath(dir, [&](node& nd, bool isbase) -> base::Error {
    if (isbase) {
      last = &nd;
    } else {
      nd.Watch.Dispatch(ei, recursive);
    }
    return {};
  });
  if (err) {
    // The usual case deep inside a watched subtree: its recursive
    // subscribers were served on the way.
    dbgprint("dispatch did not reach leaf:", base::Quote(err.Text()));
    return;
  }
  last->Watch.Dispatch(ei, 0);
  if (name.empty()) return;
  if (auto it = last->Child.find(name); it != last->Child.end()) {
    it->second->Watch.Dispatch(ei, 0);
  }
}

// Events were lost at or below the event's path: every subscriber of the
// path, of a folder above it (recursively) or of anything below it is told,
// as any of them may have missed something.
void recursiveTree::dispatchLost(const EventInfoPtr& ei) {
  const std::string& path = ei->Path();
  node* at = nullptr;
  (void)root.WalkPath(path, [&](node& nd, bool isbase) -> base::Error {
    if (isbase) {
      at = &nd;
    } else {
      nd.Watch.Dispatch(ei, recursive);
    }
    return {};
  });
  if (at == nullptr) return;
  (void)at->Walk(
      [&](node& nd) -> base::Error {
        nd.Watch.Dispatch(ei, 0);
        return {};
      },
      nullptr);
}

}  // namespace notify
