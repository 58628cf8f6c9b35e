/*
 * Keeps a tree of path nodes, one per component below a root path, and the event sets that
 * channels ask for at a watch point. Add and Del on a watch point return the combined set before
 * and after, so a caller can tell whether anything changed; Dispatch tests that combined set
 * before it tries the channels. Tree lookups split a name into the components below the node's own
 * Name and follow Child key by key, while the root also accepts its own name. Nothing here takes a
 * lock, so callers must keep changes apart from other calls.
 */
#include "notify/node.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/strings.hpp"
#include "notify/debug.hpp"

namespace notify {

// ---- watch points -------------------------------------------------------

eventDiff watchpoint::Add(const EventChan& c, Event e) {
  // A new channel starts with no bits and a known one keeps its entry, so repeated calls
  // accumulate bits.
  auto [it, inserted] = queues_.try_emplace(c.core(), Entry{c, 0});
  it->second.e |= e;
  Event before = total_.value_or(0);
  Event after = before | e;
  // Bits in omit stay in the channel's entry but are kept out of total_, the set Dispatch tests
  // first.
  total_ = after & ~omit;
  before &= ~internal;
  after &= ~internal;
  if (before == after) return none;
  return {before, after};
}

// The combined set is rebuilt from the remaining entries, since another channel may still want a
// bit given up here. With one channel on Create | Write and a second on Create, taking both bits
// from the first gives {Create | Write, Create}, if neither mask covers them. With no channel
// left, total_ is empty rather than zero.
eventDiff watchpoint::Del(const EventChan& c, Event e) {
  if (auto it = queues_.find(c.core()); it != queues_.end()) {
    it->second.e &= ~e;
    if (it->second.e == 0) queues_.erase(it);
  }
  Event before = total_.value_or(0);
  total_.reset();
  Event after = 0;
  if (!queues_.empty()) {
    for (const auto& [k, entry] : queues_) after |= entry.e;
    total_ = after & ~omit;
  }
  before &= ~internal;
  after &= ~internal;
  if (before == after) return none;
  return {before, after};
}

// The extra bits count only for matching; receivers get ei unchanged.
void watchpoint::Dispatch(const EventInfoPtr& ei, Event extra) const {
  Event e = ei->Event() | extra;
  if (!matches(total_.value_or(0), e)) return;
  for (const auto& [k, entry] : queues_) {
    if (!matches(entry.e, e)) continue;
    // TrySend does not wait, so one full channel loses this event without holding up the others.
    if (!entry.ch.TrySend(ei)) {
      dbgprintf("dropped {} on {}: receiver too slow", String(ei->Event()),
                base::Quote(ei->Path()));
    }
  }
}

// Compares with this channel's own bits, not the combined set, and changes nothing. A channel on
// Create asking for Create | Write gets {Create, Create | Write}; asking for Create again gets
// none.
eventDiff watchpoint::dryAdd(const EventChan& c, Event e) const {
  Event before = Get(c).value_or(0) & ~internal;
  if (((e & ~internal) & ~before) == 0) return none;
  return {before, (before | e) & ~internal};
}

std::optional<Event> watchpoint::Get(const EventChan& c) const {
  auto it = queues_.find(c.core());
  if (it == queues_.end()) return std::nullopt;
  return it->second.e;
}

// Replaces the channel's bits where Add would merge them, and leaves total_ as it was.
void watchpoint::Set(const EventChan& c, Event e) {
  auto [it, inserted] = queues_.try_emplace(c.core(), Entry{c, e});
  it->second.e = e;
}

void watchpoint::ForEach(const std::function<void(const EventChan&, Event)>& fn) const {
  for (const auto& [k, entry] : queues_) fn(entry.ch, entry.e);
}

// ---- path helpers -------------------------------------------------------

int indexrel(std::string_view root, std::string_view name) {
  // The slash test keeps siblings out: for root "/a/b", "/a/b/x" gives 5, the index of "x", while
  // "/a/bc" and "/a/b" itself give -1.
  if (name.size() > root.size() && name.substr(0, root.size()) == root &&
      name[root.size()] == '/') {
    return static_cast<int>(root.size()) + 1;
  }
  return -1;
}

int indexSep(std::string_view s) {
  auto i = s.find('/');
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

int lastIndexSep(std::string_view s) {
  auto i = s.rfind('/');
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

std::string base(std::string_view s) {
  int i = lastIndexSep(s);
  return std::string(i < 0 ? s : s.substr(i + 1));
}

std::pair<std::string, std::string> split(std::string_view s) {
  int i = lastIndexSep(s);
  if (i < 0) return {"", std::string(s)};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

base::Error errnotexist(std::string_view name) {
  static const auto* notExist =
      new base::Error(base::Error(base::ErrorKind::NotFound, "file does not exist"));
  return pathError("Node", name, *notExist);
}

namespace {

// The non-empty components of name after position i, each with the end of
// the path up to and including it.
struct Component {
  // A view into the name passed to Components, which must outlive the result.
  std::string_view key;
  size_t end;
};
std::vector<Component> Components(std::string_view name, size_t i) {
  std::vector<Component> out;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    // Skips the empty pieces of doubled or trailing slashes: "/w//a" from index 3 yields only "a",
    // with end 5.
    if (j > i) out.push_back({name.substr(i, j - i), j});
    i = j + 1;
  }
  return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// ---- nodes --------------------------------------------------------------

std::unique_ptr<node> newnode(std::string name) {
  auto n = std::make_unique<node>();
  n->Name = std::move(name);
  return n;
}

node& node::addchild(const std::string& name, const std::string& key) {
  // The name is used only for a new node; an existing one keeps its own.
  auto& slot = Child[key];
  if (!slot) slot = newnode(name);
  return *slot;
}

node* node::Add(const std::string& name) {
  int i = indexrel(Name, name);
  if (i == -1) return nullptr;
  node* nd = this;
  for (const auto& c : Components(name, i)) {
    nd = &nd->addchild(std::string(name.substr(0, c.end)), std::string(c.key));
  }
  return nd;
}

// Depth first, without recursion. fn runs before a directory is read, so errSkip leaves its whole
// subtree unread. Nodes added before an error stay in the tree.
base::Error node::AddDir(const walkFunc& fn, const DoNotWatchFn& doNotWatch) {
  std::vector<node*> stack{this};
  while (!stack.empty()) {
    node* nd = stack.back();
    stack.pop_back();
    if (base::Error err = fn(*nd)) {
      if (err.Is(errSkip())) continue;
      return pathError("error while traversing", nd->Name, err);
    }
    DIR* d = opendir(nd->Name.c_str());
    if (d == nullptr) return base::Error::Errno(errno, "open", nd->Name);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int readErr = errno;
    closedir(d);
    if (readErr != 0) return base::Error::Errno(readErr, "readdirent", nd->Name);
    for (const auto& name : names) {
      std::string path = JoinPath(nd->Name, name);
      if (doNotWatch && doNotWatch(path)) continue;
      struct stat st;
      // lstat does not follow links, so a link to a directory is not descended into and cannot
      // cause a loop.
      if (lstat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "lstat", path);
      if (S_ISDIR(st.st_mode)) stack.push_back(&nd->addchild(path, name));
    }
  }
  return {};
}

base::Result<node*> node::Get(const std::string& name) {
  int i = indexrel(Name, name);
  if (i == -1) return errnotexist(name);
  node* nd = this;
  for (const auto& c : Components(name, i)) {
    auto it = nd->Child.find(std::string(c.key));
    if (it == nd->Child.end()) return errnotexist(name);
    nd = it->second.get();
  }
  return nd;
}

base::Error node::Del(const std::string& name) {
  int i = indexrel(Name, name);
  if (i == -1) return errnotexist(name);
  auto comps = Components(name, i);
  // A name that is only Name plus slashes has no components; without this check comps.back() below
  // would be undefined.
  if (comps.empty()) return errnotexist(name);
  std::vector<node*> visited{this};
  for (size_t k = 0; k + 1 < comps.size(); k++) {
    auto it = visited.back()->Child.find(std::string(comps[k].key));
    if (it == visited.back()->Child.end()) return errnotexist(name.substr(0, comps[k].end));
    visited.push_back(it->second.get());
  }
  node* parent = visited.back();
  auto it = parent->Child.find(std::string(comps.back().key));
  if (it == parent->Child.end()) return errnotexist(name);
  parent->Child.erase(it);
  // Prune the ancestors that are left with nothing.
  for (size_t k = visited.size() - 1; k >= 1; k--) {
    // visited[k] sits in its parent under comps[k - 1]. Deleting "/w/a/b/c" from "/w" erases c,
    // then b and a if each is left bare; the starting node is never erased.
    node* nd = visited[k];
    if (nd->Watch.entries() > 1 || !nd->Child.empty()) break;
    visited[k - 1]->Child.erase(std::string(comps[k - 1].key));
  }
  return {};
}

// Children are read after fn returns, so fn may change them, but it must not delete this node or
// one still on the stack.
base::Error node::Walk(const walkFunc& fn, const DoNotWatchFn& doNotWatch) {
  std::vector<node*> stack{this};
  while (!stack.empty()) {
    node* nd = stack.back();
    stack.pop_back();
    if (base::Error err = fn(*nd)) {
      if (err.Is(errSkip())) continue;
      return err;
    }
    for (auto& [key, child] : nd->Child) {
      if (key.empty()) continue;
      if (doNotWatch && doNotWatch(child->Name)) continue;
      stack.push_back(child.get());
    }
  }
  return {};
}

// Calls fn with false on each node from this one down to the parent of name, then with true on the
// last. A missing component is noticed only on reaching it, after fn has run on the nodes above.
// errSkip ends the walk early as a success.
base::Error node::WalkPath(const std::string& name, const walkPathFunc& fn) {
  int i = indexrel(Name, name);
  if (i == -1) return errnotexist(name);
  auto comps = Components(name, i);
  if (comps.empty()) return errnotexist(name);
  node* nd = this;
  for (size_t k = 0; k + 1 < comps.size(); k++) {
    if (base::Error err = fn(*nd, false)) return err.Is(errSkip()) ? base::Error() : err;
    auto it = nd->Child.find(std::string(comps[k].key));
    if (it == nd->Child.end()) return errnotexist(name.substr(0, comps[k].end));
    nd = it->second.get();
  }
  if (base::Error err = fn(*nd, false)) return err.Is(errSkip()) ? base::Error() : err;
  auto it = nd->Child.find(std::string(comps.back().key));
  if (it == nd->Child.end()) return errnotexist(name);
  if (base::Error err = fn(*it->second, true); err && !err.Is(errSkip())) return err;
  return {};
}

// ---- the root -----------------------------------------------------------

base::Error root::AddDir(const std::string& dir, const walkFunc& fn,
                         const DoNotWatchFn& doNotWatch) {
  node* nd = Add(dir);
  if (nd == nullptr) return errnotexist(dir);
  return nd->AddDir(fn, doNotWatch);
}

base::Result<node*> root::Get(const std::string& name) {
  // node::Get refuses a name equal to its own, so the root is matched here.
  if (name == nd.Name) return &nd;
  return nd.Get(name);
}

base::Error root::Walk(const std::string& name, const walkFunc& fn,
                       const DoNotWatchFn& doNotWatch) {
  auto n = Get(name);
  if (!n.ok()) return n.error();
  return (*n)->Walk(fn, doNotWatch);
}

}  // namespace notify
