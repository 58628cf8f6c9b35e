// sealwright/timestamp: the millisecond stamps that are the envelopes'
// additional data.
//
// A stamp is the count of milliseconds since 1970-01-01 UTC with the fraction
// dropped (the agent drops it too, so a stamp is never ahead of the agent's
// clock), written as decimal text. StampSequence hands out stamps that are
// strictly greater than every one it gave before, waiting out the
// millisecond when two requests fall into one: the agent refuses a stamp that
// is not newer than the last one it accepted.
//
// The free functions are pure apart from reading the clock; StampSequence is
// thread-safe (one lock; a caller waits at most about one millisecond).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace sealwright {

int64_t KeyExchangeCurrentTimestamp(base::Clock& clock = base::DefaultClock());
std::string KeyExchangeCurrentTimestampString(base::Clock& clock = base::DefaultClock());
std::string KeyExchangeCurrentTimestampData(base::Clock& clock = base::DefaultClock());

// Reads the base64 text of a stamp (an envelope's "AdditionalData"): strict
// base64, UTF-8, then an optional sign and decimal digits only, within the
// signed 64-bit range; anything else gives none.
std::optional<int64_t> KeyExchangeTimestamp(std::string_view base64Text);
// The same on the decimal text itself.
std::optional<int64_t> ParseTimestampText(std::string_view text);

class StampSequence {
 public:
  explicit StampSequence(base::Clock& clock = base::DefaultClock());
  // The current millisecond, or, when that is not greater than the last stamp
  // given, the first millisecond after it (waited for on the clock).
  int64_t Next();
  // Next() as the UTF-8 bytes of its decimal text.
  std::string NextData();
  int64_t Last() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t last_ = INT64_MIN;
};

}  // namespace sealwright
