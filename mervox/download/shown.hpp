// mervox/download/shown: texts from the service, made safe for one log line.
//
// Paths, names and hash texts that came from the service may hold line
// breaks, control characters or invalid UTF-8; Shown escapes them (\n, \t,
// \xNN, and a backslash as \\) so that a printed line stays one line and
// cannot forge another. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mervox::download {

std::string Shown(std::string_view s);

}  // namespace mervox::download
