/*
 * Turns a sealed JSON text into plaintext for a caller-supplied reader, then puts the stamp to a
 * caller-supplied check. The push-message entry point filters by kind and encoding and delegates
 * to the text one, so both keep one order of steps.
 */
#include "sealwright/decode.hpp"

#include "base/strings.hpp"
#include "sealwright/errors.hpp"

namespace sealwright {

base::Error DecryptAndDecode(std::string_view envelopeJSON, const KeyExchangeStore& kes,
                             const PlaintextReader& into, const AuthCheck& auth) {
  if (auto peer = kes.ExternalPublicKey(); !peer.ok()) return peer.error();
  auto envelope = KeyExchangeAEADStore::FromJSON(envelopeJSON);
  if (!envelope.ok()) return envelope.error();
  auto plaintext = kes.decryptAEADStore(*envelope);
  if (!plaintext.ok()) return plaintext.error();
  if (auto err = into(*plaintext)) return err;
  auto accepted = auth(envelope->additionalData);
  if (!accepted.ok()) return accepted.error();
  if (!*accepted) return ErrInvalidAdditionalData();
  return {};
}

base::Error KeyExchangeDecryptAndDecode(const WebSocketMessage& message,
                                        const KeyExchangeStore& kes, const PlaintextReader& into,
                                        const AuthCheck& auth) {
  // Asked before the message's form is looked at, so a store without a peer answers
  // ErrPublicKeyNotSet() even for a binary message.
  if (auto peer = kes.ExternalPublicKey(); !peer.ok()) return peer.error();
  if (message.kind != WebSocketMessage::Kind::text) return ErrInvalidFormat();
  if (!base::ValidUTF8(message.payload)) return ErrInvalidFormat();
  return DecryptAndDecode(message.payload, kes, into, auth);
}

}  // namespace sealwright
