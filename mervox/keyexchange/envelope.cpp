// The envelope's JSON form.
#include <array>
#include <utility>

#include "base/base64.hpp"
#include "mervox/keyexchange/keyexchange.hpp"

namespace mervox::keyexchange {

std::string MarshalAEADStore(const AEADStore& s) {
  // Base64 text needs no JSON escaping, so the object is written directly,
  // keys in their fixed order and without white space.
  std::string out;
  out.reserve(
      64 +
      4 * (s.KDFNonce.size() + s.Ciphertext.size() + s.AEADNonce.size() + s.AdditionalData.size()) /
          3);
  out += R"({"KDFNonce":")";
  out += base::Base64Encode(s.KDFNonce);
  out += R"(","Ciphertext":")";
  out += base::Base64Encode(s.Ciphertext);
  out += R"(","AEADNonce":")";
  out += base::Base64Encode(s.AEADNonce);
  out += R"(","AdditionalData":")";
  out += base::Base64Encode(s.AdditionalData);
  out += R"("})";
  return out;
}

base::Result<AEADStore> UnmarshalAEADStore(std::string_view json) {
  // Four texts; a body of anything else is refused after a few values.
  base::JSONLimits limits;
  limits.maxValues = 64;
  auto doc = base::ParseJSON(json, limits);
  if (!doc.ok() || !doc->is_object()) return ErrUnmarsalAEADStore();
  AEADStore s;
  const std::array<std::pair<const char*, Bytes*>, 4> fields = {{
      {"KDFNonce", &s.KDFNonce},
      {"Ciphertext", &s.Ciphertext},
      {"AEADNonce", &s.AEADNonce},
      {"AdditionalData", &s.AdditionalData},
  }};
  for (const auto& [key, field] : fields) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return ErrUnmarsalAEADStore();
    auto bytes = base::Base64Decode(it->get_ref<const std::string&>());
    if (!bytes.ok()) return ErrUnmarsalAEADStore();
    *field = std::move(bytes).value();
  }
  return s;
}

}  // namespace mervox::keyexchange
