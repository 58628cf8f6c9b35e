/*
 * Copies a body to a writer on a separate task while the calling thread watches a shared byte
 * counter on a half-second ticker. Both Manager::Read and the copy task go through CountedRead, so
 * the counter in State is the one measure of progress. Copy returns on whichever comes first: the
 * task's result from the channel or too many idle ticks in a row.
 */
#include "mervox/network/stall_watchdog.hpp"

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"

namespace mervox::network {

namespace {

// Reads through the shared state so that the copy task does not need the
// Manager itself, which the caller may drop once Copy returned.
base::Result<size_t> CountedRead(Manager::State& s, std::span<char> p) {
  auto n = s.body->Read(p);
  // Counted on reading, before the write, so a writer that blocks also stops the counter, and its
  // ticks count as a stall.
  if (n) s.currentBytes.fetch_add(static_cast<int64_t>(*n));
  return n;
}

}  // namespace

std::shared_ptr<Manager> Manager::New(std::shared_ptr<ReadCloser> r, int64_t totalBytes,
                                      int64_t timeout, base::Clock& clock) {
  return std::shared_ptr<Manager>(new Manager(std::move(r), totalBytes, timeout, clock));
}

Manager::Manager(std::shared_ptr<ReadCloser> r, int64_t totalBytes, int64_t countLimit,
                 base::Clock& clock)
    : state_(std::make_shared<State>()),
      totalBytes_(totalBytes),
      countLimit_(countLimit),
      clock_(clock) {
  state_->body = std::move(r);
}

base::Result<size_t> Manager::Read(std::span<char> p) { return CountedRead(*state_, p); }

base::Error Manager::Close() { return state_->body->Close(); }

base::Error Manager::Copy(std::shared_ptr<Writer> w, const std::string& tag) {
  // Capacity 1: the task hands over its result without waiting, so it ends
  // even when nobody takes the result any more.
  base::Chan<base::Error> result(1);
  base::Go("stallcopy", [state = state_, w, result] {
    std::vector<char> buf(32 * 1024);
    base::Error err;
    while (true) {
      auto n = CountedRead(*state, buf);
      if (!n) {
        err = n.error();
        break;
      }
      // Zero bytes without an error is the end of the body; err is still empty and reports
      // success.
      if (*n == 0) break;
      if (base::Error we = w->Write(std::span<const char>(buf.data(), *n)); !we.ok()) {
        err = we;
        break;
      }
    }
    result.TrySend(err);
    result.Close();
  });

  base::Ticker ticker(base::milliseconds(500), clock_);
  int64_t lastSeen = 0;
  int64_t stallCount = 0;
  while (true) {
    std::optional<base::Error> got;
    bool done = false;
    bool tick = false;
    base::Select()
        .Recv<base::Error>(result,
                           [&](std::optional<base::Error> e) {
                             done = true;
                             got = std::move(e);
                           })
        .Recv<base::Time>(ticker.C(), [&](std::optional<base::Time>) { tick = true; })
        .Wait();
    if (done) return got ? *got : base::Error();
    if (!tick) continue;
    int64_t now = state_->currentBytes.load();
    if (debug_) base::Println("network transfer progress:", now, totalBytes_, tag);
    if (now != lastSeen) {
      lastSeen = now;
      stallCount = 0;
      continue;
    }
    ++stallCount;
    base::Println("network transfer stalled - count:", stallCount, tag);
    // With a limit of 4, four idle ticks pass and the fifth cancels; the message then says 4 / 2 =
    // 2 seconds, as two ticks make a second. A limit of 0 or less skips this test, and the loop
    // goes on until the task delivers a result.
    if (countLimit_ > 0 && stallCount > countLimit_)
      return base::Error(base::ErrorKind::Stall,
                         fmt::format("network transfer cancelled - stalled for {} seconds: {}",
                                     countLimit_ / 2, tag));
  }
}

}  // namespace mervox::network
