// files/safe_points: where the engine runs of one process may be ended.
//
// Each run marks the span in which it changes the folder or its table (the
// phases of a cycle) with Enter and Leave; between those it waits (idles, or
// waits after a failed cycle), and within them it may only wait (held while
// its drive is unmounted), and may then be ended at any moment. A run that is
// to end the process (its executable was replaced) calls ExitWhenQuiet: from
// then on no run enters a new span, and the process ends as soon as every
// run has left the span it is in. Shared by the runs through their Options.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <set>

#include "base/chan.hpp"
#include "base/context.hpp"

namespace mervox::files {

class SafePoints {
 public:
  // The run `who` begins work that must not be cut. False, with nothing
  // marked, once the process is about to end: the caller then does not
  // begin it.
  bool Enter(const void* who);
  // The run is at a safe point again (also in the middle of its work, while
  // it only waits); once more is harmless.
  void Leave(const void* who);
  // Waits until no run is inside such work, then calls exit (once, whoever
  // asks). False when ctx ended first.
  bool ExitWhenQuiet(const base::Context& ctx, const std::function<void()>& exit);
  bool ExitPending() const;

 private:
  void CloseIfQuietLocked();

  mutable std::mutex mu_;
  std::set<const void*> busy_;
  bool pending_ = false;
  bool exited_ = false;
  bool quietClosed_ = false;
  base::Chan<base::Unit> quiet_{0};  // closed once pending and no run is busy
};

}  // namespace mervox::files
