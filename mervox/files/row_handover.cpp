#include "mervox/files/row_handover.hpp"

namespace mervox::files {

RowHandOver::RowHandOver(const base::Context& ctx) : s_(std::make_shared<State>()), ctx_(ctx) {
  // Runs at once when ctx has ended already.
  onCancel_ = ctx.OnCancel([s = s_] {
    std::lock_guard lk(s->mu);
    s->ended = true;
    s->loopCv.notify_all();
    s->crawlCv.notify_all();
  });
}

RowHandOver::~RowHandOver() { ctx_.Unregister(onCancel_); }

bool RowHandOver::Put(const fileinfo::File& row) {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  if (s.ended) return false;
  if (s.loopWaiting) {
    // Received by the waiting loop, which takes it when it wakes up. Woken
    // after the lock is let go, so that it does not wake only to wait for
    // the lock.
    s.received = row;
    s.loopWaiting = false;
    lk.unlock();
    s.loopCv.notify_one();
    return true;
  }
  s.offered = row;
  s.crawlCv.wait(lk, [&] { return !s.offered || s.ended; });
  if (!s.offered) return true;
  s.offered.reset();
  return false;
}

void RowHandOver::Finish(base::Error err) {
  std::lock_guard lk(s_->mu);
  s_->result = std::move(err);
  s_->loopCv.notify_one();
}

void RowHandOver::NetworkDown() {
  std::lock_guard lk(s_->mu);
  ++s_->downs;
  s_->loopCv.notify_one();
}

RowHandOver::Event RowHandOver::Next() {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.ended) return {Event::kEnded, {}, {}};
    if (s.received) {
      Event e{Event::kRow, std::move(s.received), {}};
      s.received.reset();
      return e;
    }
    if (s.offered) {
      Event e{Event::kRow, std::move(s.offered), {}};
      s.offered.reset();
      lk.unlock();
      s.crawlCv.notify_one();
      return e;
    }
    if (s.downs > 0) {
      --s.downs;
      return {Event::kNetworkDown, {}, {}};
    }
    if (s.result) {
      // The context ends by waking its waiters first and telling this
      // hand-over after: a crawl woken by the end may have handed over the
      // error it met before the flag above was set. The end still comes first.
      if (ctx_.Err()) return {Event::kEnded, {}, {}};
      return {Event::kResult, {}, *s.result};
    }
    s.loopWaiting = true;
    s.loopCv.wait(lk);
    s.loopWaiting = false;
  }
}

}  // namespace mervox::files
