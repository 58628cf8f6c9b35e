#include "mervox/rowscrawler/spool_line.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "base/strings.hpp"

namespace mervox::rowscrawler {

namespace {

using fileinfo::File;

// Every field with its key, in the order of the JSON form.
template <typename F, typename Fn>
bool EachField(F& f, Fn&& fn) {
  return fn("ID", f.ID) && fn("FileID", f.FileID) && fn("Current", f.Current) &&
         fn("GroupID", f.GroupID) && fn("IsDir", f.IsDir) && fn("Path", f.Path) &&
         fn("Hash", f.Hash) && fn("Name", f.Name) && fn("Dir", f.Dir) && fn("Size", f.Size) &&
         fn("MetadataVersion", f.MetadataVersion) && fn("Metadata", f.Metadata) &&
         fn("ModTime", f.ModTime) && fn("ChangeTime", f.ChangeTime) && fn("Mode", f.Mode) &&
         fn("Deleted", f.Deleted) && fn("LocalUpdated", f.LocalUpdated) &&
         fn("ServerUpdatedAt", f.ServerUpdatedAt) && fn("LocalUpdatedAt", f.LocalUpdatedAt) &&
         fn("CreatedAt", f.CreatedAt) && fn("UpdatedAt", f.UpdatedAt);
}

// Writing.

void Put(std::string& out, bool v) { out += v ? "true" : "false"; }

template <typename Int>
void PutInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void Put(std::string& out, int64_t v) { PutInt(out, v); }
void Put(std::string& out, uint32_t v) { PutInt(out, v); }

// As the JSON library escapes a text with ASCII left as it is: the two
// characters that must be escaped, the five control characters that have a
// short escape, and every other control character as \u00XX (lower case).
void Put(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s, from, s.size() - from);
  out += '"';
}

void Digits(char*& p, int v, int width) {
  for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
  p += width;
}

// base::Time::FormatRFC3339Nano's text ("2006-01-02T15:04:05.999999999Z")
// without going through its layout interpreter. Times hold the years 1 to
// 9999, so the year always has four digits.
void Put(std::string& out, const base::Time& t) {
  const base::Time::Civil c = t.UTC();
  char buf[32];
  char* p = buf;
  *p++ = '"';
  Digits(p, c.year, 4);
  *p++ = '-';
  Digits(p, c.month, 2);
  *p++ = '-';
  Digits(p, c.day, 2);
  *p++ = 'T';
  Digits(p, c.hour, 2);
  *p++ = ':';
  Digits(p, c.minute, 2);
  *p++ = ':';
  Digits(p, c.second, 2);
  if (c.nsec != 0) {
    int nsec = c.nsec, width = 9;
    while (nsec % 10 == 0) {
      nsec /= 10;
      --width;
    }
    *p++ = '.';
    Digits(p, nsec, width);
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
}

// Reading: a cursor over the text; every step fails on anything but the
// exact form written above.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  std::string scratch;  // a time's text

  bool Lit(std::string_view lit) {
    if (s.compare(i, lit.size(), lit) != 0) return false;
    i += lit.size();
    return true;
  }

  // '{' or ',' then "key":
  bool Key(const char* key, bool first) {
    if (i >= s.size() || s[i] != (first ? '{' : ',')) return false;
    ++i;
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    if (!Lit(key)) return false;
    return Lit("\":");
  }

  bool Get(bool& v) {
    if (Lit("true")) {
      v = true;
      return true;
    }
    if (Lit("false")) {
      v = false;
      return true;
    }
    return false;
  }

  // A JSON integer without a leading zero; magnitude in u. Numbers with a
  // fraction or an exponent stop at '.' or 'e' and then fail at the next key.
  bool Magnitude(uint64_t& u) {
    const size_t start = i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    if (s[i] == '0') {
      ++i;
      u = 0;
      return i >= s.size() || s[i] < '0' || s[i] > '9';
    }
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), u);
    if (r.ec != std::errc()) return false;  // beyond 64 bits
    i = static_cast<size_t>(r.ptr - s.data());
    return i > start;
  }

  bool Get(int64_t& v) {
    const bool neg = i < s.size() && s[i] == '-';
    if (neg) ++i;
    uint64_t u = 0;
    if (!Magnitude(u)) return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (neg) {
      // "-0" and values below the type's range: left to the general reader.
      if (u == 0 || u > kMax + 1) return false;
      v = u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
      return true;
    }
    if (u > kMax) return false;
    v = static_cast<int64_t>(u);
    return true;
  }

  bool Get(uint32_t& v) {
    uint64_t u = 0;
    if (!Magnitude(u) || u > std::numeric_limits<uint32_t>::max()) return false;
    v = static_cast<uint32_t>(u);
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t& v) {
    if (s.size() - i < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s[i++]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }
  static void Utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // A JSON string. Raw bytes must be valid UTF-8 and no control character,
  // as JSON requires of them; an escape cannot continue a multi-byte
  // sequence, so each run between escapes is checked on its own. A lone
  // surrogate escape is refused (the general reader reports it).
  bool Get(std::string& v) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    v.clear();
    for (;;) {
      const size_t from = i;
      bool high = false;
      while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c >= 0x80;
        ++i;
      }
      if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) return false;
      const std::string_view run = s.substr(from, i - from);
      if (high && !base::ValidUTF8(run)) return false;
      v.append(run);
      if (s[i++] == '"') return true;
      if (i >= s.size()) return false;
      switch (s[i++]) {
        case '"':
          v += '"';
          break;
        case '\\':
          v += '\\';
          break;
        case '/':
          v += '/';
          break;
        case 'b':
          v += '\b';
          break;
        case 'f':
          v += '\f';
          break;
        case 'n':
          v += '\n';
          break;
        case 'r':
          v += '\r';
          break;
        case 't':
          v += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo = 0;
            if (!Lit("\\u") || !Hex4(lo) || lo < 0xdc00 || lo > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          Utf8(v, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool Get(base::Time& v) {
    // A time's text has no escapes: read in place unless it has one.
    std::string_view text;
    const size_t end = i + 1 < s.size() ? s.find('"', i + 1) : std::string_view::npos;
    if (i < s.size() && s[i] == '"' && end != std::string_view::npos &&
        s.substr(i + 1, end - i - 1).find('\\') == std::string_view::npos) {
      text = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      if (!Get(scratch)) return false;
      text = scratch;
    }
    auto t = base::Time::ParseRFC3339(text);
    if (!t) return false;
    v = *t;
    return true;
  }
};

}  // namespace

bool AppendRecordLine(std::string& out, const File& f) {
  for (const std::string* text : {&f.Path, &f.Name, &f.Dir, &f.Hash, &f.Metadata})
    if (!base::ValidUTF8(*text)) return false;
  bool first = true;
  EachField(f, [&](const char* key, const auto& value) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += key;
    out += "\":";
    Put(out, value);
    return true;
  });
  out += '}';
  return true;
}

size_t ReadRecordLine(std::string_view text, File& f) {
  Cursor c{text, 0, {}};
  bool first = true;
  const bool ok = EachField(f, [&](const char* key, auto& field) {
    const bool got = c.Key(key, first) && c.Get(field);
    first = false;
    return got;
  });
  if (!ok || !c.Lit("}")) return 0;
  return c.i;
}

}  // namespace mervox::rowscrawler
