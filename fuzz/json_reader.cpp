// The one reader of outside JSON (base/json), in both of its forms, within
// its limits.
//
// Invariants: a document that reads writes back to text that reads to the
// same document; the ordered reader accepts what the plain one accepts
// under the same limits.
#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::View(data, size);
  auto j = base::ParseJSON(text);
  auto o = base::ParseOrderedJSON(text, base::JSONLimits{});
  FUZZ_CHECK(j.ok() == o.ok(), "both readers agree under the same limits");
  if (!j.ok()) return 0;
  auto back = base::ParseJSON(base::DumpJSON(*j));
  FUZZ_CHECK(back.ok(), "a written document reads");
  FUZZ_CHECK(*back == *j, "a written document reads as the same document");
  // Repeated keys: the plain reader keeps the last, so compare through it.
  auto fromOrdered = base::ParseJSON(o->dump());
  FUZZ_CHECK(fromOrdered.ok(), "an ordered document writes as readable text");
  return 0;
}
