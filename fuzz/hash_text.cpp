// The content hash text: read as the service reads it from an upload, and
// made by the agent and by the service for the same bytes.
//
// The first byte chooses: even reads the rest as a hash text; odd takes the
// next line as a file name and the rest as the file's content. Invariants: a
// text that reads has digests of the right form and a size that is not
// negative; the agent and the service make the same text for the same file,
// and it reads back to the content's own digests and size.
#include <string>

#include "devservice/digest.hpp"
#include "fuzz/fuzz_support.hpp"
#include "mervox/filehash/filehash.hpp"

namespace {

bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(fuzz::View(data, size));
  if ((in.Byte() & 1) == 0) {
    auto h = devservice::ParseHashText(in.Rest());
    if (!h.ok()) return 0;
    FUZZ_CHECK(LowerHex(h->sha256, 64) && LowerHex(h->md5, 32), "digests of a read hash text");
    FUZZ_CHECK(h->size >= 0, "the size of a read hash text");
    return 0;
  }
  const std::string name(in.Line());
  const std::string_view content = in.Rest();
  const std::string agent = mervox::filehash::HashOfBytes(content, name);

  devservice::Digests d;
  d.Update(content);
  d.Finish();
  const std::string service =
      devservice::MakeHashText(d, content.substr(0, devservice::kSniffBytes), name);
  FUZZ_CHECK(agent == service, "the agent and the service make the same hash text");
  if (content.empty()) {
    FUZZ_CHECK(agent.empty(), "the empty file has the empty text");
    return 0;
  }
  auto h = devservice::ParseHashText(agent);
  FUZZ_CHECK(h.ok(), "a made hash text reads");
  FUZZ_CHECK(h->sha256 == d.Sha256() && h->md5 == d.Md5() &&
                 h->size == static_cast<int64_t>(content.size()),
             "a made hash text reads back to the content's digests and size");
  return 0;
}
