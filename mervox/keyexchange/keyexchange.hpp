// mervox/keyexchange: the key store and the encrypted envelope of the local
// control channel.
//
// Every message between the tray app and the agent is an AEADStore: X25519
// key agreement between the two sides' key pairs, HKDF-SHA256 deriving a fresh
// 32-byte key per message (salt = the envelope's KDFNonce, info = its
// AdditionalData), and AES-256-GCM with a 12-byte nonce and a 16-byte tag. The
// additional data is the sender's Unix time in milliseconds as decimal text;
// TimestampGate refuses stamps that are stale or replayed.
//
// Thread-safety: a Store is immutable after construction (SetExternalPublicKey
// is for construction time and must not race with other calls); its const
// operations may run on any number of threads at once, each derivation keeping
// its own salt. TimestampGate is thread-safe. The error values are shared
// constants compared by identity (err.Is(ErrDecrypt())).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace mervox::keyexchange {

// Fixed errors of the package (text in the comment).
const base::Error& ErrMarsal();             // "marshal error"
const base::Error& ErrEncrypt();            // "encrypt error"
const base::Error& ErrUnmarsal();           // "unmarshal error"
const base::Error& ErrUnmarsalAEADStore();  // "AEADStore unmarshal error"
const base::Error& ErrDeriveKey();          // "derive key error"
const base::Error& ErrDecrypt();            // "decrypt error"
const base::Error& ErrAdditionalData();     // "additional data authentication error"
const base::Error& ErrPublicKeyNotSet();    // "external public key not set"

// Sizes of the scheme.
inline constexpr size_t kKeySize = 32;        // X25519 keys and secret, AES-256 key
inline constexpr size_t kHashSize = 32;       // SHA-256 digest, the KDF nonce's size
inline constexpr size_t kAEADNonceSize = 12;  // AES-GCM nonce
inline constexpr size_t kAEADTagSize = 16;    // AES-GCM tag

// Byte strings are held in std::string. An absent nonce (std::nullopt) is
// drawn fresh; an empty one is used as given.
using Bytes = std::string;
using OptionalBytes = std::optional<Bytes>;

// The envelope. JSON: {"KDFNonce":..,"Ciphertext":..,"AEADNonce":..,"AdditionalData":..}
// in that order, no white space, each value standard base64 with padding.
struct AEADStore {
  Bytes KDFNonce;
  Bytes Ciphertext;      // the AEAD nonce, then the encrypted bytes, then the tag
  Bytes AEADNonce;       // the same 12 bytes that open Ciphertext
  Bytes AdditionalData;  // decimal millisecond stamp

  friend bool operator==(const AEADStore&, const AEADStore&) = default;
};

// The envelope's JSON text.
std::string MarshalAEADStore(const AEADStore& s);
// Reads an envelope: unknown keys are ignored, a missing or null key leaves its
// field empty; anything else that is not base64 text fails (ErrUnmarsalAEADStore).
base::Result<AEADStore> UnmarshalAEADStore(std::string_view json);

enum class Curve { X25519 };
enum class Hash { SHA256 };

// A derived key with the salt it was derived with. The salt travels with the
// key, so concurrent derivations never see each other's salt.
struct DerivedKey {
  Bytes key;
  Bytes nonce;
};

class KDF {
 public:
  virtual ~KDF() = default;
  // Derives a key of the hash's digest size from the raw shared secret given
  // as standard base64. An absent nonce becomes digest-size random bytes.
  // Any failure is ErrDeriveKey().
  virtual base::Result<DerivedKey> DeriveKey(std::string_view sharedSecret, Hash hash,
                                             const OptionalBytes& nonce,
                                             std::string_view additionalData) const = 0;
};

// HKDF (RFC 5869, extract then expand).
class HKDF final : public KDF {
 public:
  base::Result<DerivedKey> DeriveKey(std::string_view sharedSecret, Hash hash,
                                     const OptionalBytes& nonce,
                                     std::string_view additionalData) const override;
};

