#include "mervox/files/row_handover.hpp"

namespace mervox::files {

RowHandOver::RowHandOver(const base::Context& ctx) : s_(std::make_shared<State>()), ctx_(ctx) {
  // Runs at once when ctx has ended already.
  onCancel_ = ctx.OnCancel([s = s_] {
    std::lock_guard lk(s->mu);
    s->ended = true;
    s->loopCv.notify_all();
  });
}

RowHandOver::~RowHandOver() { ctx_.Unregister(onCancel_); }

bool RowHandOver::Put() {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  if (s.ended) return false;
  // Only the first row of a batch wakes a loop that waits for rows; those
  // after it are taken with it.
  const bool wake = s.loopWaiting && s.rows == 0;
  ++s.rows;
  lk.unlock();
  if (wake) s.loopCv.notify_one();
  return true;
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
    if (s.ended) return {Event::kEnded, 0, {}};
    if (s.rows > 0) {
      // Rows come at most once a pace; a signal, the result or the end
      // cuts the pause short.
      const auto due = s.lastTake + kRowPace;
      if (!s.result && s.downs == 0 && std::chrono::steady_clock::now() < due) {
        s.loopCv.wait_until(lk, due, [&] { return s.ended || s.downs > 0 || s.result; });
        continue;
      }
      Event e{Event::kRow, s.rows, {}};
      s.rows = 0;
      s.lastTake = std::chrono::steady_clock::now();
      return e;
    }
    if (s.downs > 0) {
      --s.downs;
      return {Event::kNetworkDown, 0, {}};
    }
    if (s.result) {
      // The context ends by waking its waiters first and telling this
      // hand-over after: a crawl woken by the end may have handed over the
      // error it met before the flag above was set. The end still comes first.
      if (ctx_.Err()) return {Event::kEnded, 0, {}};
      return {Event::kResult, 0, *s.result};
    }
    s.loopWaiting = true;
    s.loopCv.wait(lk);
    s.loopWaiting = false;
  }
}

}  // namespace mervox::files
