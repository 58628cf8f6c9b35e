// sealwright/envelope: the sealed envelope and the plain request record, with
// their JSON forms.
//
// KeyExchangeAEADStore is the agent's AEADStore field for field: four base64
// texts, written as {"KDFNonce":..,"Ciphertext":..,"AEADNonce":..,
// "AdditionalData":..} in that order, compact. Reading requires all four keys
// with string values and ignores unknown keys; the texts are checked as
// base64 only when an envelope is opened. Values; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace sealwright {

// JSON whose objects keep their keys in the order written.
using OrderedJson = nlohmann::ordered_json;

struct KeyExchangeAEADStore {
  std::string kdfNonce;        // "KDFNonce": the HKDF salt, 32 bytes when drawn here
  std::string ciphertext;      // "Ciphertext": nonce, encrypted bytes, tag
  std::string aeadNonce;       // "AEADNonce": the 12 bytes at the head of the box
  std::string additionalData;  // "AdditionalData": the millisecond stamp's text

  std::string ToJSON() const;
  static base::Result<KeyExchangeAEADStore> FromJSON(std::string_view json);
  friend bool operator==(const KeyExchangeAEADStore&, const KeyExchangeAEADStore&) = default;
};

// The plaintext of the type, id and data forms of sealing: {"Type","ID","Data"},
// all texts, all required on reading.
struct KeyExchangeTypeIDAndData {
  std::string type;
  std::string id;
  std::string data;

  OrderedJson ToJSON() const;
  static base::Result<KeyExchangeTypeIDAndData> FromJSON(const nlohmann::json& j);
  friend bool operator==(const KeyExchangeTypeIDAndData&,
                         const KeyExchangeTypeIDAndData&) = default;
};

// Compact JSON text of a value; text that is not valid UTF-8 is an error
// (never replaced, so that a path or a name is never changed on the way).
base::Result<std::string> WriteJSON(const OrderedJson& value);

// Reads the string under `key` of a JSON object: "missing key" or "not a
// string" errors name the key.
base::Result<std::string> StringField(const nlohmann::json& object, const char* key);

}  // namespace sealwright
