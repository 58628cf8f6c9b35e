/*
 * Reads a clock in milliseconds, turns such counts into decimal text and back, and hands out
 * counts that strictly increase. Reading back goes from base64 to bytes to digits, and a failure
 * at any step gives no value. The sequence keeps its last count under a lock; callers that come
 * too early sleep on a shared condition until a clock timer wakes them.
 */
#include "sealwright/timestamp.hpp"

#include <charconv>
#include <memory>

#include "base/base64.hpp"
#include "base/strings.hpp"

namespace sealwright {

int64_t KeyExchangeCurrentTimestamp(base::Clock& clock) { return clock.Now().UnixMilli(); }

std::string KeyExchangeCurrentTimestampString(base::Clock& clock) {
  return std::to_string(KeyExchangeCurrentTimestamp(clock));
}

std::string KeyExchangeCurrentTimestampData(base::Clock& clock) {
  return KeyExchangeCurrentTimestampString(clock);
}

std::optional<int64_t> ParseTimestampText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // A second sign stops here: "+-5" gives nothing, although from_chars alone would accept the "-5"
  // left after the plus.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> KeyExchangeTimestamp(std::string_view base64Text) {
  auto bytes = base::Base64Decode(base64Text);
  if (!bytes.ok() || !base::ValidUTF8(*bytes)) return std::nullopt;
  return ParseTimestampText(*bytes);
}

StampSequence::StampSequence(base::Clock& clock) : clock_(clock) {}

int64_t StampSequence::Next() {
  std::unique_lock l(mu_);
  for (;;) {
    base::Time now = clock_.Now();
    int64_t ms = now.UnixMilli();
    if (ms > last_) {
      last_ = ms;
      return ms;
    }
    // Wait on the clock until the millisecond after the last stamp begins.
    base::Duration left = base::Time::FromUnixMilli(last_ + 1).Sub(now);
    // Each waiter has its own flag, because notify_all wakes every waiter on cv_. With last_ at
    // 1000 and the clock at 1000.4 ms, the timer is set for 0.6 ms. The wait releases mu_, which
    // the timer needs to set the flag, and the loop then reads the clock again.
    auto fired = std::make_shared<bool>(false);
    auto h = clock_.AfterFunc(left, [this, fired] {
      std::lock_guard g(mu_);
      *fired = true;
      cv_.notify_all();
    });
    cv_.wait(l, [&] { return *fired; });
  }
}

std::string StampSequence::NextData() { return std::to_string(Next()); }

int64_t StampSequence::Last() const {
  std::lock_guard l(mu_);
  return last_;
}

}  // namespace sealwright
