// The service's statistics of a group, read as the agent reads them.
//
// Invariant: statistics that read write back to JSON that reads to the same
// statistics.
#include "fuzz/fuzz_support.hpp"
#include "mervox/fileinfo/stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fi = mervox::fileinfo;
  auto s = fi::StatsV2FromJSON(fuzz::View(data, size));
  if (!s.ok()) return 0;
  const std::string text =
      fi::ToJSONValue(*s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto back = fi::StatsV2FromJSON(text);
  FUZZ_CHECK(back.ok(), "written statistics read");
  FUZZ_CHECK(back->StatsEqual(*s) && back->LastUpdated == s->LastUpdated &&
                 back->ServerUpdatedAt == s->ServerUpdatedAt && back->Metadata == s->Metadata,
             "written statistics read as the same statistics");
  (void)s->MetadataEqual("platform", "linux");
  return 0;
}
