// sealwright/keystore: the app's key store for the agent's control channel.
//
// A KeyExchangeStore holds the app's own key pair, learns the agent's public
// key, derives the shared secret and seals records into envelopes that the
// agent opens, and opens the agent's envelopes. The one configuration the
// system uses is X25519, HKDF-SHA256 and AES-256-GCM
// (KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store); the others are options
// that only talk to a peer made with the same options. With SHA-384 or
// SHA-512 the derived key is 48 or 64 bytes, which neither cipher takes: every
// seal and open of such a store fails with ErrIncorrectKeySize().
//
// Sealing: key = HKDF(secret, salt = KDF nonce, info = additional data), the
// box = AEAD nonce, ciphertext, tag; "AEADNonce" repeats the box's head.
// Opening takes the nonce from the head of the box and never reads
// "AEADNonce".
//
// Thread-safety: every operation may be called from any thread. The key
// pair, the peer key and the secret are replaced together under the store's
// one lock (setExternalPublicKey, clearExternalPublicKey, resetPrivateKey),
// and every seal or open reads them together, so it works either with the
// old peer or with the new one, never a mix. The lock is held only for those
// reads and replacements.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sealwright/aead.hpp"
#include "sealwright/curve.hpp"
#include "sealwright/envelope.hpp"

namespace sealwright {

using OptionalBytes = std::optional<Bytes>;

class KeyExchangeStore {
 public:
  // A placeholder without keys: curve, kdf and aead unknown, SHA-256. Every
  // keyed operation on it fails.
  KeyExchangeStore() = default;

  // Stores the settings, makes a fresh key pair and, for a non-empty text,
  // sets the peer key; the first error ends construction. The settings are
  // not checked here: an unknown curve fails with ErrInvalidCurve(), an
  // unknown kdf or aead at the first seal or open.
  static base::Result<std::shared_ptr<KeyExchangeStore>> Make(KeyExchangeCurve curve,
                                                              HashFunction using_,
                                                              KeyExchangeKDF kdf,
                                                              KeyExchangeAEAD aead,
                                                              std::string_view externalPublicKey);

  KeyExchangeStore(const KeyExchangeStore&) = delete;
  KeyExchangeStore& operator=(const KeyExchangeStore&) = delete;
  ~KeyExchangeStore();

  KeyExchangeCurve curve() const { return curve_; }
  HashFunction hashFunction() const { return hash_; }
  KeyExchangeKDF kdf() const { return kdf_; }
  KeyExchangeAEAD aead() const { return aead_; }

  // The own public key text (empty only in a placeholder).
  std::string LocalPublicKey() const;
  // The peer key text as given, or ErrPublicKeyNotSet().
  base::Result<std::string> ExternalPublicKey() const;
  // The raw shared secret, or ErrPublicKeyNotSet(). Never print it.
  base::Result<Bytes> SharedSecret() const;

  // An empty text makes a new pair; any other loads that private key. A
  // peer that was set is set again with the new pair; if that fails, the new
  // pair stays and no peer remains. A failure to load leaves the store as it was.
  base::Error resetPrivateKey(std::string_view privateKey);
  void clearExternalPublicKey();
  // Clears the peer, then sets the new one: ErrEmptyPublicKey(), a key-text
  // or agreement error, or success. A failed call leaves no peer set.
  base::Error setExternalPublicKey(std::string_view externalPublicKey);

  // Sealing; absent nonces are drawn (KDF nonce 32 bytes, AEAD nonce 12). A
  // caller's AEAD nonce of another length fails with
  // ErrIncorrectParameterSize() and nothing is sealed.
  base::Result<KeyExchangeAEADStore> encryptWithNonces(const OptionalBytes& kdfNonce,
                                                       std::string_view plaintext,
                                                       const OptionalBytes& aeadNonce,
                                                       std::string_view additionalData) const;
  base::Result<KeyExchangeAEADStore> encrypt(std::string_view plaintext,
                                             std::string_view additionalData) const;
  // The record {"Type","ID","Data"} of three texts, as JSON, sealed.
  base::Result<KeyExchangeAEADStore> encodeJSONAndEncryptWithNonces(
      std::string_view type, std::string_view id, std::string_view data,
      const OptionalBytes& kdfNonce, const OptionalBytes& aeadNonce,
      std::string_view additionalData) const;
  base::Result<KeyExchangeAEADStore> encodeJSONAndEncrypt(std::string_view type,
                                                          std::string_view id,
                                                          std::string_view data,
                                                          std::string_view additionalData) const;
  // Any record, written as compact JSON in its own key order, sealed.
  base::Result<KeyExchangeAEADStore> encodeJSONAndEncryptWithNonces(
      const OrderedJson& record, const OptionalBytes& kdfNonce, const OptionalBytes& aeadNonce,
      std::string_view additionalData) const;
  base::Result<KeyExchangeAEADStore> encodeJSONAndEncrypt(const OrderedJson& record,
                                                          std::string_view additionalData) const;

  // Opening the four base64 texts of an envelope: ErrPublicKeyNotSet(),
  // ErrInvalidFormat() for a text that is not base64, ErrInvalidKDF(),
  // ErrInvalidAEAD(), or the cipher's error.
  base::Result<Bytes> decrypt(std::string_view kdfNonce, std::string_view ciphertext,
                              std::string_view aeadNonce, std::string_view additionalData) const;
  base::Result<Bytes> decryptAEADStore(const KeyExchangeAEADStore& envelope) const;

 private:
  struct Peer {
    std::string key;  // the text as given
    Bytes secret;
  };
  // The peer as one unit, or ErrPublicKeyNotSet().
  base::Result<Bytes> Secret() const;

  KeyExchangeCurve curve_ = KeyExchangeCurve::unknown;
  HashFunction hash_ = HashFunction::sha256;
  KeyExchangeKDF kdf_ = KeyExchangeKDF::unknown;
  KeyExchangeAEAD aead_ = KeyExchangeAEAD::unknown;

  mutable std::mutex mu_;
  std::string privateKey_;      // under mu_
  std::string localPublicKey_;  // under mu_
  std::optional<Peer> peer_;    // under mu_
};

// X25519, HKDF with SHA-256 / SHA-384 / SHA-512, AES-GCM, a fresh key pair
// and the given peer key (none for an empty text).
base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store(
    std::string_view externalPublicKey);
base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchange_Curve25519_SHA384_HKDF_AESGCM_Store(
    std::string_view externalPublicKey);
base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchange_Curve25519_SHA512_HKDF_AESGCM_Store(
    std::string_view externalPublicKey);

}  // namespace sealwright
