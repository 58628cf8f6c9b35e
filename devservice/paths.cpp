/*
 * Decodes URL segments, judges and splits relative paths, and reads integers, all on the text
 * alone and without touching the disk. PercentDecode does not judge its result: %2F becomes a
 * slash and %00 a NUL, so a decoded path still needs CheckRelativePath.
 */
#include "devservice/paths.hpp"

#include <charconv>

#include "base/strings.hpp"

namespace devservice {

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A missing digit counts as -1, so "%4" at the end fails without a read past it. "%41" gives 4
    // * 16 + 1 = 65, an "A".
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Error(base::ErrorKind::Invalid, "invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string CheckRelativePath(std::string_view path) {
  if (path.empty()) return "path is empty";
  if (path.find('\0') != std::string_view::npos) return "path holds a NUL byte";
  if (!base::ValidUTF8(path)) return "path is not valid UTF-8";
  if (path.front() == '/') return "path is absolute";
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches "a//b" and also "a/": there start equals the size, for which substr gives an empty
    // view.
    if (elem.empty()) return "path has an empty element";
    if (elem == "." || elem == "..") return "path has a \".\" or \"..\" element";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so "12x" is caught by p; overflow
  // is caught by ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace devservice
