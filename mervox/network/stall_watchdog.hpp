// mervox/network/stall_watchdog: copies a response body under a watchdog
// that gives up when no byte has arrived for a while.
//
// A Manager serves one Copy. Copy moves the whole body into a writer on a task
// of its own and checks the count of bytes read every half second; after more
// than `countLimit` ticks in a row without progress it returns
// "network transfer cancelled - stalled for N seconds: <tag>" (kind Stall) at
// once. The copy task then still runs: the caller closes the body (which ends
// a blocked read), and the task ends by itself; its late result is dropped.
// The task keeps the body and the writer alive, so the caller may drop both
// after Copy returns. Ticks come from the given Clock (tests use a manual one).
// Thread-safe as described; one Copy per Manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "mervox/network/io.hpp"

namespace mervox::network {

class Manager : public ReadCloser {
 public:
  // timeout: how many consecutive half-second ticks without progress are
  // tolerated (0 or less: no limit). Both users pass 120, about 60 seconds.
  static std::shared_ptr<Manager> New(std::shared_ptr<ReadCloser> r, int64_t totalBytes,
                                      int64_t timeout, base::Clock& clock = base::DefaultClock());

  // Reads from the body and counts what was read.
  base::Result<size_t> Read(std::span<char> p) override;
  // Closes the body.
  base::Error Close() override;

  base::Error Copy(std::shared_ptr<Writer> w, const std::string& tag);

  int64_t CurrentBytes() const { return state_->currentBytes.load(); }
  int64_t TotalBytes() const { return totalBytes_; }

  struct State {
    std::shared_ptr<ReadCloser> body;
    std::atomic<int64_t> currentBytes{0};
  };

 private:
  Manager(std::shared_ptr<ReadCloser> r, int64_t totalBytes, int64_t countLimit,
          base::Clock& clock);
  std::shared_ptr<State> state_;
  int64_t totalBytes_;
  int64_t countLimit_;
  bool debug_ = false;
  base::Clock& clock_;
};

}  // namespace mervox::network
