// sealwright/curve: key pairs and key agreement on X25519, P-256, P-384 and
// P-521, on OpenSSL 3 EVP.
//
// Keys are raw bytes as the key texts carry them: X25519 private and public
// keys are 32 bytes; a NIST private key is the scalar (32, 48 or 66 bytes,
// big-endian) and a NIST public key is x then y, each of the field's size,
// with no prefix byte. Key agreement gives the raw secret (X25519's 32 bytes,
// or the x-coordinate of the shared point for the NIST curves).
//
// Key texts are standard base64 of those bytes, read strictly. Reading a text
// that is not base64 (or an empty public key text) fails with ErrInvalidKey();
// a wrong byte count with ErrIncorrectKeySize(); a NIST public key that is no
// point of its curve, or an X25519 agreement with a low-order point, with
// ErrInvalidPoint(); a NIST scalar outside 1..n-1 with ErrInvalidScalar().
//
// Values; every function is thread-safe. Private bytes are wiped when a
// PrivateKey is destroyed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace sealwright {

using Bytes = std::string;

enum class KeyExchangeCurve { unknown, curve25519, p256, p384, p521 };

// The raw key sizes of a curve (0 for unknown).
struct CurveSizes {
  size_t privateKey;
  size_t publicKey;
  size_t sharedSecret;
};
CurveSizes SizesOf(KeyExchangeCurve curve);

class PublicKey {
 public:
  KeyExchangeCurve curve() const { return curve_; }
  const Bytes& rawRepresentation() const { return raw_; }

  // Reads raw bytes of the curve (checks the length and, for the NIST
  // curves, that the point lies on the curve).
  static base::Result<PublicKey> FromRaw(KeyExchangeCurve curve, std::string_view raw);

 private:
  friend class PrivateKey;
  PublicKey(KeyExchangeCurve c, Bytes raw) : curve_(c), raw_(std::move(raw)) {}
  KeyExchangeCurve curve_;
  Bytes raw_;
};

class PrivateKey {
 public:
  // A new random key. NIST keys are made compact-representable: the public
  // point's y is the smaller of y and p - y, so x alone determines it.
  static base::Result<PrivateKey> Generate(KeyExchangeCurve curve);
  static base::Result<PrivateKey> FromRaw(KeyExchangeCurve curve, std::string_view raw);

  PrivateKey(const PrivateKey&);
  PrivateKey& operator=(const PrivateKey&);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  KeyExchangeCurve curve() const { return curve_; }
  const Bytes& rawRepresentation() const { return raw_; }
  const PublicKey& publicKey() const { return public_; }
  // The raw bytes of the key agreement with peer (of the same curve).
  base::Result<Bytes> sharedSecretFromKeyAgreementData(const PublicKey& peer) const;

 private:
  PrivateKey(KeyExchangeCurve c, Bytes raw, PublicKey pub)
      : curve_(c), raw_(std::move(raw)), public_(std::move(pub)) {}
  KeyExchangeCurve curve_;
  Bytes raw_;
  PublicKey public_;
};

// Key texts per curve. The private-key readers make a new key for an empty
// text; the forms without an argument always make one.
base::Result<PrivateKey> Curve25519PrivateStore();
base::Result<PrivateKey> Curve25519PrivateStore(std::string_view text);
base::Result<PublicKey> Curve25519PublicStore(std::string_view text);
base::Result<PrivateKey> P256PrivateStore();
base::Result<PrivateKey> P256PrivateStore(std::string_view text);
base::Result<PublicKey> P256PublicStore(std::string_view text);
base::Result<PrivateKey> P384PrivateStore();
base::Result<PrivateKey> P384PrivateStore(std::string_view text);
base::Result<PublicKey> P384PublicStore(std::string_view text);
base::Result<PrivateKey> P521PrivateStore();
base::Result<PrivateKey> P521PrivateStore(std::string_view text);
base::Result<PublicKey> P521PublicStore(std::string_view text);

// The same for any curve; unknown fails with ErrInvalidCurve().
base::Result<PrivateKey> PrivateStore(KeyExchangeCurve curve, std::string_view text);
base::Result<PublicKey> PublicStore(KeyExchangeCurve curve, std::string_view text);

struct KeyExchangeLocalKeys {
  std::string privateKey;  // key texts
  std::string publicKey;
};

// Loads the private key text (an empty one makes a new pair) and gives both
// key texts.
base::Result<KeyExchangeLocalKeys> KeyExchangeCurveKeys(KeyExchangeCurve curve,
                                                        std::string_view privateKey);
// Key agreement of a private and a public key text.
base::Result<Bytes> CreateSharedSecret(KeyExchangeCurve curve, std::string_view privateKey,
                                       std::string_view publicKey);

}  // namespace sealwright
