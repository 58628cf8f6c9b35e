#include "korvel/utf8_chunks.hpp"

#include "base/strings.hpp"

namespace korvel {

namespace {

// The length of the sequence a lead byte starts; 1 for ASCII and for bytes
// that cannot lead one (validation rejects those later).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

std::optional<std::string> Utf8Chunks::Push(std::string_view bytes) {
  std::string text = std::move(carry_);
  carry_.clear();
  text.append(bytes);
  // Walk back over continuation bytes to the last lead byte.
  size_t i = text.size();
  size_t continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i > 0) {
    const size_t lead = i - 1;
    const size_t need = SequenceLength(static_cast<unsigned char>(text[lead]));
    if (need > 1 && text.size() - lead < need) {
      carry_ = text.substr(lead);
      text.resize(lead);
    }
  }
  if (text.empty() || !base::ValidUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace korvel
