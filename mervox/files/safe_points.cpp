/*
 * Holds an exit back until nobody is busy: a pending exit makes Enter refuse newcomers, and the
 * Leave that empties busy_ closes quiet_, which releases the waiters.
 */
#include "mervox/files/safe_points.hpp"

#include "base/select.hpp"

namespace mervox::files {

bool SafePoints::Enter(const void* who) {
  std::lock_guard lk(mu_);
  if (pending_) return false;
  busy_.insert(who);
  return true;
}

void SafePoints::Leave(const void* who) {
  std::lock_guard lk(mu_);
  busy_.erase(who);
  CloseIfQuietLocked();
}

bool SafePoints::ExitPending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void SafePoints::CloseIfQuietLocked() {
  if (pending_ && busy_.empty() && !quietClosed_) {
    quietClosed_ = true;
    quiet_.Close();
  }
}

bool SafePoints::ExitWhenQuiet(const base::Context& ctx, const std::function<void()>& exit) {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
    // With nobody busy, no Leave need follow to close quiet_.
    CloseIfQuietLocked();
  }
  bool quiet = false;
  base::Select().Recv<base::Unit>(quiet_, [&](auto) { quiet = true; }).Done(ctx).Wait();
  // pending_ stays set here, so Enter keeps refusing.
  if (!quiet) return false;
  {
    std::lock_guard lk(mu_);
    // A later caller returns true, perhaps while exit still runs.
    if (exited_) return true;
    exited_ = true;
  }
  exit();
  return true;
}

}  // namespace mervox::files
