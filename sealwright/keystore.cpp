/*
 * Keeps one key pair and at most one peer, and seals or opens data with keys derived from their
 * shared secret. The secret is computed when either side changes, not per message; sealing and
 * opening copy it out under mu_ and mix it with the salt and the additional data into that
 * message's key. All sealing calls end in encryptWithNonces, and decryptAEADStore ends in decrypt.
 * Make fixes the settings and creates the key pair before a peer is set, and that order is needed.
 */
#include "sealwright/keystore.hpp"

#include "base/base64.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/openssl_util.hpp"

namespace sealwright {

using internal::Wipe;

base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchangeStore::Make(
    KeyExchangeCurve curve, HashFunction using_, KeyExchangeKDF kdf, KeyExchangeAEAD aead,
    std::string_view externalPublicKey) {
  auto s = std::make_shared<KeyExchangeStore>();
  s->curve_ = curve;
  s->hash_ = using_;
  s->kdf_ = kdf;
  s->aead_ = aead;
  // The own pair must come first: setExternalPublicKey runs the agreement with privateKey_, which
  // is still empty at this point.
  if (auto err = s->resetPrivateKey("")) return err;
  if (!externalPublicKey.empty()) {
    if (auto err = s->setExternalPublicKey(externalPublicKey)) return err;
  }
  return s;
}

// Overwrites the private key and the secret before their memory is freed. No lock is taken, since
// no other thread may still use a store being destroyed.
KeyExchangeStore::~KeyExchangeStore() {
  Wipe(privateKey_);
  if (peer_) Wipe(peer_->secret);
}

std::string KeyExchangeStore::LocalPublicKey() const {
  std::lock_guard l(mu_);
  return localPublicKey_;
}

base::Result<std::string> KeyExchangeStore::ExternalPublicKey() const {
  std::lock_guard l(mu_);
  if (!peer_) return ErrPublicKeyNotSet();
  return peer_->key;
}

base::Result<Bytes> KeyExchangeStore::SharedSecret() const { return Secret(); }

// Hands out a copy, so derivation and cipher run without the lock and a peer change in the
// meantime cannot alter a seal under way.
base::Result<Bytes> KeyExchangeStore::Secret() const {
  std::lock_guard l(mu_);
  if (!peer_) return ErrPublicKeyNotSet();
  return peer_->secret;
}

base::Error KeyExchangeStore::resetPrivateKey(std::string_view privateKey) {
  // The new pair is made before any member is touched, which is how a bad key text leaves the
  // store unchanged.
  auto keys = KeyExchangeCurveKeys(curve_, privateKey);
  if (!keys.ok()) return keys.error();
  std::lock_guard l(mu_);
  Wipe(privateKey_);
  privateKey_ = std::move(keys->privateKey);
  localPublicKey_ = std::move(keys->publicKey);
  // A moved-from string has unspecified content, so it is wiped as well in case key characters
  // stayed behind.
  Wipe(keys->privateKey);
  if (!peer_) return {};
  auto secret = CreateSharedSecret(curve_, privateKey_, peer_->key);
  // The old secret belongs to the replaced private key, so it goes whether or not the new
  // agreement worked.
  Wipe(peer_->secret);
  if (!secret.ok()) {
    peer_.reset();
    return secret.error();
  }
  peer_->secret = std::move(*secret);
  return {};
}

void KeyExchangeStore::clearExternalPublicKey() {
  std::lock_guard l(mu_);
  if (peer_) Wipe(peer_->secret);
  peer_.reset();
}

base::Error KeyExchangeStore::setExternalPublicKey(std::string_view externalPublicKey) {
  // Held across the agreement as well, so other threads never see the gap between clearing the old
  // peer and storing the new one.
  std::lock_guard l(mu_);
  if (peer_) Wipe(peer_->secret);
  peer_.reset();
  if (externalPublicKey.empty()) return ErrEmptyPublicKey();
  auto secret = CreateSharedSecret(curve_, privateKey_, externalPublicKey);
  if (!secret.ok()) return secret.error();
  peer_ = Peer{std::string(externalPublicKey), std::move(*secret)};
  return {};
}

base::Result<KeyExchangeAEADStore> KeyExchangeStore::encryptWithNonces(
    const OptionalBytes& kdfNonce, std::string_view plaintext, const OptionalBytes& aeadNonce,
    std::string_view additionalData) const {
  auto secret = Secret();
  if (!secret.ok()) return secret.error();
  // A given salt is taken as it is, with no length check here, unlike the AEAD nonce below.
  auto salt = kdfNonce ? base::Result<Bytes>(*kdfNonce) : AEADRandomKey(aead_);
  if (!salt.ok()) return salt.error();
  auto nonce = aeadNonce ? base::Result<Bytes>(*aeadNonce) : AEADRandomNonce(aead_);
  if (!nonce.ok()) return nonce.error();
  if (nonce->size() != kAEADNonceSize) return ErrIncorrectParameterSize();
  // additionalData is used twice, here as derivation input and below in the cipher call. Both take
  // it raw; it is encoded only for the returned envelope.
  auto key = KeyExchangeSymmetricKey(*secret, hash_, kdf_, *salt, additionalData);
  Wipe(*secret);
  if (!key.ok()) return key.error();
  auto box = AEADEncrypt(aead_, *key, plaintext, *nonce, additionalData);
  Wipe(*key);
  if (!box.ok()) return box.error();
  // AEADEncrypt already returns the box as base64, so it is moved in as it is while the other
  // three fields are encoded here.
  return KeyExchangeAEADStore{base::Base64Encode(*salt), std::move(*box),
                              base::Base64Encode(*nonce), base::Base64Encode(additionalData)};
}

// With both nonces absent, each call draws new ones. Fixed nonces used twice would repeat key and
// nonce, which GCM must never do for different plaintexts.
base::Result<KeyExchangeAEADStore> KeyExchangeStore::encrypt(
    std::string_view plaintext, std::string_view additionalData) const {
  return encryptWithNonces(std::nullopt, plaintext, std::nullopt, additionalData);
}

base::Result<KeyExchangeAEADStore> KeyExchangeStore::encodeJSONAndEncryptWithNonces(
    std::string_view type, std::string_view id, std::string_view data,
    const OptionalBytes& kdfNonce, const OptionalBytes& aeadNonce,
    std::string_view additionalData) const {
  KeyExchangeTypeIDAndData r{std::string(type), std::string(id), std::string(data)};
  // ToJSON() gives an OrderedJson, so this picks the record overload and does not call itself.
  return encodeJSONAndEncryptWithNonces(r.ToJSON(), kdfNonce, aeadNonce, additionalData);
}

base::Result<KeyExchangeAEADStore> KeyExchangeStore::encodeJSONAndEncrypt(
    std::string_view type, std::string_view id, std::string_view data,
    std::string_view additionalData) const {
  return encodeJSONAndEncryptWithNonces(type, id, data, std::nullopt, std::nullopt, additionalData);
}

base::Result<KeyExchangeAEADStore> KeyExchangeStore::encodeJSONAndEncryptWithNonces(
    const OrderedJson& record, const OptionalBytes& kdfNonce, const OptionalBytes& aeadNonce,
    std::string_view additionalData) const {
  // Fails early, before the record is written, when no peer is known.
  if (auto peer = ExternalPublicKey(); !peer.ok()) return peer.error();
  auto text = WriteJSON(record);
  if (!text.ok()) return text.error();
  return encryptWithNonces(kdfNonce, *text, aeadNonce, additionalData);
}

base::Result<KeyExchangeAEADStore> KeyExchangeStore::encodeJSONAndEncrypt(
    const OrderedJson& record, std::string_view additionalData) const {
  return encodeJSONAndEncryptWithNonces(record, std::nullopt, std::nullopt, additionalData);
}

base::Result<Bytes> KeyExchangeStore::decrypt(std::string_view kdfNonce,
                                              std::string_view ciphertext,
                                              std::string_view aeadNonce,
                                              std::string_view additionalData) const {
  auto secret = Secret();
  if (!secret.ok()) return secret.error();
  auto salt = base::Base64Decode(kdfNonce);
  // Sealing derived the key from the raw additional data, so the text is decoded before
  // derivation.
  auto ad = base::Base64Decode(additionalData);
  if (!salt.ok() || !ad.ok()) {
    Wipe(*secret);
    return ErrInvalidFormat();
  }
  auto key = KeyExchangeSymmetricKey(*secret, hash_, kdf_, *salt, *ad);
  Wipe(*secret);
  if (!key.ok()) return key.error();
  // The box and the additional data go in still as base64, unlike in encryptWithNonces. A box that
  // is not base64 is therefore reported by this call and not by the check above.
  auto plain = AEADDecrypt(aead_, *key, ciphertext, aeadNonce, additionalData);
  Wipe(*key);
  return plain;
}

base::Result<Bytes> KeyExchangeStore::decryptAEADStore(const KeyExchangeAEADStore& e) const {
  return decrypt(e.kdfNonce, e.ciphertext, e.aeadNonce, e.additionalData);
}

base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store(
    std::string_view externalPublicKey) {
  return KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha256,
                                KeyExchangeKDF::hkdf, KeyExchangeAEAD::aesgcm, externalPublicKey);
}
base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchange_Curve25519_SHA384_HKDF_AESGCM_Store(
    std::string_view externalPublicKey) {
  return KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha384,
                                KeyExchangeKDF::hkdf, KeyExchangeAEAD::aesgcm, externalPublicKey);
}
base::Result<std::shared_ptr<KeyExchangeStore>> KeyExchange_Curve25519_SHA512_HKDF_AESGCM_Store(
    std::string_view externalPublicKey) {
  return KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha512,
                                KeyExchangeKDF::hkdf, KeyExchangeAEAD::aesgcm, externalPublicKey);
}

}  // namespace sealwright
