// notify/event: the watcher's event bits, event records and error values.
//
// Event is a bit set whose item bits are the platform flags themselves (no
// translation table): Create, Remove, Rename and Write equal the created,
// removed, renamed and modified flags of platform/fsevents. A subscriber
// receives one EventInfo per single bit. Everything here is an immutable
// value or a fixed error, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"

namespace notify {

using Event = uint32_t;

inline constexpr Event Create = 0x100;
inline constexpr Event Remove = 0x200;
inline constexpr Event Rename = 0x800;
inline constexpr Event Write = 0x1000;
inline constexpr Event All = Create | Remove | Write | Rename;
// Internal bits: a subscription of a whole subtree, and one that only follows
// the tree's own bookkeeping. Masked out of every total and difference.
inline constexpr Event recursive = 0x200000;
inline constexpr Event omit = 0x400000;
inline constexpr Event internal = recursive | omit;
inline constexpr Event all = 0xFFFFFFFF;

inline constexpr Event FSEventsMustScanSubDirs = 0x1;
inline constexpr Event FSEventsUserDropped = 0x2;
inline constexpr Event FSEventsKernelDropped = 0x4;
inline constexpr Event FSEventsEventIdsWrapped = 0x8;
inline constexpr Event FSEventsHistoryDone = 0x10;
inline constexpr Event FSEventsRootChanged = 0x20;
inline constexpr Event FSEventsMount = 0x40;
inline constexpr Event FSEventsUnmount = 0x80;
inline constexpr Event FSEventsCreated = Create;
inline constexpr Event FSEventsRemoved = Remove;
inline constexpr Event FSEventsInodeMetaMod = 0x400;
inline constexpr Event FSEventsRenamed = Rename;
inline constexpr Event FSEventsModified = Write;
inline constexpr Event FSEventsFinderInfoMod = 0x2000;
inline constexpr Event FSEventsChangeOwner = 0x4000;
inline constexpr Event FSEventsXattrMod = 0x8000;
inline constexpr Event FSEventsIsFile = 0x10000;
inline constexpr Event FSEventsIsDir = 0x20000;
inline constexpr Event FSEventsIsSymlink = 0x40000;

// The platform flags that report lost or incomplete events.
inline constexpr Event failure =
    FSEventsMustScanSubDirs | FSEventsUserDropped | FSEventsKernelDropped;

// The name tables: the six named bits of Event, and the fifteen platform
// flags with a text of their own.
const std::vector<std::pair<Event, std::string>>& estr();
const std::vector<std::pair<Event, std::string>>& osestr();

// The names of every bit pattern of the tables contained in e, joined by "|".
std::string String(Event e);

// One raw platform record.
struct FSEvent {
  std::string Path;
  uint64_t ID = 0;
  uint32_t Flags = 0;
};

// What every subscriber receives.
class EventInfo {
 public:
  virtual ~EventInfo() = default;
  // Always exactly one bit.
  virtual notify::Event Event() const = 0;
  virtual const std::string& Path() const = 0;
  // The platform's record with its full flag set and event id.
  virtual const FSEvent& Sys() const = 0;
};

using EventInfoPtr = std::shared_ptr<const EventInfo>;
// A subscriber queue: owned by the subscriber, only ever sent on by the
// watcher, and identified by its own identity.
using EventChan = base::Chan<EventInfoPtr>;

// Through this the non-recursive tree asks whether an item is a folder.
class isDirer {
 public:
  virtual ~isDirer() = default;
  virtual base::Result<bool> isDir() const = 0;
};

// The one implementation of EventInfo.
class event final : public EventInfo, public isDirer {
 public:
  event(FSEvent fse, notify::Event bit) : fse(std::move(fse)), event_(bit) {}
  notify::Event Event() const override { return event_; }
  const std::string& Path() const override { return fse.Path; }
  const FSEvent& Sys() const override { return fse; }
  base::Result<bool> isDir() const override { return (fse.Flags & FSEventsIsDir) != 0; }
  // `notify.Write: "/path"`.
  std::string String() const;

 private:
  FSEvent fse;
  notify::Event event_;
};

// The package's errors: fixed values, compare with Error::Is.
const base::Error& errSkip();             // "notify: skip"
const base::Error& errDepth();            // "exceeded allowed iteration count (circular symlink?)"
const base::Error& errAlreadyWatched();   // "path is already watched"
const base::Error& errNotWatched();       // "path is not being watched"
const base::Error& errInvalidEventSet();  // "invalid event set provided"
const base::Error& errCreate();           // "FSEventStreamCreate: NULL"
const base::Error& errStart();            // "FSEventStreamStart: false"

// A path error of Go's form: "op path: cause".
base::Error pathError(std::string_view op, std::string_view path, const base::Error& cause);

// An internal error that the package defines as fatal: message to standard
// error, then abort.
[[noreturn]] void panicf(const std::string& message);

}  // namespace notify
