/*
 * Guesses a media type from the first bytes of some content. MediaType cuts the sample to
 * kSniffLen, tries binary signatures, and then looks past a byte order mark and leading blanks for
 * XML, HTML and JSON before settling for plain text or unknown bytes. The truncated flag runs
 * through the text and JSON checks, so that a character or document cut by the end of the sample
 * is not taken for a broken one.
 */
#include "base/mediatype.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace base {

namespace {

// substr shortens itself to what is there, so a short s compares unequal and nothing past its end
// is read.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool At(std::string_view s, size_t off, std::string_view p) {
  // The size test has to come first, because substr throws when off lies past the end.
  return s.size() >= off + p.size() && s.substr(off, p.size()) == p;
}

// char may be signed, and then 0xFF would be negative and fail the comparisons and shifts done on
// bytes.
unsigned char Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithFold(std::string_view s, std::string_view upperPrefix) {
  // Folds s alone, so the prefix must be passed in upper case: "<html" matches "<HTML".
  if (s.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); ++i)
    if (Upper(s[i]) != upperPrefix[i]) return false;
  return true;
}

// The bytes that no text file holds (the binary data bytes of web sniffing).
bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so text may hold
  // them.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view IsoMediaType(std::string_view s) {
  // An ISO base media file starts with a "ftyp" box: size, "ftyp", brand.
  if (s.size() < 12 || !At(s, 4, "ftyp")) return {};
  // The size is big-endian: 00 00 00 18 is 24. Below 12 the box could not hold its size, "ftyp"
  // and a brand of four bytes each.
  const uint32_t boxSize = (uint32_t{Byte(s, 0)} << 24) | (uint32_t{Byte(s, 1)} << 16) |
                           (uint32_t{Byte(s, 2)} << 8) | uint32_t{Byte(s, 3)};
  if (boxSize < 12) return {};
  const std::string_view brand = s.substr(8, 4);
  if (brand == "qt  ") return "video/quicktime";
  if (brand == "M4A " || brand == "M4B " || brand == "M4P ") return "audio/mp4";
  if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" ||
      brand == "hevx")
    return "image/heic";
  if (brand == "mif1" || brand == "msf1") return "image/heif";
  if (brand == "avif" || brand == "avis") return "image/avif";
  // The fourth character of these brands varies, as in "3gp4" and "3gp5", so three are compared.
  if (StartsWith(brand, "3g2")) return "video/3gpp2";
  if (StartsWith(brand, "3gp")) return "video/3gpp";
  // A well-formed box with any other brand, such as "isom", counts as MP4 video.
  return "video/mp4";
}

bool IsMp3Frame(std::string_view s) {
  // A frame header starts with eleven set bits, which are weak evidence, so the fields behind them
  // are checked as well.
  if (s.size() < 4 || Byte(s, 0) != 0xFF || (Byte(s, 1) & 0xE0) != 0xE0) return false;
  const unsigned version = (Byte(s, 1) >> 3) & 3;
  const unsigned layer = (Byte(s, 1) >> 1) & 3;
  const unsigned bitrate = Byte(s, 2) >> 4;
  const unsigned rate = (Byte(s, 2) >> 2) & 3;
  // Layer value 1 means Layer III; version 1, bitrate 15 and rate 3 are not valid, and bitrate 0
  // is turned down too. FF FB 90 gives version 3, layer 1, bitrate 9, rate 0 and passes. The
  // UTF-16 mark FF FE gives layer 3 and fails.
  return version != 1 && layer == 1 && bitrate != 0 && bitrate != 15 && rate != 3;
}

std::string_view OggMediaType(std::string_view s) {
  // The first packet starts at 28 when the page has a 27-byte header and a single segment entry.
  // The FLAC mark is split in two because the hex escape would otherwise take in the F.
  if (At(s, 28, "\x01vorbis") || At(s, 28, "OpusHead") || At(s, 28, "Speex   ") ||
      At(s, 28,
         "\x7f"
         "FLAC"))
    return "audio/ogg";
  if (At(s, 28, "\x80theora")) return "video/ogg";
  return "application/ogg";
}

