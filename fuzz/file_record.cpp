// The file record as the service sends it, read as the agent reads it.
//
// Invariant: a record that reads and can be written writes back to JSON that
// reads to the same record.
#include "fuzz/fuzz_support.hpp"
#include "mervox/fileinfo/fileinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fi = mervox::fileinfo;
  auto f = fi::FromJSON(fuzz::View(data, size));
  if (!f.ok()) return 0;
  (void)fi::GoString(*f);
  auto text = fi::ToJSON(*f);
  if (!text.ok()) return 0;  // a text that is not UTF-8 cannot be written
  auto back = fi::FromJSON(*text);
  FUZZ_CHECK(back.ok(), "a written record reads");
  FUZZ_CHECK(*back == *f, "a written record reads as the same record");
  return 0;
}
