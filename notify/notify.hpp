// notify: the agent's folder watcher.
//
// Watch registers a subscriber queue for a folder or file (a path ending in
// "..." asks for the whole subtree below it); from then on the queue receives
// one EventInfo per single event bit (Create, Remove, Rename, Write) that
// happens to the item, to a direct entry of it, or, for a recursive watch, to
// anything below it. Delivery never blocks: a full queue loses the event, and
// the order in which events arrive is not guaranteed. Stop removes the queue
// everywhere. Both act on one process-wide watch tree built on first use.
//
// Thread-safety: Watch and Stop may be called from any thread at any time.
// The environment variable NOTIFY_DEBUG (any value) turns on the "[D] " debug
// lines and sends the process's log lines to standard output.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "notify/event.hpp"

namespace notify {

// A requested set whose bits are all zero (or only internal) gives
// errInvalidEventSet; an empty list gives no error and registers nothing.
base::Error Watch(std::string_view path, const EventChan& c, const std::vector<Event>& events);
void Stop(const EventChan& c);

}  // namespace notify