std::string_view BinaryMediaType(std::string_view s) {
  if (StartsWith(s, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(s, "\xFF\xD8\xFF")) return "image/jpeg";
  if (StartsWith(s, "GIF87a") || StartsWith(s, "GIF89a")) return "image/gif";
  // A RIFF file of another form falls through to the later checks.
  if (StartsWith(s, "RIFF") && s.size() >= 12) {
    if (At(s, 8, "WEBP")) return "image/webp";
    if (At(s, 8, "WAVE")) return "audio/wav";
    if (At(s, 8, "AVI ")) return "video/x-msvideo";
  }
  if (StartsWith(s, "%PDF-")) return "application/pdf";
  if (StartsWith(s, "PK\x03\x04") || StartsWith(s, "PK\x05\x06") || StartsWith(s, "PK\x07\x08"))
    return "application/zip";
  if (StartsWith(s, "\x1f\x8b")) return "application/gzip";
  if (auto t = IsoMediaType(s); !t.empty()) return t;
  if (StartsWith(s, "ID3") || IsMp3Frame(s)) return "audio/mpeg";
  if (StartsWith(s, "OggS")) return OggMediaType(s);
  return {};
}

bool IsHtml(std::string_view s) {
  // Tags followed by a blank or ">", compared without regard to case.
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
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
    // When the tag fills all of s there is no following character to judge by.
    if (!StartsWithFold(s, tag) || s.size() == tag.size()) continue;
    const char next = s[tag.size()];
    // "<br>" matches "<B" first, but the next character is "r", so the loop goes on until "<BR" is
    // followed by ">".
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// A JSON object or array, complete, or (when truncated) cut short but valid
// up to the cut.
class JsonScanner {
 public:
  // Keeps a view, so the text must outlive the scanner. The position is never reset, so call Valid
  // once per scanner.
  JsonScanner(std::string_view s, bool truncated) : s_(s), truncated_(truncated) {}

  bool Valid() {
    // What may come next. The OrClose states hold just after an opening bracket, so "[]" passes,
    // but "[1,]" fails because a comma leads to plain Value. For {"a":[1]} the states run
    // KeyOrClose, Colon, Value, ValueOrClose, After, After.
    enum State { Value, ValueOrClose, Key, KeyOrClose, Colon, After };
    // Open containers are kept here and not on the call stack, so deep nesting causes no
    // recursion.
    std::vector<char> stack;  // '{' or '['
    State state = Value;
    bool started = false;
    for (;;) {
      while (i_ < s_.size() && IsSpace(Byte(s_, i_))) ++i_;
      // Blank input is never valid. A cut sample may stop in any state, while a complete one must
      // have closed its containers.
      if (i_ == s_.size()) return started && (truncated_ || (stack.empty() && state == After));
      const char c = s_[i_];
      // A scalar at the top is refused, so a file holding just "7" stays plain text.
      if (!started && c != '{' && c != '[') return false;
      started = true;
      switch (state) {
        case Value:
        case ValueOrClose:
          if (c == ']' && state == ValueOrClose) {
            ++i_;
            // This state is entered only after pushing "[", so the top of the stack is the
            // matching bracket.
            stack.pop_back();
            state = After;
          } else if (c == '{') {
            ++i_;
            stack.push_back('{');
            state = KeyOrClose;
          } else if (c == '[') {
            ++i_;
            stack.push_back('[');
            state = ValueOrClose;
          } else {
            Step r = Scalar();
            // A token broken off by the end is accepted in a cut sample; a malformed one never is.
            if (r != Ok) return r == Eof && truncated_;
            state = After;
          }
          break;
        case Key:
        case KeyOrClose:
          if (c == '}' && state == KeyOrClose) {
            ++i_;
            stack.pop_back();
            state = After;
          } else if (c == '"') {
            Step r = String();
            if (r != Ok) return r == Eof && truncated_;
            state = Colon;
          } else {
            return false;
          }
          break;
        case Colon:
          if (c != ':') return false;
          ++i_;
          state = Value;
          break;
        case After:
          if (stack.empty()) return false;  // something after the document
          if (c == ',') {
            ++i_;
            state = stack.back() == '{' ? Key : Value;
          } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
            ++i_;
            stack.pop_back();
          } else {
            return false;
          }
          break;
      }
    }
  }

 private:
  enum Step { Ok, Eof, Bad };

  Step Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Bad;
  }

  // "tru" at the end of the text gives Eof, while "trx" gives Bad.
  Step Literal(std::string_view word) {
    for (char w : word) {
      if (i_ == s_.size()) return Eof;
      if (s_[i_] != w) return Bad;
      ++i_;
    }
    return Ok;
  }

  static bool Hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Step String() {
    // Callers make sure that i_ stands on the quote. Bytes from 0x80 up pass unchecked here,
    // because MediaType runs IsText first.
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const unsigned char c = Byte(s_, i_);
      if (c == '"') {
        ++i_;
        return Ok;
      }
      if (c < 0x20) return Bad;
      if (c != '\\') {
        ++i_;
        continue;
      }
      // Eof after a backslash or within the four hex digits means that the escape was cut, not
      // that it is wrong.
      if (++i_ == s_.size()) return Eof;
      const char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ == s_.size()) return Eof;
          if (!Hex(s_[i_])) return Bad;
        }
        ++i_;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++i_;
      } else {
        return Bad;
      }
    }
    return Eof;
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Step Digits() {
    if (i_ == s_.size()) return Eof;
    // At least one digit is required, so "1.," is Bad while "1." at the very end is Eof.
    if (!Digit()) return Bad;
    while (Digit()) ++i_;
    return Ok;
  }

  Step Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ == s_.size()) return Eof;
    // Nothing but a fraction or an exponent may follow a leading zero. In "[01]" the number ends
    // after 0 and the After state then refuses the 1.
    if (s_[i_] == '0') {
      ++i_;
    } else if (Step r = Digits(); r != Ok) {
      return r;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (Step r = Digits(); r != Ok) return r;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Step r = Digits(); r != Ok) return r;
    }
    // A number that runs to the cut may go on after it; inside a container
    // the document is incomplete anyway.
    return i_ == s_.size() ? Eof : Ok;
  }

  std::string_view s_;
  bool truncated_;
  size_t i_ = 0;
};

}  // namespace

