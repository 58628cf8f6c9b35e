// files/row_handover: the row count of the stored-row check, from its crawl
// task to its progress loop.
//
// Put counts a row and never waits for the loop: the crawl goes on at its
// own pace, and a row costs no copy and no wake-up. Next gives the loop what
// came first: the end of the context (checked before anything else), the
// rows put since it last took some (all of them at once), a network-down
// signal (NetworkDown, from whoever watches those), or the crawl's result
// (Finish, after its last row). Rows are handed to the loop at most once in
// every kRowPace: a loop that took rows is woken again within that time only
// for a signal, the result or the end, so that a fast crawl does not wake it
// (and the status it sets) for every row. Thread-safe; one crawl and one loop
// at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mervox::files {

class RowHandOver {
 public:
  // Real time: a bound on how often the loop wakes, not a wait of the sync.
  static constexpr std::chrono::milliseconds kRowPace{10};

  // ctx: the phase's context; once it ends, Put and Next return at once.
  explicit RowHandOver(const base::Context& ctx);
  ~RowHandOver();
  RowHandOver(const RowHandOver&) = delete;
  RowHandOver& operator=(const RowHandOver&) = delete;

  // Crawl: counts one row. False when the context has ended (the row is not
  // counted).
  bool Put();
  // Crawl: its result, taken by the loop once every row before it was.
  void Finish(base::Error err);
  // A network-down signal for the loop.
  void NetworkDown();

  struct Event {
    enum Kind { kEnded, kRow, kNetworkDown, kResult } kind = kEnded;
    int64_t rows = 0;    // kRow: the rows put since the loop last took some (at least 1)
    base::Error result;  // kResult
  };
  // Loop: waits for the next event.
  Event Next();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable loopCv;
    bool ended = false;
    bool loopWaiting = false;  // the loop waits in Next for a row
    int64_t rows = 0;          // put and not yet taken
    int downs = 0;
    std::optional<base::Error> result;
    std::chrono::steady_clock::time_point lastTake{};
  };
  std::shared_ptr<State> s_;  // shared with the context's end callback
  base::Context ctx_;
  uint64_t onCancel_ = 0;
};

}  // namespace mervox::files
