// platform/fsevents/syscalls: the system calls of the event-stream layer, with
// a seam for tests.
//
// The layer reaches inotify only through these three calls, so that a test can
// make the kernel's answers fail the way a busy or limited machine does (a
// queue overflow, the watch limit) without changing the machine's settings.
// Production code never sets them. Thread-safe: the hooks may be set and reset
// at any time; a call in progress keeps the hooks it started with.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace fsevents {

struct Syscalls {
  std::function<int(int fd, const char* path, uint32_t mask)> addWatch;
  std::function<int(int fd, int wd)> rmWatch;
  std::function<ssize_t(int fd, void* buf, size_t len)> read;
};

// The real system calls.
const Syscalls& RealSyscalls();

// Replaces the system calls (nullptr restores the real ones). Empty members
// fall back to the real call.
void SetSyscallsForTest(std::shared_ptr<const Syscalls> hooks);

// The number of records a stream may have queued but not yet delivered before
// further records are dropped (and one kUserDropped record is queued). Zero
// restores the default.
void SetBacklogLimitForTest(size_t limit);

}  // namespace fsevents
