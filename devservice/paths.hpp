// devservice/paths: checks and decoding for paths that come from clients.
//
// Every path a client names (a record's path, a download path, a segment of
// a URL) passes through here before it reaches the database or the disk.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace devservice {

// Percent-decodes one URL path segment. "+" stays "+" (it is no blank in a
// path); a "%" not followed by two hexadecimal digits is an error.
base::Result<std::string> PercentDecode(std::string_view s);

// Empty when path is a clean relative path: not empty, not absolute, no NUL,
// valid UTF-8, no empty, "." or ".." element. Otherwise the reason in a few
// words ("path is absolute").
std::string CheckRelativePath(std::string_view path);

// The last element of a clean relative path and the path of its parent (empty
// at the top).
std::string_view BaseName(std::string_view path);
std::string_view DirName(std::string_view path);

// Parses a decimal signed 64-bit number with nothing else around it.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace devservice
