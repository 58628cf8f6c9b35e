// base/strings: small text helpers the standard library lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool ValidUTF8(std::string_view s);
// Go's %q of a string: quoted, with escapes.
std::string Quote(std::string_view s);

}  // namespace base
