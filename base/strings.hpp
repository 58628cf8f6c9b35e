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
// The one escaping of text that comes from outside (names, addresses, paths,
// service replies, error texts that quote them) for a diagnostic line: the
// text stays on one line. Line breaks, tabs, other control characters
// (C0, DEL, C1), the Unicode line and paragraph separators and bytes that are
// not UTF-8 are written as escapes (\n, \t, \x01, \u0085, \u2028, \xff);
// valid UTF-8 stays as it is.
//
// Quote is the form for a value inside a line, Go's %q: in double quotes, with
// '"' and '\' escaped as well, so that the value's end is unmistakable (a
// name can never be what ends a line). EscapeLine is the form for a whole line
// that may hold such texts unquoted; it leaves '"' and '\' alone.
std::string Quote(std::string_view s);
std::string EscapeLine(std::string_view s);

}  // namespace base
