/*
 * Reads a signed 64-bit integer in one pass: the sign, the base prefix, then the digits, gathered
 * as an unsigned magnitude that is held against the signed limits at the end. ReadInt reports
 * failure as a fault code with value 0; ParseInt calls it and turns the fault into an error text.
 */
#include "base/parse_int.hpp"

#include <limits>

#include "base/strings.hpp"

namespace base {

IntValue ReadInt(std::string_view s, int base) {
  const IntValue syntax{0, IntFault::Syntax};
  const IntValue range{0, IntFault::Range};
  if (s.empty()) return syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base == 0) {
    base = 10;
    if (s.size() >= 2 && s[0] == '0') {
      // Setting bit 0x20 lower-cases an ASCII letter, so "0X" works like "0x".
      const char p = static_cast<char>(s[1] | 0x20);
      if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        // "017" leaves "17" to read in base 8. A lone "0" is too short to get here and stays
        // decimal.
        s.remove_prefix(1);
      }
    }
  } else if (base != 2 && base != 8 && base != 16) {
    base = 10;
  }
  // Catches a sign or prefix with no digits after it, such as "-" or "0x".
  if (s.empty()) return syntax;
  const auto b = static_cast<uint64_t>(base);
  // The smallest n for which n * b no longer fits. For base 10 it is 1844674407370955162; one less
  // still multiplies to 18446744073709551610, and adding a 6 then wraps to 0, which the n1 < n
  // test catches.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / b + 1;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<uint64_t>((c | 0x20) - 'a' + 10);
    } else {
      return syntax;
    }
    if (d >= b) return syntax;
    if (n >= cutoff) return range;
    n *= b;
    const uint64_t n1 = n + d;
    if (n1 < n) return range;
    n = n1;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The magnitude 2^63 is allowed with a minus sign and refused without one.
  if (!neg && n >= kLimit) return range;
  if (neg && n > kLimit) return range;
  // Two's complement, also for -2^63.
  return {neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n), IntFault::None};
}

Result<int64_t> ParseInt(std::string_view s, int base) {
  const IntValue v = ReadInt(s, base);
  if (v.fault == IntFault::None) return v.value;
  return Error(ErrorKind::Invalid,
               "strconv.ParseInt: parsing " + Quote(s) + ": " +
                   (v.fault == IntFault::Range ? "value out of range" : "invalid syntax"));
}

}  // namespace base
