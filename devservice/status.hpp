// devservice/status: the standard reason phrases of HTTP status codes.
//
// Replies always carry the registered phrase for their code, never one taken
// from a request or a control. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace devservice {

// The registered reason phrase of code, or an empty view for an unknown code.
std::string_view ReasonPhrase(int code);

}  // namespace devservice
