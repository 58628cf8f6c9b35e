// base/json: helpers over nlohmann::json.
//
// DumpJSON never throws on text that is not valid UTF-8: such bytes are
// replaced by U+FFFD. Callers that must not change a name check ValidUTF8 first.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Json = nlohmann::json;

std::string DumpJSON(const Json& j);
// Parses one JSON document; trailing data other than white space is an error.
Result<Json> ParseJSON(std::string_view text);

}  // namespace base
