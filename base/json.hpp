// base/json: helpers over nlohmann::json, and the one reader of JSON that
// comes from outside the process.
//
// DumpJSON never throws on text that is not valid UTF-8: such bytes are
// replaced by U+FFFD. Callers that must not change a name check ValidUTF8 first.
//
// ParseJSON and ParseOrderedJSON read one document within limits, checked
// while it is read, before anything deeper or larger is built: nesting depth
// (64 levels), the number of values, and for ordered objects the members of
// one object (their lookup is linear, so an object of a million keys would cost
// hours of CPU). Within these limits the built document costs at most about 20
// times the size of its text, and no later walk over it (copy, dump, compare)
// can recurse deeper than the depth limit. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxJSONDepth = 64;

struct JSONLimits {
  int maxDepth = kMaxJSONDepth;         // a scalar at the top is depth 0
  size_t maxValues = size_t{1} << 20;   // values of every kind, the top one included
  size_t maxMembers = size_t{1} << 20;  // members of one object
};
// The limits of ordered documents: few members per object (see above).
inline constexpr JSONLimits kOrderedJSONLimits{kMaxJSONDepth, size_t{1} << 20, 256};

std::string DumpJSON(const Json& j);
// Parses one JSON document; trailing data other than white space is an error.
// Errors are of kind Data and begin with "invalid JSON: ".
Result<Json> ParseJSON(std::string_view text, const JSONLimits& limits = {});
// The same, keeping the members of objects in the order written.
Result<OrderedJson> ParseOrderedJSON(std::string_view text,
                                     const JSONLimits& limits = kOrderedJSONLimits);

}  // namespace base
