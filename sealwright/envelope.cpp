/*
 * Converts the envelope and the type, id and data record between structs and JSON. Both readers
 * fetch their keys through StringField, so the first missing or non-string key ends the read and a
 * half-filled struct is never returned. Writing goes through ordered objects, so keys come out in
 * the order they are assigned.
 */
#include "sealwright/envelope.hpp"

#include "base/json.hpp"

namespace sealwright {

base::Result<std::string> WriteJSON(const OrderedJson& value) {
  try {
    // dump() in its default strict mode throws on invalid UTF-8; the catch turns that into an
    // Invalid error, so callers get a Result and not an exception.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(base::ErrorKind::Invalid, std::string("cannot write JSON: ") + e.what());
  }
}

base::Result<std::string> StringField(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return base::Error(base::ErrorKind::Data, "invalid JSON: expected an object");
  }
  auto it = object.find(key);
  if (it == object.end()) {
    return base::Error(base::ErrorKind::Data,
                       std::string("invalid JSON: missing key \"") + key + "\"");
  }
  if (!it->is_string()) {
    return base::Error(base::ErrorKind::Data,
                       std::string("invalid JSON: \"") + key + "\" is not a string");
  }
  return it->get<std::string>();
}

std::string KeyExchangeAEADStore::ToJSON() const {
  OrderedJson j;
  j["KDFNonce"] = kdfNonce;
  j["Ciphertext"] = ciphertext;
  j["AEADNonce"] = aeadNonce;
  j["AdditionalData"] = additionalData;
  // The four texts are base64 written by us or read from JSON: always valid.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<KeyExchangeAEADStore> KeyExchangeAEADStore::FromJSON(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j.ok()) return j.error();
  KeyExchangeAEADStore s;
  // key and field are copies, but field points into s, so assigning through it fills the struct
  // itself. Only the listed keys are looked up.
  for (auto [key, field] : {std::pair{"KDFNonce", &s.kdfNonce},
                            {"Ciphertext", &s.ciphertext},
                            {"AEADNonce", &s.aeadNonce},
                            {"AdditionalData", &s.additionalData}}) {
    auto v = StringField(*j, key);
    if (!v.ok()) return v.error();
    *field = std::move(*v);
  }
  return s;
}

OrderedJson KeyExchangeTypeIDAndData::ToJSON() const {
  OrderedJson j;
  j["Type"] = type;
  j["ID"] = id;
  j["Data"] = data;
  return j;
}

base::Result<KeyExchangeTypeIDAndData> KeyExchangeTypeIDAndData::FromJSON(const nlohmann::json& j) {
  KeyExchangeTypeIDAndData r;
  for (auto [key, field] : {std::pair{"Type", &r.type}, {"ID", &r.id}, {"Data", &r.data}}) {
    auto v = StringField(j, key);
    if (!v.ok()) return v.error();
    *field = std::move(*v);
  }
  return r;
}

}  // namespace sealwright
