// base/path: slash-separated path helpers with the usual semantics (those of
// Go's path package), shared by every package that handles paths. Pure
// functions but AbsPath, which reads the working folder; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Clean: the shortest equivalent path ("a//b/../c" is "a/c"; "" is ".").
std::string CleanPath(std::string_view p);
// Join: the cleaned join of the non-empty elements ("" when all are empty).
std::string JoinPath(std::string_view a, std::string_view b);
// The last element ("/" for the root, "." for the empty path).
std::string BaseName(std::string_view p);
// All but the last element, cleaned.
std::string DirName(std::string_view p);
// The cleaned absolute form, joined to the working folder when relative.
Result<std::string> AbsPath(std::string_view p);

}  // namespace base
