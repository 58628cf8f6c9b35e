// base/context: cancellation trees with deadlines.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends; Done() is then closed and Err() gives "context canceled" or
// "context deadline exceeded". OnCancel() registers a short callback to
// interrupt blocking I/O (wake a curl handle, shut a socket down). Each
// context carries the Clock that its deadline and every wait under it use;
// children inherit it. A Context is a handle; copies share state. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace base {

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never ends, uses DefaultClock() as it is when called.
  static Context Background();

  // Closed when the context ends.
  Chan<Unit> Done() const;
  // Empty until the context ends, then Canceled() or DeadlineExceeded().
  Error Err() const;
  std::optional<Time> Deadline() const;
  Clock& clock() const;

  // Calls fn once when the context ends; at once (on this thread) if it already
  // has. Returns an id for Unregister. fn must be short and must not block.
  // The context's end runs its callbacks outside its lock, on the thread that
  // ended it, so fn may run at the same time as Unregister or after it
  // returns: fn must hold what it touches (a shared or weak pointer), never a
  // pointer to an object that may be gone by then.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Removes a callback that has not started. It does not wait for one that is
  // running right now, nor stop it.
  void Unregister(uint64_t id) const;
  // Callbacks registered and not yet run (children count too).
  size_t CallbackCount() const;

  struct State;
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Time);
  friend Context WithClock(const Context&, Clock&);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// A child that ends with its parent and whose waits use `clock`.
Context WithClock(const Context& parent, Clock& clock);

// RAII for a CancelFunc: cancels when it goes out of scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace base
