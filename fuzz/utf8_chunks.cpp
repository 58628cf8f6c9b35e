// The app's carry-over of UTF-8 characters split between two reads of the
// agent's output.
//
// The first byte chooses the sizes of the reads the rest is cut into.
// Invariants: every text handed on is valid UTF-8; at most three bytes are
// held back; output that is valid UTF-8 as a whole comes through whole, in
// order, however it is cut.
#include <string>

#include "base/strings.hpp"
#include "fuzz/fuzz_support.hpp"
#include "korvel/utf8_chunks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(fuzz::View(data, size));
  const uint8_t cut = in.Byte();
  const std::string_view rest = in.Rest();
  korvel::Utf8Chunks chunks;
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < rest.size(); ++i) {
    // Read sizes from 1 to 8 bytes, in a pattern the first byte picks.
    const size_t n = 1 + ((cut >> (i % 8)) & 7);
    auto text = chunks.Push(rest.substr(at, n));
    at += n;
    if (text) {
      FUZZ_CHECK(base::ValidUTF8(*text), "a text handed on is UTF-8");
      out += *text;
    }
    FUZZ_CHECK(chunks.pending().size() <= 3, "at most three bytes are held back");
  }
  if (base::ValidUTF8(rest))
    FUZZ_CHECK(out + chunks.pending() == rest, "valid output comes through whole and in order");
  return 0;
}
