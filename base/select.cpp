/*
 * Wait tries the cases in random order under the lock from chan_detail::Mu(), and when none is
 * ready it puts one Waiter on the queues of all cases until an operation completes. Callbacks run
 * after the unlock, so they can use queues themselves.
 */
#include "base/select.hpp"

#include <algorithm>
#include <numeric>
#include <random>

namespace base {

int Select::Wait() {
  const int n = static_cast<int>(cases_.size());
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);

  std::unique_lock lk(chan_detail::Mu());
  for (int i : order) {
    bool ok = false;
    if (cases_[static_cast<size_t>(i)]->Try(ok)) {
      lk.unlock();
      cases_[static_cast<size_t>(i)]->Finish(ok);
      return i;
    }
  }
  if (hasDefault_) {
    lk.unlock();
    if (defaultFn_) defaultFn_();
    return n;
  }
  if (n == 0) {
    // Like an empty select: blocks for ever.
    chan_detail::Waiter w;
    w.cv.wait(lk, [] { return false; });
  }
  chan_detail::Waiter w;
  for (int i = 0; i < n; i++) cases_[static_cast<size_t>(i)]->Enqueue(&w, i);
  w.cv.wait(lk, [&] { return w.done; });
  // The waiter lives in this stack frame, so it must leave every queue before the function
  // returns.
  for (int i = 0; i < n; i++) cases_[static_cast<size_t>(i)]->Dequeue(&w);
  const int fired = w.fired;
  const bool ok = w.ok;
  lk.unlock();
  cases_[static_cast<size_t>(fired)]->Finish(ok);
  return fired;
}

}  // namespace base
