/*
 * Agrees on a shared secret with a peer over X25519 and uses it to seal and open messages carried
 * in an AEADStore envelope. SetExternalPublicKey computes the secret and keeps it as base64; until
 * it has succeeded, encrypting and decrypting fail. To seal, the KDF derives a key from the secret
 * and a salt, and the AEAD encrypts under that key; the envelope carries the salt, so opening can
 * repeat the derivation. With HKDF and AESGCM the additional data enters both steps, so changing
 * it changes the key as well as the tag.
 */
#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "base/base64.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "mervox/keyexchange/primitives.hpp"

namespace mervox::keyexchange {

namespace {

std::string_view View(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Sets the length of both the derived key and a generated salt. AESGCM accepts the key only if
// this equals kKeySize. The return after the switch covers values outside the enum.
size_t DigestSize(Hash hash) {
  switch (hash) {
    case Hash::SHA256:
      return kHashSize;
  }
  return kHashSize;
}

// Wipes a secret held in a std::string once it is no longer needed.
class Wiped {
 public:
  // Keeps a reference, so it wipes what the string holds when the scope ends, not what it held
  // here. Declare it after the string, so that it is destroyed first.
  explicit Wiped(Bytes& b) : b_(b) {}
  ~Wiped() { OPENSSL_cleanse(b_.data(), b_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Bytes& b_;
};

}  // namespace

// ---- HKDF ----

base::Result<DerivedKey> HKDF::DeriveKey(std::string_view sharedSecret, Hash hash,
                                         const OptionalBytes& nonce,
                                         std::string_view additionalData) const {
  const size_t size = DigestSize(hash);
  DerivedKey out;
  // A nonce that is present but empty counts as given and is used as the salt; only an absent one
  // is replaced by random bytes.
  if (nonce) {
    out.nonce = *nonce;
  } else {
    auto fresh = internal::RandomBytes(size);
    if (!fresh.ok()) return ErrDeriveKey();
    out.nonce = std::move(fresh).value();
  }
  // The secret arrives as base64, the form in which Store keeps it, and HKDF runs on the decoded
  // bytes.
  auto secret = base::Base64Decode(sharedSecret);
  if (!secret.ok()) return ErrDeriveKey();
  Wiped wipe(*secret);
  auto key = internal::HKDFSHA256(*secret, out.nonce, additionalData, size);
  if (!key.ok()) return ErrDeriveKey();
  out.key = std::move(key).value();
  return out;
}

// ---- AESGCM ----

base::Result<Bytes> AESGCM::Decrypt(std::string_view key, std::string_view ciphertext,
                                    std::string_view aeadNonce,
                                    std::string_view additionalData) const {
  // The second test keeps substr below from throwing. A ciphertext of just 12 bytes passes it but
  // leaves an empty box, which AESGCMOpen rejects for lack of a tag.
  if (aeadNonce.size() != kAEADNonceSize || ciphertext.size() < aeadNonce.size()) {
    return ErrDecrypt();
  }
  // Encrypt puts the nonce in front of the box, so that prefix is skipped by length; the nonce
  // used is the separate argument.
  auto plain =
      internal::AESGCMOpen(key, aeadNonce, ciphertext.substr(aeadNonce.size()), additionalData);
  if (!plain.ok()) return ErrDecrypt();
  return plain;
}

base::Result<AEADStore> AESGCM::Encrypt(std::string_view key, std::string_view kdfNonce,
                                        std::string_view plaintext, const OptionalBytes& aeadNonce,
                                        std::string_view additionalData) const {
  Bytes nonce;
  if (aeadNonce) {
    nonce = *aeadNonce;
  } else {
    auto fresh = internal::RandomBytes(kAEADNonceSize);
    if (!fresh.ok()) return fresh.error();
    nonce = std::move(fresh).value();
  }
  // A nonce given by the caller is not measured here; AESGCMSeal rejects a wrong length. The same
  // nonce must not be used twice under one key, or GCM loses its protection.
  auto box = internal::AESGCMSeal(key, nonce, plaintext, additionalData);
  if (!box.ok()) return box.error();
  AEADStore s;
  s.KDFNonce = Bytes(kdfNonce);
  s.Ciphertext.reserve(nonce.size() + box->size());
  // Layout is nonce || ciphertext || tag, so 5 bytes of plaintext give 12 + 5 + 16 = 33. The nonce
  // is also stored on its own, which is why it is copied here and moved only below.
  s.Ciphertext = nonce;
  s.Ciphertext += *box;
  s.AEADNonce = std::move(nonce);
  s.AdditionalData = Bytes(additionalData);
  return s;
}

// ---- Store ----

base::Result<Store> Store::NewWithPrivateKey(Curve curve, Hash hash, std::shared_ptr<const KDF> kdf,
                                             std::shared_ptr<const AEAD> aead,
                                             std::string_view privateKey,
                                             std::string_view externalPublicKey) {
  // The encrypt and decrypt methods dereference both pointers without a check, so null is refused
  // here.
  if (!kdf || !aead) return base::Error(base::ErrorKind::Invalid, "keyexchange: no KDF or AEAD");
  Store s;
  s.curve_ = curve;
  s.hash_ = hash;
  s.kdf_ = std::move(kdf);
  s.aead_ = std::move(aead);

  Bytes priv;
  // Bound while priv is still empty; the key assigned later is wiped on every return path.
  Wiped wipe(priv);
  if (privateKey.empty()) {
    auto fresh = internal::RandomBytes(kKeySize);
    if (!fresh.ok()) return fresh.error();
    priv = std::move(fresh).value();
  } else {
    auto decoded = base::Base64Decode(privateKey);
    if (!decoded.ok()) return decoded.error();
    priv = std::move(decoded).value();
  }
  // Must come before the copies: it fails unless priv has exactly kKeySize bytes, and memcpy reads
  // that many without looking at the size.
  auto pub = internal::X25519PublicKey(priv);
  if (!pub.ok()) return pub.error();
  std::memcpy(s.ecdhPrivateKey_, priv.data(), kKeySize);
  std::memcpy(s.ecdhPublicKey_, pub->data(), kKeySize);

  if (!externalPublicKey.empty()) {
    if (auto err = s.SetExternalPublicKey(externalPublicKey)) return err;
  }
  return s;
}

// Starts from an empty store and shares the wiping and clearing done by the assignment.
Store::Store(Store&& o) noexcept { *this = std::move(o); }

Store& Store::operator=(Store&& o) noexcept {
  // Without this check a self-move would wipe its own private key.
  if (this == &o) return *this;
  curve_ = o.curve_;
  hash_ = o.hash_;
  kdf_ = std::move(o.kdf_);
  aead_ = std::move(o.aead_);
  std::memcpy(ecdhPrivateKey_, o.ecdhPrivateKey_, kKeySize);
  std::memcpy(ecdhPublicKey_, o.ecdhPublicKey_, kKeySize);
  OPENSSL_cleanse(o.ecdhPrivateKey_, kKeySize);
  externalPublicKey_ = std::move(o.externalPublicKey_);
  // Wipes the old secret before the move assignment can release its buffer.
  OPENSSL_cleanse(sharedSecret_.data(), sharedSecret_.size());
  sharedSecret_ = std::move(o.sharedSecret_);
  o.externalPublicKey_.clear();
  // A moved-from string has an unspecified value; clearing it makes the source report that no
  // public key is set.
  o.sharedSecret_.clear();
  return *this;
}

Store::~Store() {
  OPENSSL_cleanse(ecdhPrivateKey_, kKeySize);
  OPENSSL_cleanse(sharedSecret_.data(), sharedSecret_.size());
}

base::Error Store::SetExternalPublicKey(std::string_view key) {
  if (key.empty()) return base::Error(base::ErrorKind::Invalid, "empty key");
  auto raw = base::Base64Decode(key);
  if (!raw.ok()) return raw.error();
  // Nothing in the store changes until the agreement has succeeded, so a bad key leaves the
  // previous peer and secret in use.
  auto secret = internal::X25519Agree(View(ecdhPrivateKey_, kKeySize), *raw);
  if (!secret.ok()) return secret.error();
  Wiped wipe(*secret);
  externalPublicKey_ = std::string(key);
  // Assigning could free the old buffer with the previous secret still in it, so it is wiped
  // first.
  OPENSSL_cleanse(sharedSecret_.data(), sharedSecret_.size());
  sharedSecret_ = base::Base64Encode(*secret);
  return {};
}

std::string Store::PublicKeyBase64() const {
  return base::Base64Encode(View(ecdhPublicKey_, kKeySize));
}

base::Result<std::string> Store::PublicKeyPEM() const {
  // RFC 7468 text of the raw key: body lines of at most 64 characters (the
  // 44 characters of a 32-byte key fit on one), no header lines.
  const std::string body = PublicKeyBase64();
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  // substr stops at the end of the body, so the last line may be short. For 44 characters the loop
  // runs once.
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  out += "-----END PUBLIC KEY-----\n";
  return out;
}

base::Result<AEADStore> Store::EncryptWithNonces(const OptionalBytes& symmetricKeyNonce,
                                                 std::string_view plaintext,
                                                 const OptionalBytes& aeadNonce,
                                                 std::string_view additionalData) const {
  if (sharedSecret_.empty()) {
    return base::Error(base::ErrorKind::Invalid, ErrPublicKeyNotSet().Text());
  }
  // Without a symmetricKeyNonce HKDF draws a fresh salt, so each message gets its own key. The
  // salt comes back in key->nonce and must travel in the envelope.
  auto key = kdf_->DeriveKey(sharedSecret_, hash_, symmetricKeyNonce, additionalData);
  if (!key.ok()) return ErrDeriveKey();
  Wiped wipe(key->key);
  auto sealed = aead_->Encrypt(key->key, key->nonce, plaintext, aeadNonce, additionalData);
  if (!sealed.ok()) return ErrEncrypt();
  return sealed;
}

base::Result<std::string> Store::EncodeJSONAndEncryptToJSONWithNonces(
    const OptionalBytes& symmetricKeyNonce, const base::Json& value, const OptionalBytes& aeadNonce,
    std::string_view additionalData) const {
  const std::string plaintext = base::DumpJSON(value);
  auto sealed = EncryptWithNonces(symmetricKeyNonce, plaintext, aeadNonce, additionalData);
  if (!sealed.ok()) return sealed.error();
  return MarshalAEADStore(*sealed);
}

base::Result<std::string> Store::EncodeJSONAndEncryptToJSON(const base::Json& value,
                                                            std::string_view additionalData) const {
  // Passing nullopt twice leaves both the salt and the AEAD nonce to be generated.
  return EncodeJSONAndEncryptToJSONWithNonces(std::nullopt, value, std::nullopt, additionalData);
}

base::Result<std::string> Store::EncryptToJSON(std::string_view plaintext,
                                               std::string_view additionalData) const {
  auto sealed = EncryptWithNonces(std::nullopt, plaintext, std::nullopt, additionalData);
  if (!sealed.ok()) return sealed.error();
  return MarshalAEADStore(*sealed);
}

base::Result<Bytes> Store::Decrypt(std::string_view symmetricKeyNonce, std::string_view ciphertext,
                                   std::string_view aeadNonce,
                                   std::string_view additionalData) const {
  if (sharedSecret_.empty()) return ErrPublicKeyNotSet();
  // The envelope's salt is used as it came, an empty one included.
  auto key = kdf_->DeriveKey(sharedSecret_, hash_, Bytes(symmetricKeyNonce), additionalData);
  if (!key.ok()) return ErrDeriveKey();
  Wiped wipe(key->key);
  auto plain = aead_->Decrypt(key->key, ciphertext, aeadNonce, additionalData);
  if (!plain.ok()) return ErrDecrypt();
  return plain;
}

base::Result<Bytes> Store::DecryptAEADStore(const AEADStore& s) const {
  return Decrypt(s.KDFNonce, s.Ciphertext, s.AEADNonce, s.AdditionalData);
}

base::Error Store::UnmarshalJSONAndDecryptFromJSONWithADCheck(std::string_view jsonData,
                                                              const PlaintextReader& into,
                                                              const AuthFunc& authFunc) const {
  auto envelope = UnmarshalAEADStore(jsonData);
  if (!envelope.ok()) return ErrUnmarsalAEADStore();
  auto plaintext = DecryptAEADStore(*envelope);
  if (!plaintext.ok()) return plaintext.error();
  // An error from the reader converts to true, so both a missing reader and a failed one end here,
  // and the reader's own error is not passed on.
  if (!into || into(*plaintext)) return ErrUnmarsal();
  // The additional data has been through decryption by now, so with AESGCM it is authenticated.
  // The reader has already run, so callers must not act on its result until this method returns
  // without an error.
  if (authFunc) {
    auto accepted = authFunc(envelope->AdditionalData);
    if (!accepted.ok()) return accepted.error();
    if (!*accepted) return ErrAdditionalData();
  }
  return {};
}

// With an empty externalPublicKey the store is still built, but it cannot encrypt or decrypt until
// SetExternalPublicKey succeeds.
base::Result<Store> New_Curve25519_SHA256_HKDF_AESGCM(std::string_view externalPublicKey) {
  return Store::NewWithPrivateKey(Curve::X25519, Hash::SHA256, std::make_shared<HKDF>(),
                                  std::make_shared<AESGCM>(), "", externalPublicKey);
}

}  // namespace mervox::keyexchange
