// sealwright/decode: opening a sealed JSON message into a record, with the
// caller's check of its stamp.
//
// DecryptAndDecode runs, stopping at the first failure: the store must know
// the peer (ErrPublicKeyNotSet()); the text is read as an envelope (the JSON
// reader's error); the envelope is opened (the store's error); the plaintext
// is handed to the caller's reader (its error); and only then is the
// envelope's "AdditionalData" text (still base64) given to the stamp check,
// whose error is passed on and whose refusal is ErrInvalidAdditionalData().
// So a reply tried against several record forms in turn has its stamp used
// up only by the form that fits.
//
// KeyExchangeDecryptAndDecodeJSON reads a push-channel message the same way;
// a binary message (or one of another kind) fails with ErrInvalidFormat(),
// as does text that is not valid UTF-8. Thread-safe as far as the reader and
// the check are.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "sealwright/keystore.hpp"

namespace sealwright {

// Answers whether the stamp text is accepted; may fail.
using AuthCheck = std::function<base::Result<bool>(const std::string& additionalData)>;
// Reads the opened plaintext into the caller's record; an error means it does
// not fit.
using PlaintextReader = std::function<base::Error(std::string_view plaintext)>;

base::Error DecryptAndDecode(std::string_view envelopeJSON, const KeyExchangeStore& kes,
                             const PlaintextReader& into, const AuthCheck& auth);

// A record type with `static base::Result<T> FromJSON(const nlohmann::json&)`.
template <typename T>
concept JSONRecord = requires(const nlohmann::json& j) {
  { T::FromJSON(j) } -> std::same_as<base::Result<T>>;
};

// The plaintext as one JSON document, read with T::FromJSON.
template <JSONRecord T>
base::Result<T> DecodePlaintext(std::string_view plaintext) {
  auto j = base::ParseJSON(plaintext);
  if (!j.ok()) return j.error();
  return T::FromJSON(*j);
}

template <JSONRecord T>
base::Result<T> DecryptAndDecodeJSON(std::string_view envelopeJSON, const KeyExchangeStore& kes,
                                     const AuthCheck& auth) {
  std::optional<T> out;
  base::Error err = DecryptAndDecode(
      envelopeJSON, kes,
      [&out](std::string_view plaintext) -> base::Error {
        auto v = DecodePlaintext<T>(plaintext);
        if (!v.ok()) return v.error();
        out.emplace(std::move(*v));
        return {};
      },
      auth);
  if (err) return err;
  return std::move(*out);
}

// A message of a web-socket push channel.
struct WebSocketMessage {
  enum class Kind { text, binary, other };
  Kind kind = Kind::text;
  std::string payload;
};

base::Error KeyExchangeDecryptAndDecode(const WebSocketMessage& message,
                                        const KeyExchangeStore& kes, const PlaintextReader& into,
                                        const AuthCheck& auth);

template <JSONRecord T>
base::Result<T> KeyExchangeDecryptAndDecodeJSON(const WebSocketMessage& message,
                                                const KeyExchangeStore& kes,
                                                const AuthCheck& auth) {
  std::optional<T> out;
  base::Error err = KeyExchangeDecryptAndDecode(
      message, kes,
      [&out](std::string_view plaintext) -> base::Error {
        auto v = DecodePlaintext<T>(plaintext);
        if (!v.ok()) return v.error();
        out.emplace(std::move(*v));
        return {};
      },
      auth);
  if (err) return err;
  return std::move(*out);
}

}  // namespace sealwright
