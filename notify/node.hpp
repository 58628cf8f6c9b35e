// notify/node: the watch-point tree that both watch trees keep their
// subscriptions in.
//
// One node per path component that anything was registered at or below; each
// node's watch point maps subscriber queues to the bits they asked for, plus a
// total. Nodes and watch points have no lock of their own: each tree guards
// its whole structure with its read/write lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "notify/event.hpp"

namespace notify {

// Total before and after a change, both without the internal bits.
struct eventDiff {
  notify::Event before = 0;
  notify::Event after = 0;
  // The bits that were added.
  notify::Event Event() const { return after & ~before; }
  friend bool operator==(const eventDiff&, const eventDiff&) = default;
};
inline constexpr eventDiff none{};

// True when the set s agrees with e on omit and holds every bit of e.
inline bool matches(Event s, Event e) { return (s & omit) == (e & omit) && (s & e) == e; }

class watchpoint {
 public:
  eventDiff Add(const EventChan& c, Event e);
  eventDiff Del(const EventChan& c, Event e);
  // Offers ei to every matching queue without waiting.
  void Dispatch(const EventInfoPtr& ei, Event extra) const;
  Event Total() const { return total_.value_or(0) & ~internal; }
  bool IsRecursive() const { return (total_.value_or(0) & recursive) != 0; }
  eventDiff dryAdd(const EventChan& c, Event e) const;

  // The entries, the total counted as one when present.
  size_t entries() const { return queues_.size() + (total_ ? 1 : 0); }
  bool empty() const { return entries() == 0; }
  // A queue's own bits, when it has an entry.
  std::optional<Event> Get(const EventChan& c) const;
  // Raw access for the non-recursive tree's bookkeeping entry, which briefly
  // sets an entry without updating the total.
  void Set(const EventChan& c, Event e);
  void Erase(const EventChan& c) { queues_.erase(c.core()); }
  std::optional<Event>& RawTotal() { return total_; }
  // Visits every queue entry (not the total).
  void ForEach(const std::function<void(const EventChan&, Event)>& fn) const;

 private:
  struct Entry {
    EventChan ch;
    Event e;
  };
  std::unordered_map<const void*, Entry> queues_;
  std::optional<Event> total_;
};

struct node;
using walkFunc = std::function<base::Error(node&)>;
using walkPathFunc = std::function<base::Error(node&, bool)>;
using DoNotWatchFn = std::function<bool(const std::string&)>;

struct node {
  std::string Name;  // the full absolute path; empty for the root
  watchpoint Watch;
  // By path component. Under the empty key a node may hold its inactive
  // watch point holder; walks never enter it.
  std::unordered_map<std::string, std::unique_ptr<node>> Child;

  node& addchild(const std::string& name, const std::string& key);
  // The node for name, created with every missing node on the way; nullptr
  // (the empty node) when name does not lie below this node.
  node* Add(const std::string& name);
  base::Error AddDir(const walkFunc& fn, const DoNotWatchFn& doNotWatch);
  base::Result<node*> Get(const std::string& name);
  base::Error Del(const std::string& name);
  base::Error Walk(const walkFunc& fn, const DoNotWatchFn& doNotWatch);
  base::Error WalkPath(const std::string& name, const walkPathFunc& fn);
};

std::unique_ptr<node> newnode(std::string name);

struct root {
  node nd;

  node& addroot(const std::string&) { return nd; }
  node* Add(const std::string& name) { return addroot(name).Add(name); }
  base::Error AddDir(const std::string& dir, const walkFunc& fn, const DoNotWatchFn& doNotWatch);
  base::Error Del(const std::string& name) { return nd.Del(name); }
  base::Error WalkPath(const std::string& name, const walkPathFunc& fn) {
    return nd.WalkPath(name, fn);
  }
  base::Result<node*> Get(const std::string& name);
  base::Error Walk(const std::string& name, const walkFunc& fn, const DoNotWatchFn& doNotWatch);
};

// Path helpers; "/" is the separator.
int indexrel(std::string_view root, std::string_view name);
int indexSep(std::string_view s);
int lastIndexSep(std::string_view s);
std::string base(std::string_view s);
std::pair<std::string, std::string> split(std::string_view s);
// "Node <name>: file does not exist".
base::Error errnotexist(std::string_view name);

}  // namespace notify