class AEAD {
 public:
  virtual ~AEAD() = default;
  // Opens ciphertext without its first aeadNonce.size() bytes, with aeadNonce
  // as the nonce. Any failure is ErrDecrypt().
  virtual base::Result<Bytes> Decrypt(std::string_view key, std::string_view ciphertext,
                                      std::string_view aeadNonce,
                                      std::string_view additionalData) const = 0;
  // Seals plaintext; an absent aeadNonce becomes 12 random bytes. Gives the
  // whole envelope with kdfNonce in it.
  virtual base::Result<AEADStore> Encrypt(std::string_view key, std::string_view kdfNonce,
                                          std::string_view plaintext,
                                          const OptionalBytes& aeadNonce,
                                          std::string_view additionalData) const = 0;
};

// AES-256-GCM, nonce 12 bytes, tag 16 bytes.
class AESGCM final : public AEAD {
 public:
  base::Result<Bytes> Decrypt(std::string_view key, std::string_view ciphertext,
                              std::string_view aeadNonce,
                              std::string_view additionalData) const override;
  base::Result<AEADStore> Encrypt(std::string_view key, std::string_view kdfNonce,
                                  std::string_view plaintext, const OptionalBytes& aeadNonce,
                                  std::string_view additionalData) const override;
};

// The additional-data check handed to the envelope reader: gives whether the
// stamp is accepted, or an error (a stamp that is not a number).
using AuthFunc = std::function<base::Result<bool>(std::string_view additionalData)>;
// Reads a plaintext into the caller's record; an error means it does not fit.
using PlaintextReader = std::function<base::Error(std::string_view plaintext)>;

// A JSON record type that nlohmann can read (from_json).
template <typename T>
concept JSONReadable = requires(const base::Json& j, T& t) {
  j.get_to(t);
};

