// sealwright: the app's side of the agent's sealed control channel.
//
// What the package offers:
//   keystore.hpp   KeyExchangeStore: own key pair, the agent's key, shared
//                  secret, sealing into and opening of envelopes
//   envelope.hpp   KeyExchangeAEADStore (the envelope) and its JSON form,
//                  KeyExchangeTypeIDAndData (the plain request record)
//   curve.hpp      X25519, P-256, P-384, P-521 keys and key agreement
//   aead.hpp       HKDF (SHA-256/384/512), AES-GCM, ChaCha20-Poly1305, random bytes
//   decode.hpp     opening a sealed JSON reply (or push message) into a record
//                  with a stamp check
//   pem.hpp        the agent's public key in its output
//   timestamp.hpp  millisecond stamps and a strictly increasing sequence of them
//   errors.hpp     the fixed errors; each prints as its case name
//
// Thread-safety: KeyExchangeStore and StampSequence are safe to share between
// threads; everything else is a value or a pure function. Nothing here prints.
#pragma once

#include "sealwright/aead.hpp"
#include "sealwright/curve.hpp"
#include "sealwright/decode.hpp"
#include "sealwright/envelope.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/keystore.hpp"
#include "sealwright/pem.hpp"
#include "sealwright/timestamp.hpp"
