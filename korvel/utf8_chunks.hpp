// korvel/utf8_chunks: turns the reads of a child's output into UTF-8 texts.
//
// A read may end in the middle of a multi-byte character; those trailing
// bytes (at most three) are held back and put in front of the next read, so
// a character split between two writes arrives whole. A read that is not
// valid UTF-8 in itself is dropped. Not thread-safe: one reader owns one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class Utf8Chunks {
 public:
  // The text to hand on for this read, or none (the read was dropped, or it
  // held only the start of a character).
  std::optional<std::string> Push(std::string_view bytes);
  // Bytes held back for the next read.
  const std::string& pending() const { return carry_; }

 private:
  std::string carry_;
};

}  // namespace korvel
