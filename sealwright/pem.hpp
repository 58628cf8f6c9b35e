// sealwright/pem: finds the agent's public key in a piece of its output.
//
// The agent prints its key once per start as a public-key PEM block whose
// body is the base64 of the raw key on one line. PEMFromString gives the text
// between the begin line (followed by a line feed) and the next "\n" plus end
// line, unchanged; it fails with ErrPEMDoesNotExist() when there is no begin
// line, no line feed right behind one, or the body is empty. Only the first
// block of the text counts; a block split across two pieces is not joined.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace sealwright {

inline constexpr std::string_view kPEMBegin = "-----BEGIN PUBLIC KEY-----";
inline constexpr std::string_view kPEMEnd = "-----END PUBLIC KEY-----";

base::Result<std::string> PEMFromString(std::string_view text);
// PEMFromString with every failure turned into none.
std::optional<std::string> PEMSearchString(std::string_view text);

}  // namespace sealwright
