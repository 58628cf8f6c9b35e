/*
 * Turns bytes into padded base64 and back, moving each group of three bytes or four characters
 * through one 24-bit word. The decode table is built at compile time from the encoding alphabet,
 * so the two directions cannot disagree. Decoding stops at the first bad group and returns an
 * error with an input offset instead of partial output.
 */
#include "base/base64.hpp"

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet. '=' is one of them, so the decoder has to handle padding
  // before it looks a character up.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error Corrupt(size_t at) {
  return Error(ErrorKind::Data, "illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts, a byte above 0x7f could sign-extend and overwrite its neighbours'
    // bits.
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                       uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Corrupt(in.size() - in.size() % 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const unsigned char c = static_cast<unsigned char>(in[i + static_cast<size_t>(k)]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      // Nothing may follow a pad: "Zg=v" fails here at offset 3.
      if (pad > 0 || kDecode[c] < 0) return Corrupt(i + static_cast<size_t>(k));
      v[k] = kDecode[c];
    }
    if (pad == 1 && in[i + 2] == '=') return Corrupt(i + 2);
    // "Zg==" gives 0x660000, the byte 'f' and clear leftovers. "Zh==" gives 0x661000, whose
    // leftover 0x1000 is refused below at offset 1.
    const uint32_t w =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
    // Strict: the bits that padding leaves over must be zero.
    if ((pad == 1 && (w & 0xff) != 0) || (pad == 2 && (w & 0xffff) != 0))
      return Corrupt(i + static_cast<size_t>(3 - pad));
  }
  return out;
}

}  // namespace base
