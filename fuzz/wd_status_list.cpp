// The folder list that the app sends with "ping", read as the agent reads it.
//
// Invariant: a list that reads writes back to JSON that reads to the same list.
#include "fuzz/fuzz_support.hpp"
#include "mervox/cmd/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cmd = mervox::cmd;
  auto list = cmd::ParseWDStatusList(fuzz::View(data, size));
  if (!list.ok()) return 0;
  auto back = cmd::ParseWDStatusList(cmd::Dump(cmd::WDStatusListToJson(*list)));
  FUZZ_CHECK(back.ok(), "a written list reads");
  FUZZ_CHECK(back->size() == list->size(), "a written list keeps its length");
  for (size_t i = 0; i < list->size(); ++i) {
    const auto &a = (*list)[i], &b = (*back)[i];
    FUZZ_CHECK(a.Enabled == b.Enabled && a.GroupID == b.GroupID && a.Name == b.Name &&
                   a.Path == b.Path && a.Status == b.Status,
               "a written list reads as the same list");
  }
  return 0;
}
