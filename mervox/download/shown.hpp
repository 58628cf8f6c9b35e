// mervox/download/shown: texts from the service, made safe for one log line.
//
// Paths, names and hash texts that came from the service may hold line
// breaks, control characters or invalid UTF-8. Shown gives them in the
// system's one escaping for a line (base::EscapeLine), also where they go
// into an error text that is printed later. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mervox::download {

std::string Shown(std::string_view s);

}  // namespace mervox::download
