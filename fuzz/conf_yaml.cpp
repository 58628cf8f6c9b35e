// The agent's "conf.yaml", read as the agent reads it.
//
// Invariant: a configuration that reads writes (through the YAML emitter) to
// a text that reads to the same configuration (a group written without
// "walkpaths" comes back with an empty list: the writer always writes one).
#include "fuzz/fuzz_support.hpp"
#include "mervox/cmd/conf.hpp"
#include "mervox/cmd/conf_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cmd = mervox::cmd;
  auto conf = cmd::ParseConf(fuzz::View(data, size));
  if (!conf.ok()) return 0;
  auto yaml = cmd::ConfToYAML(*conf);
  // Text that YAML cannot carry (not UTF-8) is refused by the writer.
  if (!yaml.ok()) return 0;
  auto back = cmd::ParseConf(*yaml);
  FUZZ_CHECK(back.ok(), "a written configuration reads");
  cmd::Conf want = *conf;
  for (auto& g : want.Groups)
    if (!g.WalkPaths) g.WalkPaths.emplace();
  FUZZ_CHECK(*back == want, "a written configuration reads as the same configuration");
  (void)cmd::DescribeConf(*conf);
  return 0;
}