// The key store: own X25519 key pair and, once set, the peer's public key and
// the shared secret. Move-only; the private key is wiped on destruction.
class Store {
 public:
  // An empty privateKey makes a fresh pair; otherwise it is the standard
  // base64 of the raw 32-byte private key. A non-empty externalPublicKey is
  // set with SetExternalPublicKey; its error is returned.
  static base::Result<Store> NewWithPrivateKey(Curve curve, Hash hash,
                                               std::shared_ptr<const KDF> kdf,
                                               std::shared_ptr<const AEAD> aead,
                                               std::string_view privateKey,
                                               std::string_view externalPublicKey);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Sets the peer: "empty key", a base64 error, a curve error (not 32 bytes,
  // low-order point) or success; on success the shared secret is computed.
  base::Error SetExternalPublicKey(std::string_view key);

  // The peer key as given and the base64 of the raw shared secret; both empty
  // until a peer is set. Never print them.
  const std::string& ExternalPublicKey() const { return externalPublicKey_; }
  const std::string& SharedSecret() const { return sharedSecret_; }
  // Standard base64 of the raw 32-byte own public key (44 characters).
  std::string PublicKeyBase64() const;

  // "-----BEGIN PUBLIC KEY-----\n<44 base64 characters>\n-----END PUBLIC KEY-----\n":
  // the raw key, not a DER structure.
  base::Result<std::string> PublicKeyPEM() const;

  // Sealing. Absent nonces are drawn fresh (KDF nonce 32 bytes, AEAD nonce 12).
  base::Result<AEADStore> EncryptWithNonces(const OptionalBytes& symmetricKeyNonce,
                                            std::string_view plaintext,
                                            const OptionalBytes& aeadNonce,
                                            std::string_view additionalData) const;
  // The JSON text of value, sealed, written as the envelope's JSON.
  base::Result<std::string> EncodeJSONAndEncryptToJSONWithNonces(
      const OptionalBytes& symmetricKeyNonce, const base::Json& value,
      const OptionalBytes& aeadNonce, std::string_view additionalData) const;
  base::Result<std::string> EncodeJSONAndEncryptToJSON(const base::Json& value,
                                                       std::string_view additionalData) const;
  // Seals JSON text that the caller wrote itself (when its key order matters)
  // with fresh nonces, and writes the envelope's JSON.
  base::Result<std::string> EncryptToJSON(std::string_view plaintext,
                                          std::string_view additionalData) const;

  // Opening: ErrPublicKeyNotSet(), ErrDeriveKey() or ErrDecrypt().
  base::Result<Bytes> Decrypt(std::string_view symmetricKeyNonce, std::string_view ciphertext,
                              std::string_view aeadNonce, std::string_view additionalData) const;
  base::Result<Bytes> DecryptAEADStore(const AEADStore& s) const;

  // Envelope JSON, decryption, plaintext into the destination, then the
  // additional-data check, in this order: ErrUnmarsalAEADStore(), the error of
  // Decrypt as it is, ErrUnmarsal(), authFunc's error as it is, or
  // ErrAdditionalData() when authFunc refuses. An empty authFunc accepts any
  // stamp. The destination may be written even on failure: use it only on success.
  base::Error UnmarshalJSONAndDecryptFromJSONWithADCheck(std::string_view jsonData,
                                                         const PlaintextReader& into,
                                                         const AuthFunc& authFunc) const;
  template <JSONReadable T>
  base::Error UnmarshalJSONAndDecryptFromJSONWithADCheck(std::string_view jsonData, T& v,
                                                         const AuthFunc& authFunc) const {
    return UnmarshalJSONAndDecryptFromJSONWithADCheck(
        jsonData,
        PlaintextReader([&v](std::string_view plaintext) { return ReadJSONInto(plaintext, v); }),
        authFunc);
  }
  // Without a check of the additional data.
  template <JSONReadable T>
  base::Error UnmarshalJSONAndDecryptFromJSON(std::string_view jsonData, T& v) const {
    return UnmarshalJSONAndDecryptFromJSONWithADCheck(jsonData, v, AuthFunc());
  }

  // Parses plaintext as one JSON document and reads it into v; any failure
  // (syntax, a value of the wrong type) is an error carrying the reader's text.
  template <JSONReadable T>
  static base::Error ReadJSONInto(std::string_view plaintext, T& v) {
    auto j = base::ParseJSON(plaintext);
    if (!j.ok()) return j.error();
    try {
      j->get_to(v);
    } catch (const std::exception& e) {
      return base::Error(base::ErrorKind::Data, e.what());
    }
    return {};
  }

 private:
  Store() = default;

  Curve curve_ = Curve::X25519;
  Hash hash_ = Hash::SHA256;
  std::shared_ptr<const KDF> kdf_;
  std::shared_ptr<const AEAD> aead_;
  unsigned char ecdhPrivateKey_[kKeySize] = {};
  unsigned char ecdhPublicKey_[kKeySize] = {};
  std::string externalPublicKey_;
  std::string sharedSecret_;
};

// X25519, SHA-256, HKDF, AES-GCM, a fresh key pair and the given peer key (an
// empty one leaves the store without a peer, which is no error).
base::Result<Store> New_Curve25519_SHA256_HKDF_AESGCM(std::string_view externalPublicKey);

// The current Unix time in whole milliseconds on `clock` (fraction dropped).
int64_t CurrentTimestamp(base::Clock& clock = base::DefaultClock());
std::string CurrentTimestampString(base::Clock& clock = base::DefaultClock());
Bytes CurrentTimestampBytes(base::Clock& clock = base::DefaultClock());

// The outcome of AuthTimestamp: accepted (with the stamp) or refused.
struct TimestampAuth {
  bool ok = false;
  int64_t timestamp = 0;
};

// Reads additionalData as a decimal signed 64-bit stamp n (a parse error is
// returned in Go's wording, e.g. `strconv.ParseInt: parsing "x": invalid
// syntax`) and accepts it when n > latestTimestamp and 0 <= now - n <= 10 ms.
base::Result<TimestampAuth> AuthTimestamp(std::string_view additionalData, int64_t latestTimestamp,
                                          base::Clock& clock = base::DefaultClock());

// The last accepted stamp of one agent run, with AuthTimestamp's check and the
// store of an accepted stamp done as one indivisible step. Its lock is its own
// and held only for the check, so no caller waits behind a slow request.
class TimestampGate {
 public:
  // The first last-accepted stamp is the clock's current millisecond, so
  // envelopes sealed before the gate was made are refused.
  explicit TimestampGate(base::Clock& clock = base::DefaultClock());
  TimestampGate(base::Clock& clock, int64_t latestTimestamp);

  // AuthTimestamp against the last accepted stamp; an accepted stamp becomes
  // the new last one. Gives the full outcome (for the caller's diagnostics).
  base::Result<TimestampAuth> Check(std::string_view additionalData);
  // The same, shaped as an AuthFunc result.
  base::Result<bool> Authenticate(std::string_view additionalData);
  int64_t Latest() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  int64_t latest_;
};

}  // namespace mervox::keyexchange
