// Content sniffing for the hash text of content the service makes itself.
//
// The agent names every file by a hash text that holds the file's media type,
// and compares the service's texts with its own: a text made here with
// another media type than the agent finds for the same bytes would make the
// agent see the file as changed on every cycle. So this table is the agent's,
// rule for rule and in the same order (written anew here: the service shares
// no code with the agent): binary signatures first; then, after a UTF-8
// byte-order mark and leading white space, XML, HTML and JSON, each marked as
// UTF-8 only when the sample is text; then text; else
// application/octet-stream. A sample is text when it is valid UTF-8 without
// binary control bytes; `truncated` (the content goes on after the sample)
// lets a character or a JSON document cut by the sample's end still count.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/digest.hpp"

namespace devservice {

namespace {

using namespace std::string_view_literals;

uint8_t ByteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool Prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool HasAt(std::string_view s, size_t off, std::string_view p) {
  return s.size() >= off + p.size() && s.substr(off, p.size()) == p;
}

bool IsWS(uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

// Control bytes that no text holds.
bool IsBinaryControl(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// ISO base media ("ftyp" box): the brand names the kind.
std::string_view IsoMedia(std::string_view s) {
  if (s.size() < 12 || !HasAt(s, 4, "ftyp")) return {};
  uint32_t box = (uint32_t(ByteAt(s, 0)) << 24) | (uint32_t(ByteAt(s, 1)) << 16) |
                 (uint32_t(ByteAt(s, 2)) << 8) | uint32_t(ByteAt(s, 3));
  if (box < 12) return {};
  std::string_view brand = s.substr(8, 4);
  if (brand == "qt  ") return "video/quicktime";
  if (brand == "M4A " || brand == "M4B " || brand == "M4P ") return "audio/mp4";
  for (std::string_view b : {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv})
    if (brand == b) return "image/heic";
  if (brand == "mif1" || brand == "msf1") return "image/heif";
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (Prefix(brand, "3g2")) return "video/3gpp2";
  if (Prefix(brand, "3gp")) return "video/3gpp";
  return "video/mp4";
}

// An MPEG audio layer III frame header without an ID3 tag.
bool Mp3Frame(std::string_view s) {
  if (s.size() < 4 || ByteAt(s, 0) != 0xFF || (ByteAt(s, 1) & 0xE0) != 0xE0) return false;
  unsigned version = (ByteAt(s, 1) >> 3) & 3, layer = (ByteAt(s, 1) >> 1) & 3;
  unsigned bitrate = ByteAt(s, 2) >> 4, rate = (ByteAt(s, 2) >> 2) & 3;
  return version != 1 && layer == 1 && bitrate != 0 && bitrate != 15 && rate != 3;
}

std::string_view Ogg(std::string_view s) {
  if (HasAt(s, 28, "\x01vorbis"sv) || HasAt(s, 28, "OpusHead"sv) || HasAt(s, 28, "Speex   "sv) ||
      HasAt(s, 28,
            "\x7f"
            "FLAC"sv))
    return "audio/ogg";
  if (HasAt(s, 28, "\x80theora"sv)) return "video/ogg";
  return "application/ogg";
}

std::string_view Binary(std::string_view s) {
  if (Prefix(s, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (Prefix(s, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (Prefix(s, "GIF87a") || Prefix(s, "GIF89a")) return "image/gif";
  if (Prefix(s, "RIFF") && s.size() >= 12) {
    if (HasAt(s, 8, "WEBP")) return "image/webp";
    if (HasAt(s, 8, "WAVE")) return "audio/wav";
    if (HasAt(s, 8, "AVI ")) return "video/x-msvideo";
  }
  if (Prefix(s, "%PDF-")) return "application/pdf";
  if (Prefix(s, "PK\x03\x04"sv) || Prefix(s, "PK\x05\x06"sv) || Prefix(s, "PK\x07\x08"sv))
    return "application/zip";
  if (Prefix(s, "\x1f\x8b"sv)) return "application/gzip";
  if (auto t = IsoMedia(s); !t.empty()) return t;
  if (Prefix(s, "ID3") || Mp3Frame(s)) return "audio/mpeg";
  if (Prefix(s, "OggS")) return Ogg(s);
  return {};
}

// Valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF)
// without binary control bytes.
bool Utf8Text(std::string_view s, bool truncated) {
  for (size_t i = 0; i < s.size();) {
    uint8_t c = ByteAt(s, i);
    if (c < 0x80) {
      if (IsBinaryControl(c)) return false;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07, min = 0x10000;
    else
      return false;
    for (size_t k = 1; k < len; ++k) {
      if (i + k == s.size()) return truncated;  // cut by the sample's end
      uint8_t cc = ByteAt(s, i + k);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool Html(std::string_view s) {
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kTags) {
    if (s.size() <= tag.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == tag[i];
    }
    if (same && (s[tag.size()] == ' ' || s[tag.size()] == '>')) return true;
  }
  return false;
}

// A JSON object or array: complete, or, when truncated, valid up to the cut.
class Json {
 public:
  Json(std::string_view s, bool truncated) : s_(s), truncated_(truncated) {}

  bool Valid() {
    enum { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kAfter } state = kValue;
    std::vector<char> open;
    bool started = false;
    while (true) {
      while (i_ < s_.size() && IsWS(ByteAt(s_, i_))) ++i_;
      if (i_ == s_.size()) return started && (truncated_ || (open.empty() && state == kAfter));
      char c = s_[i_];
      if (!started && c != '{' && c != '[') return false;
      started = true;
      switch (state) {
        case kValue:
        case kValueOrClose:
          if (c == ']' && state == kValueOrClose) {
            ++i_, open.pop_back(), state = kAfter;
          } else if (c == '{') {
            ++i_, open.push_back('{'), state = kKeyOrClose;
          } else if (c == '[') {
            ++i_, open.push_back('['), state = kValueOrClose;
          } else {
            Step r = Scalar();
            if (r != kOk) return r == kCut && truncated_;
            state = kAfter;
          }
          break;
        case kKey:
        case kKeyOrClose:
          if (c == '}' && state == kKeyOrClose) {
            ++i_, open.pop_back(), state = kAfter;
          } else if (c == '"') {
            Step r = String();
            if (r != kOk) return r == kCut && truncated_;
            state = kColon;
          } else {
            return false;
          }
          break;
        case kColon:
          if (c != ':') return false;
          ++i_, state = kValue;
          break;
        case kAfter:
          if (open.empty()) return false;  // more after the document
          if (c == ',') {
            ++i_, state = open.back() == '{' ? kKey : kValue;
          } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
            ++i_, open.pop_back();
          } else {
            return false;
          }
          break;
      }
    }
  }

 private:
  enum Step { kOk, kCut, kBad };

  Step Scalar() {
    char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return kBad;
  }

  Step Word(std::string_view w) {
    for (char x : w) {
      if (i_ == s_.size()) return kCut;
      if (s_[i_] != x) return kBad;
      ++i_;
    }
    return kOk;
  }

  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Step String() {
    ++i_;
    while (i_ < s_.size()) {
      uint8_t c = ByteAt(s_, i_);
      if (c == '"') {
        ++i_;
        return kOk;
      }
      if (c < 0x20) return kBad;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (++i_ == s_.size()) return kCut;
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ == s_.size()) return kCut;
          if (!IsHex(s_[i_])) return kBad;
        }
        ++i_;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++i_;
      } else {
        return kBad;
      }
    }
    return kCut;
  }

  bool AtDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Step Digits() {
    if (i_ == s_.size()) return kCut;
    if (!AtDigit()) return kBad;
    while (AtDigit()) ++i_;
    return kOk;
  }

  Step Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ == s_.size()) return kCut;
    if (s_[i_] == '0')
      ++i_;
    else if (Step r = Digits(); r != kOk)
      return r;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (Step r = Digits(); r != kOk) return r;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Step r = Digits(); r != kOk) return r;
    }
    // A number that reaches the end may go on beyond it.
    return i_ == s_.size() ? kCut : kOk;
  }

  std::string_view s_;
  bool truncated_;
  size_t i_ = 0;
};

}  // namespace

std::string SniffMediaType(std::string_view head, bool truncated) {
  if (head.size() > kSniffBytes) {
    head = head.substr(0, kSniffBytes);
    truncated = true;
  }
  if (auto t = Binary(head); !t.empty()) return std::string(t);
  bool text = Utf8Text(head, truncated);
  std::string_view body = head;
  if (Prefix(body, "\xEF\xBB\xBF"sv)) body.remove_prefix(3);
  while (!body.empty() && IsWS(ByteAt(body, 0))) body.remove_prefix(1);
  if (Prefix(body, "<?xml")) return text ? "text/xml; charset=utf-8" : "text/xml";
  if (Html(body)) return text ? "text/html; charset=utf-8" : "text/html";
  if (text && Json(body, truncated).Valid()) return "application/json";
  if (text) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace devservice
