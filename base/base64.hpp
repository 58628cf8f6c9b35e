// base/base64: standard base64 (RFC 4648, with padding), strict on reading:
// no white space, no missing padding, no non-zero trailing bits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
