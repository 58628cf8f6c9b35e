// base/chan: typed queues between threads, with Go's semantics.
//
// Chan<T>(0) is a rendezvous: a send completes only when a receiver takes the
// value. Chan<T>(n) buffers n values. Close() wakes every waiter; receivers
// drain what is buffered and then get nullopt; a send on a closed queue fails
// (returns false) instead of crashing. SendReplace() is the replace-latest
// send: on a full buffer it drops the oldest value, on a closed queue it does
// nothing. RelayTo() forwards a queue into another one on the sender's own
// thread (see there). A Chan is a handle: copies share one queue. Thread-safe.
//
// All queues share one internal lock, which keeps Select (select.hpp) simple
// and correct; the critical sections are a few pointer moves long.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace chan_detail {

std::mutex& Mu();

// One blocked receive, send or select.
struct Waiter {
  std::condition_variable cv;
  bool done = false;
  int fired = -1;   // the case that completed
  bool ok = false;  // receive: a value came; send: the value was taken
};

struct Entry {
  Waiter* w;
  int index;
  void* slot;  // sender: T* to move from; receiver: std::optional<T>* to fill
};

inline void Fire(const Entry& e, bool ok) {
  e.w->done = true;
  e.w->fired = e.index;
  e.w->ok = ok;
  e.w->cv.notify_all();
}

// Type-erased view of a queue for Select; every call holds Mu().
class Core {
 public:
  virtual ~Core() = default;
  // Ready when a value was taken (ok) or the queue is closed and empty (!ok).
  virtual bool TryRecv(void* dest, bool& ok) = 0;
  // Ready when the value was placed (ok) or the queue is closed (!ok).
  virtual bool TrySend(void* src, bool& ok) = 0;
  virtual void AddRecv(Entry e) = 0;
  virtual void AddSend(Entry e) = 0;
  virtual void Remove(Waiter* w) = 0;
};

template <typename T>
class State final : public Core {
 public:
  explicit State(size_t cap) : cap_(cap) {}

  bool TryRecv(void* dest, bool& ok) override {
    auto* out = static_cast<std::optional<T>*>(dest);
    if (!buf_.empty()) {
      out->emplace(std::move(buf_.front()));
      buf_.pop_front();
      // A blocked sender may now move into the buffer.
      if (auto e = PopLive(sendq_)) {
        buf_.push_back(std::move(*static_cast<T*>(e->slot)));
        Fire(*e, true);
      }
      ok = true;
      return true;
    }
    if (auto e = PopLive(sendq_)) {
      out->emplace(std::move(*static_cast<T*>(e->slot)));
      Fire(*e, true);
      ok = true;
      return true;
    }
    if (closed_) {
      out->reset();
      ok = false;
      return true;
    }
    return false;
  }

