// platform/fsevents: file-system event streams on inotify.
//
// A stream watches one or more folder trees (or single files) and reports one
// record per item (absolute path, item flags, event id) to a callback that
// runs on the stream's serial dispatch queue. Underneath, one inotify
// descriptor and one reader thread serve every stream of the process. The
// reader watches the root and every sub-folder (each watch is added before the
// folder is read), follows folders as they are made, moved and removed, never
// follows symbolic links, and only translates and queues records: it never runs
// a callback itself.
//
// The layer's state follows the kernel's watch descriptors: a folder moved
// within a tree keeps its watch, its subtree and its records under the new
// path; the halves of a move are paired by cookie wherever they are in the
// queue. A folder that comes into a tree (made, moved in, or found by a read
// again) is reported with everything it holds. Folders are read through open
// descriptors, so paths longer than PATH_MAX are watched too.
//
// Lost events are never silent: a kernel queue overflow gives a record with
// kMustScanSubDirs | kKernelDropped on each root and a fresh scan of every
// stream's watches; a folder that cannot be watched because the watch limit
// (fs.inotify.max_user_watches) is reached gives a record with
// kMustScanSubDirs | kUserDropped and one diagnostic line naming the limit;
// a folder that cannot be watched for another reason gives the same record
// and a "cannot watch folder:" line. A stream whose start read its trees
// while their folders changed begins with a kMustScanSubDirs record on its
// root, as those changes cannot all be told.
//
// Thread-safety: every function may be called from any thread. The callbacks
// of the streams on one queue run one after another on that queue's thread.
// When StreamStop returns, no callback of the stream runs any more (unless
// StreamStop was called from that very callback) and none starts later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fsevents {

using EventId = uint64_t;

// Start a stream with the events from now on: no history record.
inline constexpr EventId kEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull;

// Item flags of a record. The values are those of the platform interface the
// watcher was written for, so that its event bits can be passed on unchanged.
inline constexpr uint32_t kNone = 0x0;
inline constexpr uint32_t kMustScanSubDirs = 0x1;  // events were lost below the path
inline constexpr uint32_t kUserDropped = 0x2;      // lost in this process (limit, backlog)
inline constexpr uint32_t kKernelDropped = 0x4;    // lost in the kernel (queue overflow)
inline constexpr uint32_t kEventIdsWrapped = 0x8;
inline constexpr uint32_t kHistoryDone = 0x10;  // the history before the stream's start is over
inline constexpr uint32_t kRootChanged = 0x20;
inline constexpr uint32_t kMount = 0x40;
inline constexpr uint32_t kUnmount = 0x80;
inline constexpr uint32_t kItemCreated = 0x100;
inline constexpr uint32_t kItemRemoved = 0x200;
inline constexpr uint32_t kItemInodeMetaMod = 0x400;
inline constexpr uint32_t kItemRenamed = 0x800;
inline constexpr uint32_t kItemModified = 0x1000;
inline constexpr uint32_t kItemFinderInfoMod = 0x2000;
inline constexpr uint32_t kItemChangeOwner = 0x4000;
inline constexpr uint32_t kItemXattrMod = 0x8000;
inline constexpr uint32_t kItemIsFile = 0x10000;
inline constexpr uint32_t kItemIsDir = 0x20000;
inline constexpr uint32_t kItemIsSymlink = 0x40000;
// Set beside kItemRenamed on this layer: the record of the name an item left
// (kItemMovedOut) or the name it arrived at (kItemMovedIn), so that a reader
// can tell the halves of a rename apart without looking at the disk later.
inline constexpr uint32_t kItemMovedOut = 0x10000000;
inline constexpr uint32_t kItemMovedIn = 0x20000000;

// Creation flags. Records are always reported per item; kCreateFlagFileEvents
// is accepted for the shape's sake. With a latency above zero, records are
// collected for that long before they are delivered together; kCreateFlagNoDefer
// then delivers the first record after a quiet period at once.
inline constexpr uint32_t kCreateFlagNone = 0x0;
inline constexpr uint32_t kCreateFlagNoDefer = 0x2;
inline constexpr uint32_t kCreateFlagFileEvents = 0x10;

struct QueueOpaque;
struct StreamOpaque;
using QueueRef = QueueOpaque*;
using StreamRef = StreamOpaque*;

// A serial dispatch queue: one thread that runs the queued tasks in order.
// The label names the thread (its first 15 bytes).
QueueRef QueueCreate(std::string_view label);
// Runs fn on the queue's thread after every task queued before it.
void QueueAsync(QueueRef queue, std::function<void()> fn);
// Drops the caller's reference; the thread ends after the last task once no
// stream holds the queue either.
void QueueRelease(QueueRef queue);

// The callback of a stream: numEvents records, each as a zero-terminated path,
// its flags and its event id, valid for the duration of the call.
using StreamCallback = void (*)(StreamRef stream, void* info, size_t numEvents,
                                const char* const paths[], const uint32_t flags[],
                                const EventId ids[]);

// Creates a stream (not yet started) for the absolute paths. since is
// kEventIdSinceNow or an id from GetCurrentEventId; any other value than
// kEventIdSinceNow gives one kHistoryDone record first, as there is no history
// to replay. latency is in seconds. Gives nullptr for no callback, no path, a
// relative or empty path, a negative latency or unknown flags.
StreamRef StreamCreate(StreamCallback callback, void* info, std::vector<std::string> paths,
                       EventId since, double latency, uint32_t flags);
// The queue the callbacks run on; nullptr unschedules. The stream keeps a
// reference to the queue.
void StreamSetDispatchQueue(StreamRef stream, QueueRef queue);
// Watches the paths. False when the stream has no queue, was invalidated, or a
// root cannot be watched (missing, not readable, or the watch limit reached).
// A started stream gives true again.
bool StreamStart(StreamRef stream);
// Ends the watching; records not yet delivered are dropped.
void StreamStop(StreamRef stream);
// Stops the stream when needed and detaches it from its queue for good.
void StreamInvalidate(StreamRef stream);
// Frees the stream (invalidating it first when needed).
void StreamRelease(StreamRef stream);

// The id of the latest event of the process.
EventId GetCurrentEventId();

// The number of inotify watches the layer holds (one per watched folder;
// folders shared by several streams count once).
size_t WatchCount();

}  // namespace fsevents
