// mervox/network/status_queue: the replace-latest send on a status queue.
//
// A status queue holds at most one text; a writer never waits for the
// reader, and a slow reader sees only the newest text. Many tasks may write
// to one queue. Thread-safe.
#pragma once

#include <string>

#include "base/chan.hpp"

namespace mervox::network {

inline void SetStringCh(const base::Chan<std::string>& ch, std::string v) {
  ch.SendReplace(std::move(v));
}

}  // namespace mervox::network
