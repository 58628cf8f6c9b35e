// mervox/download/deliver: the hand-over of a reader task's results.
#pragma once

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/select.hpp"

namespace mervox::download {

// Sends v to a receiver that is waiting, else waits for one until ctx ends.
// A waiting receiver always gets the value, even when ctx has already ended
// (a select between the two could pick either).
template <typename T>
bool Deliver(const base::Context& ctx, const base::Chan<T>& ch, const T& v) {
  if (ch.TrySend(v)) return true;
  return base::SendCtx(ctx, ch, v);
}

}  // namespace mervox::download
