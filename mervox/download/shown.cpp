/*
 * Escapes service text for one line by delegating to base::EscapeLine.
 */
#include "mervox/download/shown.hpp"

#include "base/strings.hpp"

namespace mervox::download {

std::string Shown(std::string_view s) { return base::EscapeLine(s); }

}  // namespace mervox::download
