/*
 * Splits, joins, trims and compares text byte by byte, and makes it printable. Quote and
 * EscapeLine both go through AppendEscaped, which asks UTF8At, and through it ValidUTF8, whether
 * bytes from 0x80 up form a character to keep or must be written as hex.
 */
#include "base/strings.hpp"

#include <fmt/format.h>

#include <cctype>

namespace base {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator matches everywhere without moving start forward, so the loop below would
  // never end. Here each byte, not each character, becomes a piece, and empty text gives none.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    // The rest is added even when empty, so n separators give n + 1 pieces.
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    int n;
    uint32_t cp;
    // The lead byte gives n, the number of continuation bytes, and the top bits of the code point.
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist: "\xc3" alone has i = 0,
    // n = 1 and size 1, and fails.
    if (i + static_cast<size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; k++) {
      const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms and surrogates fit the bit patterns but are still invalid. The bytes c0 af
    // decode to 0x2f, which is below 0x80 and needs one byte, not two.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t UTF8At(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte only suggests a length, and ValidUTF8 then settles it. A stray continuation byte
  // gets 1 and so returns 0.
  const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  return n > 1 && i + n <= s.size() && ValidUTF8(s.substr(i, n)) ? n : 0;
}

void AppendHex(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

// The escapes shared by Quote and EscapeLine: everything that could end or
// break a line, or confuse what reads it, is written as an escape; every
// other character stays as it is. With quoted, '"' and '\\' are escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = UTF8At(s, i);
      // Only this byte is consumed, so a good character right after a broken sequence survives.
      if (n == 0) {
        AppendHex(out, c);  // not UTF-8
        continue;
      }
      std::string_view seq = s.substr(i, n);
      // The loop's own ++i steps over the last byte.
      i += n - 1;
      // C1 controls (NEL among them) and the Unicode line and paragraph
      // separators end a line for some readers.
      if (seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9") {
        out += seq[2] == '\xa8' ? "\\u2028" : "\\u2029";
      } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(seq[1]));
      } else {
        out.append(seq);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          AppendHex(out, c);
        else
          out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace base
