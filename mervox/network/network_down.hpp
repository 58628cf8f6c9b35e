// mervox/network/network_down: the engine's network-down queue.
//
// One per engine run, capacity 1, made by the engine entry. Transfers offer
// to it without waiting when the network fails (a null record, or the item
// that failed); the running phase then shows "Connecting ...".
#pragma once

#include <memory>

#include "base/chan.hpp"

namespace mervox::fileinfo {
struct File;
}

namespace mervox::network {

using NetworkDownCh = base::Chan<std::shared_ptr<fileinfo::File>>;

}  // namespace mervox::network
