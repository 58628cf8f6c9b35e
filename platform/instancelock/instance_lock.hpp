// platform/instancelock: one running copy per configuration folder.
//
// HoldInstanceLock takes an exclusive flock on a lock file in a folder and
// holds it for the rest of the process's life, so that a second process that
// asks for the same file learns that it is taken. The agent holds
// "mervox.agent.lock" in its configuration folder, the app "tarnwick.lock"
// in the same folder: one configuration folder, one app and one agent,
// whatever the rest of the environment says.
//
// The lock goes with the process however it ends (the kernel drops it when
// the last descriptor of the file is closed), so a copy that crashed leaves
// no stale lock behind. The descriptor is close-on-exec: a program the
// holder starts never inherits it. The holder writes its process id into
// the file, so a refused copy can name it. The file is opened without
// blocking and without following a link; anything but a regular file is
// refused.
//
// Thread-safe; a name held once stays held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform::instancelock {

struct InstanceLock {
  bool held = false;   // this process holds the lock (now or from an earlier call)
  int64_t holder = 0;  // when not held: the holder's process id, 0 when unknown
};

// Takes the lock on dir + "/" + fileName (the folder must exist). An error
// when the file cannot be opened or locked at all.
base::Result<InstanceLock> HoldInstanceLock(const std::string& dir, std::string_view fileName);

}  // namespace platform::instancelock
