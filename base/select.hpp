// base/select: wait on several queue operations at once, like Go's select.
//
//   base::Select()
//       .Recv(events, [&](std::optional<Event> e) { ... })   // nullopt: closed
//       .Send(out, value, [&](bool sent) { ... })            // false: closed
//       .Done(ctx, [&] { ... })
//       .Wait();
//
// Wait() blocks until one case can proceed, performs exactly that one, runs its
// callback (outside the queues' lock) and returns the case's index. Among
// several ready cases one is chosen at random. With Default(), Wait() never
// blocks. A Select object is used once, on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"

namespace base {

class Select {
 public:
  template <typename T>
  Select& Recv(const Chan<T>& ch, std::function<void(std::optional<T>)> fn = {}) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, std::move(fn)));
    return *this;
  }
  template <typename T>
  Select& Send(const Chan<T>& ch, T v, std::function<void(bool)> fn = {}) {
    cases_.push_back(std::make_unique<SendCase<T>>(ch, std::move(v), std::move(fn)));
    return *this;
  }
  Select& Done(const Context& ctx, std::function<void()> fn = {}) {
    return Recv<Unit>(ctx.Done(), [fn = std::move(fn)](std::optional<Unit>) {
      if (fn) fn();
    });
  }
  Select& Default(std::function<void()> fn = {}) {
    hasDefault_ = true;
    defaultFn_ = std::move(fn);
    return *this;
  }
  // Returns the index of the chosen case in the order added; Default's index
  // is the number of other cases.
  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool Try(bool& ok) = 0;  // under the lock
    virtual void Enqueue(chan_detail::Waiter* w, int index) = 0;
    virtual void Dequeue(chan_detail::Waiter* w) = 0;
    virtual void Finish(bool ok) = 0;  // outside the lock
  };
  template <typename T>
  struct RecvCase final : Case {
    RecvCase(Chan<T> c, std::function<void(std::optional<T>)> f)
        : ch(std::move(c)), fn(std::move(f)) {}
    bool Try(bool& ok) override { return ch.core()->TryRecv(&slot, ok); }
    void Enqueue(chan_detail::Waiter* w, int i) override { ch.core()->AddRecv({w, i, &slot}); }
    void Dequeue(chan_detail::Waiter* w) override { ch.core()->Remove(w); }
    void Finish(bool) override {
      if (fn) fn(std::move(slot));
    }
    Chan<T> ch;
    std::function<void(std::optional<T>)> fn;
    std::optional<T> slot;
  };
  template <typename T>
  struct SendCase final : Case {
    SendCase(Chan<T> c, T v, std::function<void(bool)> f)
        : ch(std::move(c)), value(std::move(v)), fn(std::move(f)) {}
    bool Try(bool& ok) override { return ch.core()->TrySend(&value, ok); }
    void Enqueue(chan_detail::Waiter* w, int i) override { ch.core()->AddSend({w, i, &value}); }
    void Dequeue(chan_detail::Waiter* w) override { ch.core()->Remove(w); }
    void Finish(bool ok) override {
      if (fn) fn(ok);
    }
    Chan<T> ch;
    T value;
    std::function<void(bool)> fn;
  };

  std::vector<std::unique_ptr<Case>> cases_;
  bool hasDefault_ = false;
  std::function<void()> defaultFn_;
};

// Receives one value, or nullopt when the queue closes or ctx ends first
// (then ctx.Err() is set).
template <typename T>
std::optional<T> RecvCtx(const Context& ctx, const Chan<T>& ch) {
  std::optional<T> out;
  Select().Recv<T>(ch, [&](std::optional<T> v) { out = std::move(v); }).Done(ctx).Wait();
  return out;
}

// Sends one value; false when the queue is closed or ctx ends first.
template <typename T>
bool SendCtx(const Context& ctx, const Chan<T>& ch, T v) {
  bool sent = false;
  Select().Send<T>(ch, std::move(v), [&](bool ok) { sent = ok; }).Done(ctx).Wait();
  return sent;
}

}  // namespace base
