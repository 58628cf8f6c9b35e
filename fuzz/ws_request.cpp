// The plaintext of a request envelope, read as the agent reads it.
//
// Invariant: a request that reads writes back to JSON that reads to the same
// request (the reader takes only valid UTF-8, so the writer changes nothing).
#include "fuzz/fuzz_support.hpp"
#include "mervox/cmd/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cmd = mervox::cmd;
  cmd::WSRequest r;
  if (cmd::ReadWSRequest(fuzz::View(data, size), r)) return 0;
  const std::string text = cmd::Dump(cmd::WSRequestToJson(r));
  cmd::WSRequest back;
  FUZZ_CHECK(!cmd::ReadWSRequest(text, back), "a written request reads");
  FUZZ_CHECK(back.Type == r.Type && back.ID == r.ID && back.Data == r.Data,
             "a written request reads as the same request");
  // What the agent prints of a request it does not know stays one line.
  const std::string shown = cmd::GoRecord(r);
  FUZZ_CHECK(shown.find('\n') == std::string::npos, "a request is shown on one line");
  return 0;
}
