#include "notify/fsevents_backend.hpp"

#include "base/strings.hpp"
#include "notify/debug.hpp"

namespace notify {

// ---- registry -----------------------------------------------------------

uintptr_t streamFuncRegistry::add(streamFunc fn) {
  std::lock_guard lk(mu);
  m[++i] = std::move(fn);
  return i;
}

streamFunc streamFuncRegistry::get(uintptr_t id) {
  std::lock_guard lk(mu);
  auto it = m.find(id);
  return it == m.end() ? streamFunc() : it->second;
}

void streamFuncRegistry::del(uintptr_t id) {
  std::lock_guard lk(mu);
  m.erase(id);
}

size_t streamFuncRegistry::size() {
  std::lock_guard lk(mu);
  return m.size();
}

// ---- platform side ------------------------------------------------------

void gostream(::fsevents::StreamRef, void* info, size_t n, const char* const paths[],
              const uint32_t flags[], const uint64_t ids[]) {
  if (n == 0) return;
  streamFunc fn = streamFuncs().get(reinterpret_cast<uintptr_t>(info));
  if (!fn) return;  // a late callback of a stopped stream
  std::vector<FSEvent> ev;
  ev.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (flags[i] & FSEventsEventIdsWrapped) {
      // Streams made from now on start from the new id.
      since().store(::fsevents::GetCurrentEventId());
      continue;
    }
    ev.push_back(FSEvent{paths[i], ids[i], flags[i]});
  }
  fn(ev);
}

base::Error stream::Start() {
  if (ref != nullptr) return {};
  ::fsevents::StreamRef s = ::fsevents::StreamCreate(&gostream, reinterpret_cast<void*>(info),
                                                     {path}, since().load(), latency, flags);
  if (s == nullptr) return errCreate();
  ::fsevents::StreamSetDispatchQueue(s, q());
  if (!::fsevents::StreamStart(s)) {
    ::fsevents::StreamInvalidate(s);
    ::fsevents::StreamRelease(s);
    return errStart();
  }
  ref = s;
  return {};
}

void stream::Stop() {
  if (ref == nullptr) return;
  ::fsevents::StreamStop(ref);
  ::fsevents::StreamInvalidate(ref);
  ::fsevents::StreamRelease(ref);
  ref = nullptr;
  streamFuncs().del(info);
}

// ---- one watched path ---------------------------------------------------

void watch::Dispatch(const std::vector<FSEvent>& ev) {
  const uint32_t evs = events.load();
  const bool rec = isrec.load() == 1;
  // The watched path followed by "/", the prefix of every entry below it.
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (size_t i = 0; i < ev.size(); i++) {
    const FSEvent& e = ev[i];
    if (e.Flags & FSEventsHistoryDone) {
      flushed = true;
      continue;
    }
    // Everything before the marker is history from before the stream's start.
    if (!flushed) continue;
    if (debugOn()) {
      dbgprintf("{} (0x{:x}) ({}, i={}, ID={}, len={})\n", String(e.Flags), e.Flags,
                base::Quote(e.Path), i, e.ID, ev.size());
    }
    if (e.Path == path && !(e.Flags & failure) && (e.Flags & (FSEventsRemoved | FSEventsRenamed))) {
      rootGone = true;  // the stream ends with this record
    }
    std::string name;
    if (e.Path != path) {
      if (e.Path.compare(0, prefix.size(), prefix) != 0) continue;
      name = e.Path.substr(prefix.size());
      if (name.empty()) continue;
      if (!rec && name.find('/') != std::string::npos) continue;
    }
    uint32_t set;
    if ((e.Flags & failure) && !(evs & failure)) {
      // Events were lost here. Dropping the record would leave the
      // subscribers waiting for a change they will never hear of: they get
      // one event of the path instead (the tree hands it to every subscriber
      // at or below it), and look for themselves.
      set = (evs & Write) ? Write : (evs & All) & (~(evs & All) + 1);
    } else {
      set = strip(name, e.Flags) & evs;
    }
    for (uint32_t bit = 1; set != 0; bit <<= 1) {
      if (!(set & bit)) continue;
      set &= ~bit;
      if (debugOn()) dbgprintf("{}: single event: {}", e.ID, String(bit));
      if (!c.Send(std::make_shared<event>(e, bit))) return;  // the tree was closed
    }
  }
}

