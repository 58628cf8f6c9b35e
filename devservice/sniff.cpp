// Content sniffing after the WHATWG MIME Sniffing Standard's table for
// unknown content (the form Go's net/http implements): markup, documents,
// byte-order marks, images, audio and video, fonts and archives by their
// signatures; otherwise text when no binary control byte appears, else
// application/octet-stream.
#include <cstdint>
#include <string>
#include <string_view>

#include "devservice/digest.hpp"

namespace devservice {

namespace {

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

struct Sig {
  enum Kind { kHtml, kMasked, kExact, kMp4, kText } kind;
  std::string_view pat;
  std::string_view mask;
  bool skipWS;
  std::string_view ct;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtmlCT = "text/html; charset=utf-8";

const Sig kSigs[] = {
    {Sig::kHtml, "<!DOCTYPE HTML"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<HTML"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<HEAD"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<SCRIPT"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<IFRAME"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<H1"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<DIV"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<FONT"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<TABLE"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<A"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<STYLE"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<TITLE"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<B"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<BODY"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<BR"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<P"sv, {}, true, kHtmlCT},
    {Sig::kHtml, "<!--"sv, {}, true, kHtmlCT},
    {Sig::kMasked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Sig::kExact, "%PDF-"sv, {}, false, "application/pdf"},
    {Sig::kExact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {Sig::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Sig::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Sig::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Sig::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "BM"sv, {}, false, "image/bmp"},
    {Sig::kExact, "GIF87a"sv, {}, false, "image/gif"},
    {Sig::kExact, "GIF89a"sv, {}, false, "image/gif"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Sig::kExact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Sig::kExact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    {Sig::kMasked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    {Sig::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Sig::kMasked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Sig::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "audio/midi"},
    {Sig::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Sig::kMp4, {}, {}, false, "video/mp4"},
    {Sig::kExact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    {Sig::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Sig::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::kExact, "OTTO"sv, {}, false, "font/otf"},
    {Sig::kExact, "ttcf"sv, {}, false, "font/collection"},
    {Sig::kExact, "wOFF"sv, {}, false, "font/woff"},
    {Sig::kExact, "wOF2"sv, {}, false, "font/woff2"},
    {Sig::kExact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Sig::kExact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Sig::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Sig::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool Match(const Sig& sig, std::string_view data, size_t firstNonWS) {
  switch (sig.kind) {
    case Sig::kHtml: {
      std::string_view d = data.substr(firstNonWS);
      if (d.size() < sig.pat.size() + 1) return false;
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        uint8_t b = At(sig.pat, i), db = At(d, i);
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return false;
      }
      return IsTT(At(d, sig.pat.size()));
    }
    case Sig::kMasked: {
      std::string_view d = sig.skipWS ? data.substr(firstNonWS) : data;
      if (d.size() < sig.pat.size()) return false;
      for (size_t i = 0; i < sig.pat.size(); ++i)
        if ((At(d, i) & At(sig.mask, i)) != At(sig.pat, i)) return false;
      return true;
    }
    case Sig::kExact:
      return data.substr(0, sig.pat.size()) == sig.pat;
    case Sig::kMp4: {
      if (data.size() < 12) return false;
      uint32_t boxSize = (uint32_t(At(data, 0)) << 24) | (uint32_t(At(data, 1)) << 16) |
                         (uint32_t(At(data, 2)) << 8) | uint32_t(At(data, 3));
      if (data.size() < boxSize || boxSize % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Sig::kText:
      for (size_t i = firstNonWS; i < data.size(); ++i) {
        uint8_t b = At(data, i);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::string SniffMediaType(std::string_view head) {
  std::string_view data = head.substr(0, kSniffBytes);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(At(data, firstNonWS))) ++firstNonWS;
  for (const Sig& sig : kSigs)
    if (Match(sig, data, firstNonWS)) return std::string(sig.ct);
  return "application/octet-stream";
}

}  // namespace devservice
