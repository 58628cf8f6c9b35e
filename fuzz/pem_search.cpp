// The app's search for the agent's public key in a piece of the agent's
// output.
//
// Invariants: a key found is not empty, lies in the text right after a begin
// line and a line feed, and holds neither an end line nor another begin line
// (a block cut off by the end of the piece gives what the piece holds); the
// search that gives none agrees with the one that fails.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "sealwright/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::View(data, size);
  auto pem = sealwright::PEMFromString(text);
  auto found = sealwright::PEMSearchString(text);
  FUZZ_CHECK(pem.ok() == found.has_value(), "both searches agree");
  if (!pem.ok()) return 0;
  FUZZ_CHECK(*found == *pem, "both searches give the same key");
  FUZZ_CHECK(!pem->empty(), "a key found is not empty");
  const std::string begin = std::string(sealwright::kPEMBegin) + "\n";
  FUZZ_CHECK(text.find(begin + *pem) != std::string_view::npos, "a key found follows a begin line");
  FUZZ_CHECK(pem->find("\n" + std::string(sealwright::kPEMEnd)) == std::string::npos,
             "a key found holds no end line");
  FUZZ_CHECK(pem->find(begin) == std::string::npos, "a key found holds no begin line");
  return 0;
}