  bool TrySend(void* src, bool& ok) override {
    auto* in = static_cast<T*>(src);
    if (closed_) {
      ok = false;
      return true;
    }
    if (relay_) {
      relay_->ReplaceLocked(std::move(*in));
      ok = true;
      return true;
    }
    if (auto e = PopLive(recvq_)) {
      static_cast<std::optional<T>*>(e->slot)->emplace(std::move(*in));
      Fire(*e, true);
      ok = true;
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(*in));
      ok = true;
      return true;
    }
    return false;
  }

  void AddRecv(Entry e) override { recvq_.push_back(e); }
  void AddSend(Entry e) override { sendq_.push_back(e); }
  void Remove(Waiter* w) override {
    std::erase_if(recvq_, [w](const Entry& e) { return e.w == w; });
    std::erase_if(sendq_, [w](const Entry& e) { return e.w == w; });
  }

  // Under Mu().
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    relay_.reset();
    for (auto& e : recvq_)
      if (!e.w->done) {
        static_cast<std::optional<T>*>(e.slot)->reset();
        Fire(e, false);
      }
    for (auto& e : sendq_)
      if (!e.w->done) Fire(e, false);
    recvq_.clear();
    sendq_.clear();
  }

  void ReplaceLocked(T v) {
    if (closed_) return;
    if (relay_) {
      relay_->ReplaceLocked(std::move(v));
      return;
    }
    if (auto e = PopLive(recvq_)) {
      static_cast<std::optional<T>*>(e->slot)->emplace(std::move(v));
      Fire(*e, true);
      return;
    }
    if (cap_ == 0) return;  // nobody waiting, nowhere to keep it
    while (buf_.size() >= cap_) buf_.pop_front();
    buf_.push_back(std::move(v));
  }

  // Under Mu(). See Chan::RelayTo.
  bool RelayLocked(std::shared_ptr<State> to) {
    for (const State* hop = to.get(); hop; hop = hop->relay_.get())
      if (hop == this) return false;
    // What waits here already goes first, in the order it came; a closed
    // queue's readers would still have drained it.
    while (!buf_.empty()) {
      to->ReplaceLocked(std::move(buf_.front()));
      buf_.pop_front();
    }
    if (closed_) return false;
    while (auto e = PopLive(sendq_)) {
      to->ReplaceLocked(std::move(*static_cast<T*>(e->slot)));
      Fire(*e, true);
    }
    relay_ = std::move(to);
    return true;
  }

  size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
  std::shared_ptr<State> relay_;  // set by RelayTo, cleared by StopRelay and Close

 private:
  static std::optional<Entry> PopLive(std::deque<Entry>& q) {
    while (!q.empty()) {
      Entry e = q.front();
      q.pop_front();
      if (!e.w->done) return e;
    }
    return std::nullopt;
  }
  std::deque<Entry> recvq_, sendq_;
};

}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<chan_detail::State<T>>(capacity)) {}

  // Blocks until the value is taken or buffered; false when the queue is closed.
  bool Send(T v) const {
    std::unique_lock lk(chan_detail::Mu());
    bool ok = false;
    if (s_->TrySend(&v, ok)) return ok;
    chan_detail::Waiter w;
    s_->AddSend({&w, 0, &v});
    w.cv.wait(lk, [&] { return w.done; });
    return w.ok;
  }
  // Never blocks; false when the value could not be placed.
  bool TrySend(T v) const {
    std::lock_guard lk(chan_detail::Mu());
    bool ok = false;
    return s_->TrySend(&v, ok) && ok;
  }
  // Replace-latest: places the value, dropping the oldest buffered one if full.
  void SendReplace(T v) const {
    std::lock_guard lk(chan_detail::Mu());
    s_->ReplaceLocked(std::move(v));
  }
  // Blocks until a value comes; nullopt once the queue is closed and drained.
  std::optional<T> Recv() const {
    std::unique_lock lk(chan_detail::Mu());
    std::optional<T> out;
    bool ok = false;
    if (s_->TryRecv(&out, ok)) return out;
    chan_detail::Waiter w;
    s_->AddRecv({&w, 0, &out});
    w.cv.wait(lk, [&] { return w.done; });
    return out;
  }
  std::optional<T> TryRecv() const {
    std::lock_guard lk(chan_detail::Mu());
    std::optional<T> out;
    bool ok = false;
    s_->TryRecv(&out, ok);
    return out;
  }
  // Relay: from now on every value sent into this queue, by any kind of
  // send, goes at once into `to` with replace-latest (SendReplace) instead,
  // on the sender's thread and under the queues' one lock, so the sender
  // wakes at most `to`'s reader and no forwarding thread sits in between.
  // Values already waiting here move over first, in order, even when this
  // queue is closed (its readers would still have had them). A relay stands
  // until StopRelay or Close of this queue (closing `to` only makes the
  // relayed values be dropped, as SendReplace on a closed queue does); while
  // it stands, receivers of this queue get no values. False when no relay
  // was set: this queue is closed, or `to` relays back into it (then
  // nothing moved).
  bool RelayTo(const Chan& to) const {
    std::lock_guard lk(chan_detail::Mu());
    return s_->RelayLocked(to.s_);
  }
  // Ends the relay: values sent from now on stay in this queue again.
  void StopRelay() const {
    std::lock_guard lk(chan_detail::Mu());
    s_->relay_.reset();
  }
  // Drops every buffered value (the queue stays open).
  void Drain() const {
    std::lock_guard lk(chan_detail::Mu());
    s_->buf_.clear();
  }
  void Close() const {
    std::lock_guard lk(chan_detail::Mu());
    s_->CloseLocked();
  }
  bool Closed() const {
    std::lock_guard lk(chan_detail::Mu());
    return s_->closed_;
  }
  size_t Len() const {
    std::lock_guard lk(chan_detail::Mu());
    return s_->buf_.size();
  }
  size_t Cap() const { return s_->cap_; }

  bool operator==(const Chan& o) const { return s_ == o.s_; }
  chan_detail::Core* core() const { return s_.get(); }
  std::shared_ptr<chan_detail::Core> shared() const { return s_; }

 private:
  std::shared_ptr<chan_detail::State<T>> s_;
};

}  // namespace base
