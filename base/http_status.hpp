// base/http_status: the registered reason phrases of HTTP status codes.
//
// Both sides of every HTTP exchange in the system take reason phrases from
// this fixed table, never from the wire. Pure function; thread-safe.
#pragma once

#include <string_view>

namespace base {

// The registered reason phrase of code, or an empty view for an unknown code.
std::string_view StatusText(int code);

}  // namespace base