// The creation and removal table. A rename counts too: the name an item left
// as a removal, the name it arrived at as a creation, or a name made again
// after its item was renamed away would never be reported. Only created names
// are kept: a removal forgets the name and everything below it, so the map
// holds no more than the names that exist (and at most kPrevLimit of them).
uint32_t watch::strip(const std::string& base, uint32_t set) {
  constexpr uint32_t kWriteLike = FSEventsInodeMetaMod | FSEventsModified;
  auto it = prev.find(base);
  const uint32_t state = it == prev.end() ? 0 : it->second;
  uint32_t next = state;
  const bool created = set & FSEventsCreated, removed = set & FSEventsRemoved;
  if (state == FSEventsCreated) {
    if (removed) {
      next = FSEventsRemoved;
      set &= ~(FSEventsCreated | kWriteLike);
    } else {
      set &= ~FSEventsCreated;
    }
  } else if (state == FSEventsRemoved) {
    if (created) {
      next = FSEventsCreated;
      set &= ~FSEventsRemoved;
    } else {
      set &= ~FSEventsRemoved;
    }
  } else if (created && !removed) {
    next = FSEventsCreated;
  } else if (removed && !created) {
    next = FSEventsRemoved;
    set &= ~kWriteLike;
  }
  if (set & ::fsevents::kItemMovedOut) {
    next = FSEventsRemoved;
  } else if (set & ::fsevents::kItemMovedIn) {
    next = FSEventsCreated;
  }
  if (next == FSEventsCreated && state != FSEventsCreated) {
    if (prev.size() >= kPrevLimit) prev.clear();  // only costs a repeated Create
    prev[base] = FSEventsCreated;
  } else if (next == FSEventsRemoved) {
    forget(base);
  }
  if (debugOn()) dbgprintf("split()={}\n", String(set));
  return set;
}

void watch::forget(const std::string& base) {
  if (base.empty()) {
    prev.clear();
    return;
  }
  prev.erase(base);
  // The names below it: from base + "/" up to base + "0", the next character.
  prev.erase(prev.lower_bound(base + "/"), prev.lower_bound(base + "0"));
}

// ---- the backend --------------------------------------------------------

std::shared_ptr<fsevents> newWatcher(EventChan c) { return std::make_shared<fsevents>(c); }

fsevents::~fsevents() { (void)Close(); }

notify::watch* fsevents::Get(const std::string& path) {
  auto it = watches.find(path);
  return it == watches.end() ? nullptr : it->second.get();
}

base::Error fsevents::watch(const std::string& path, Event e, int32_t isrec) {
  if (watches.count(path)) return errAlreadyWatched();
  auto w = std::make_unique<notify::watch>();
  w->c = c;
  w->path = path;
  w->events = e;
  w->isrec = isrec;
  notify::watch* wp = w.get();
  uintptr_t id = streamFuncs().add([wp](const std::vector<FSEvent>& ev) { wp->Dispatch(ev); });
  w->stream = std::make_unique<notify::stream>();
  w->stream->path = path;
  w->stream->info = id;
  if (base::Error err = w->stream->Start()) {
    streamFuncs().del(id);  // nothing may reach a watch that was never recorded
    return err;
  }
  watches.emplace(path, std::move(w));
  return {};
}

base::Error fsevents::unwatch(const std::string& path) {
  auto it = watches.find(path);
  if (it == watches.end()) return errNotWatched();
  it->second->stream->Stop();
  watches.erase(it);
  return {};
}

base::Error fsevents::Rewatch(const std::string& path, Event oldevent, Event newevent) {
  notify::watch* w = Get(path);
  if (w == nullptr) return errNotWatched();
  if (!w->events.compare_exchange_strong(oldevent, newevent)) return errInvalidEventSet();
  w->isrec = 0;
  return {};
}

base::Error fsevents::RecursiveRewatch(const std::string& oldpath, const std::string& newpath,
                                       Event oldevent, Event newevent) {
  if (oldpath == newpath && oldevent == newevent) {
    notify::watch* w = Get(oldpath);
    if (w == nullptr) return errNotWatched();
    w->isrec = 1;
    return {};
  }
  if (oldpath != newpath) {
    if (watches.count(newpath)) return errAlreadyWatched();
    notify::watch* old = Get(oldpath);
    if (old == nullptr) return errNotWatched();
    const uint32_t oldBits = old->events.load();
    const int32_t oldRec = old->isrec.load();
    if (base::Error err = unwatch(oldpath)) return err;
    base::Error err = watch(newpath, newevent, 1);
    if (err) {
      // The folder above cannot be watched: the subscribers below keep the
      // stream they had, or they would never hear of a change again.
      if (base::Error back = watch(oldpath, oldBits, oldRec)) {
        dbgprint("restoring the stream on", base::Quote(oldpath),
                 "failed:", base::Quote(back.Text()));
      }
    }
    return err;
  }
  notify::watch* w = Get(oldpath);
  if (w == nullptr) return errNotWatched();
  if (!w->events.compare_exchange_strong(oldevent, newevent)) {
    return base::Error::New("invalid event state diff");
  }
  w->isrec = 1;
  return {};
}

bool fsevents::Gone(const std::string& path) {
  notify::watch* w = Get(path);
  return w != nullptr && w->rootGone.load();
}

base::Error fsevents::Close() {
  for (auto& [path, w] : watches) {
    w->stream->Stop();
    w->events = 0;
    w->isrec = 0;
  }
  watches.clear();
  return {};
}

}  // namespace notify
