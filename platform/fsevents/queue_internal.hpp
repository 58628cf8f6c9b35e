// The dispatch queue's parts that the streams use.
#pragma once

#include "platform/fsevents/fsevents.hpp"

namespace fsevents::internal {

// Takes one more reference on the queue (a stream that is scheduled on it).
void QueueRetain(QueueRef queue);

}  // namespace fsevents::internal