// Accepts strict UTF-8 without binary bytes; an empty sample counts as text.
bool IsText(std::string_view s, bool truncated) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = Byte(s, i);
    if (c < 0x80) {
      if (IsBinaryByte(c)) return false;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The smallest code point that needs this length. It rules out overlong forms: C0 80 decodes
    // to 0, below 0x80.
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k == n) {
        // A sequence cut by the end of the sample: fine when the file goes on.
        // (The continuation bytes seen so far were checked.)
        return truncated;
      }
      const unsigned char cc = Byte(s, i + k);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Also refuses the surrogate range and values above the last Unicode code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string MediaType(std::string_view sample, bool truncated) {
  if (sample.size() > kSniffLen) {
    sample = sample.substr(0, kSniffLen);
    // The cut made here may split a character or a JSON document, even when the caller passed a
    // complete sample.
    truncated = true;
  }
  if (auto t = BinaryMediaType(sample); !t.empty()) return std::string(t);

  // Judged on the whole sample before the mark and blanks are stripped, and it decides below
  // whether a charset can be claimed.
  const bool text = IsText(sample, truncated);
  std::string_view body = sample;
  if (StartsWith(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && IsSpace(Byte(body, 0))) body.remove_prefix(1);

  // Markup comes before JSON and plain text, since plain text would accept it as well. XHTML that
  // opens with "<?xml" is therefore reported as XML.
  if (StartsWith(body, "<?xml")) return text ? "text/xml; charset=utf-8" : "text/xml";
  if (IsHtml(body)) return text ? "text/html; charset=utf-8" : "text/html";
  if (text && JsonScanner(body, truncated).Valid()) return "application/json";
  if (text) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace base
