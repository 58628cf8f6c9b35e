// The package start: one process-wide object, built on first use and never
// destroyed (its tasks run for the life of the process).

#include "notify/notify.hpp"

#include <cstdlib>

#include "notify/debug.hpp"
#include "notify/fsevents_backend.hpp"
#include "notify/tree_nonrecursive.hpp"
#include "notify/tree_recursive.hpp"

namespace notify {
namespace {

#ifdef NOTIFY_DEBUG_TAG
// A build with the tag has debug lines on whatever the environment says.
constexpr bool debugTag = true;
#else
constexpr bool debugTag = false;
#endif

// Holds the state behind the accessors below. The constructor runs while pkg() is still
// initializing its static, so nothing called from it may go through pkg() or those accessors:
// re-entering that initialization is undefined.
struct package {
  package() {
    estr = {{Create, "notify.Create"}, {Remove, "notify.Remove"}, {Write, "notify.Write"},
            {Rename, "notify.Rename"}, {recursive, "recursive"},  {omit, "omit"}};
    osestr = {
        {FSEventsMustScanSubDirs, "notify.FSEventsMustScanSubDirs"},
        {FSEventsUserDropped, "notify.FSEventsUserDropped"},
        {FSEventsKernelDropped, "notify.FSEventsKernelDropped"},
        {FSEventsEventIdsWrapped, "notify.FSEventsEventIdsWrapped"},
        {FSEventsHistoryDone, "notify.FSEventsHistoryDone"},
        {FSEventsRootChanged, "notify.FSEventsRootChanged"},
        {FSEventsMount, "notify.FSEventsMount"},
        {FSEventsUnmount, "notify.FSEventsUnmount"},
        {FSEventsInodeMetaMod, "notify.FSEventsInodeMetaMod"},
        {FSEventsFinderInfoMod, "notify.FSEventsFinderInfoMod"},
        {FSEventsChangeOwner, "notify.FSEventsChangeOwner"},
        {FSEventsXattrMod, "notify.FSEventsXattrMod"},
        {FSEventsIsFile, "notify.FSEventsIsFile"},
        {FSEventsIsDir, "notify.FSEventsIsDir"},
        {FSEventsIsSymlink, "notify.FSEventsIsSymlink"},
    };
    defaultTree = newTree();
    since.store(::fsevents::GetCurrentEventId());
    q = ::fsevents::QueueCreate("net.tidewell.notify");
    // Presence alone counts, so an empty NOTIFY_DEBUG= turns debugging on too.
    debug = debugTag || std::getenv("NOTIFY_DEBUG") != nullptr;
    if (debug) {
      // Changes the process's shared log, so lines from outside the watcher move to standard
      // output as well.
      base::Log().SetOutput(&base::Stdout());
      base::Log().SetFlags(base::Logger::kDate | base::Logger::kTime | base::Logger::kMicroseconds);
    }
  }

  std::vector<std::pair<Event, std::string>> estr;
  std::vector<std::pair<Event, std::string>> osestr;
  std::unique_ptr<tree> defaultTree;
  std::atomic<uint64_t> since{0};
  ::fsevents::QueueRef q = nullptr;
  streamFuncRegistry streamFuncs;
  bool debug = false;
};

package& pkg() {
  // The language makes this initialization thread-safe: threads racing on the first call wait for
  // one construction and get the same object.
  static auto* p = new package;
  return *p;
}

}  // namespace

const std::vector<std::pair<Event, std::string>>& estr() { return pkg().estr; }
const std::vector<std::pair<Event, std::string>>& osestr() { return pkg().osestr; }
bool debugOn() { return pkg().debug; }
std::atomic<uint64_t>& since() { return pkg().since; }
::fsevents::QueueRef q() { return pkg().q; }
streamFuncRegistry& streamFuncs() { return pkg().streamFuncs; }

// Picks the tree by what the watcher can do. The watcher sends its events into c and the tree gets
// the same queue, which connects the two. The cast must come before w is moved away.
std::unique_ptr<tree> newTree() {
  EventChan c(buffer);
  std::shared_ptr<watcher> w = newWatcher(c);
  if (dynamic_cast<recursiveWatcher*>(w.get()) != nullptr) {
    return newRecursiveTree(std::move(w), std::move(c));
  }
  // This tree takes a second queue of its own, separate from c and with the same capacity.
  return newNonrecursiveTree(std::move(w), std::move(c), EventChan(buffer));
}

base::Error Watch(std::string_view path, const EventChan& c, const std::vector<Event>& events) {
  return pkg().defaultTree->Watch(path, c, nullptr, events);
}

// Goes through pkg() like Watch, so a Stop before any Watch still builds the whole package first.
void Stop(const EventChan& c) { pkg().defaultTree->Stop(c); }

}  // namespace notify
