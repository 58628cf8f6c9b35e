// base/parse_int: signed 64-bit integers from text, read the way Go's
// strconv.ParseInt(s, base, 64) reads them, with its error texts, since the
// agent's peers and its own output expect those texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace base {

// How a text failed to be an integer.
enum class IntFault { None, Syntax, Range };

struct IntValue {
  int64_t value = 0;
  IntFault fault = IntFault::None;
};

// An optional sign and one or more digits of the base, nothing else (no
// blanks, no underscores). Base 0 chooses the base from a prefix: "0x" 16,
// "0o" or a bare leading "0" 8, "0b" 2, else 10. Any other base is 10.
// Overflow is a range fault as soon as it is seen, as in Go.
IntValue ReadInt(std::string_view s, int base = 10);

// ReadInt with Go's error: `strconv.ParseInt: parsing "s": invalid syntax`
// or `... value out of range` (kind Invalid).
Result<int64_t> ParseInt(std::string_view s, int base = 10);

}  // namespace base
