/*
 * Makes, reads and uses key pairs for X25519 and three NIST curves on top of OpenSSL. Key texts
 * enter through PrivateStore and PublicStore, which decode base64 and pass raw bytes to the
 * FromRaw functions, where sizes, scalars and points are checked. A NIST private key, random or
 * read, ends in NISTFromScalar, which computes its public point; for X25519 OpenSSL derives the
 * public key. The OpenSSL key objects are built from the stored raw bytes when needed and do not
 * outlive the call. CreateSharedSecret chains these steps from two texts to a raw secret.
 */
#include "sealwright/curve.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <functional>

#include "base/base64.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/openssl_util.hpp"

namespace sealwright {

using namespace internal;

namespace {

bool IsNIST(KeyExchangeCurve c) {
  return c == KeyExchangeCurve::p256 || c == KeyExchangeCurve::p384 || c == KeyExchangeCurve::p521;
}

// Callers turn unknown away and handle curve25519 separately before they ask for a NID.
int Nid(KeyExchangeCurve c) {
  switch (c) {
    case KeyExchangeCurve::p256:
      return NID_X9_62_prime256v1;
    case KeyExchangeCurve::p384:
      return NID_secp384r1;
    case KeyExchangeCurve::p521:
      return NID_secp521r1;
    default:
      return NID_undef;
  }
}

// Call this only for a NIST curve: the default branch serves P-521, so another value would
// silently get that name.
const char* GroupName(KeyExchangeCurve c) {
  switch (c) {
    case KeyExchangeCurve::p256:
      return "P-256";
    case KeyExchangeCurve::p384:
      return "P-384";
    default:
      return "P-521";
  }
}

// Fixed-length big-endian bytes of a number.
base::Result<Bytes> BnBytes(const BIGNUM* n, size_t len) {
  Bytes out(len, '\0');
  // Pads with leading zeros, so a P-256 scalar of 5 becomes 31 zero bytes and then 05. A number
  // too large for len makes the call return -1, which fails the comparison.
  if (BN_bn2binpad(n, U(out), static_cast<int>(len)) != static_cast<int>(len)) {
    return Failed(ErrUnderlyingCrypto());
  }
  return out;
}

// The NIST public point of raw bytes x || y, checked to lie on the curve.
base::Result<Point> NISTPoint(const EC_GROUP* g, std::string_view raw, BN_CTX* ctx) {
  // The byte 04 marks an uncompressed point in the standard encoding. Raw keys omit it, so 64
  // bytes for P-256 become 65 here.
  std::string oct = "\x04" + std::string(raw);
  Point p(EC_POINT_new(g));
  if (!p) return Failed(ErrUnderlyingCrypto());
  if (EC_POINT_oct2point(g, p.get(), U(oct), oct.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(g, p.get()) || EC_POINT_is_on_curve(g, p.get(), ctx) != 1) {
    return Failed(ErrInvalidPoint());
  }
  return p;
}

// x || y of a point.
base::Result<Bytes> PointRaw(const EC_GROUP* g, const EC_POINT* p, size_t field, BN_CTX* ctx) {
  // For P-521 the field is 66 bytes, giving 133 bytes with the prefix; dropping the first leaves
  // the 132 of a raw public key.
  Bytes oct(1 + 2 * field, '\0');
  if (EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, U(oct), oct.size(), ctx) !=
      oct.size()) {
    return Failed(ErrUnderlyingCrypto());
  }
  return oct.substr(1);
}

// An EVP key of a NIST curve from its raw parts (private may be empty).
base::Result<Pkey> NISTPkey(KeyExchangeCurve c, std::string_view priv, std::string_view pubRaw) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return Failed(ErrUnderlyingCrypto());
  std::string oct = "\x04" + std::string(pubRaw);
  // Declared at function level, like oct, because the builder keeps references to pushed data
  // until OSSL_PARAM_BLD_to_param copies it.
  Bn d;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(c), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct.data(),
                                        oct.size())) {
    return Failed(ErrUnderlyingCrypto());
  }
  if (!priv.empty()) {
    // Allocated from OpenSSL's secure heap when the process has set one up, as this number is the
    // private key.
    d.reset(BN_secure_new());
    if (!d || !BN_bin2bn(U(priv), static_cast<int>(priv.size()), d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
      return Failed(ErrUnderlyingCrypto());
    }
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection has to match what was pushed: asking for a key pair makes sense only when the
  // private scalar is among the parameters.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                        params.get()) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  return Pkey(key);
}

// Uses just one of its arguments: with a private key present pub is ignored, since OpenSSL
// computes the public half itself. The returned Pkey takes ownership of the raw pointer.
base::Result<Pkey> X25519Pkey(std::string_view priv, std::string_view pub) {
  EVP_PKEY* k = priv.empty()
                    ? EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(pub), pub.size())
                    : EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(priv), priv.size());
  if (!k) return Failed(ErrUnderlyingCrypto());
  return Pkey(k);
}

// The NIST key pair of scalar d; with `compact`, d is replaced by n - d when
// that gives the smaller y.
base::Result<PrivateKey> NISTFromScalar(
    KeyExchangeCurve c, BIGNUM* d, bool compact,
    const std::function<base::Result<PrivateKey>(KeyExchangeCurve, Bytes, Bytes)>& make) {
  // The constructor of PrivateKey is private, so this free function cannot call it. The callers
  // are members of PrivateKey and pass make as a lambda that can.
  const CurveSizes sz = SizesOf(c);
  Group g(EC_GROUP_new_by_curve_name(Nid(c)));
  BnCtx ctx(BN_CTX_new());
  if (!g || !ctx) return Failed(ErrUnderlyingCrypto());
  const BIGNUM* order = EC_GROUP_get0_order(g.get());
  // Zero would give the point at infinity, and a scalar of n or more would duplicate a smaller
  // one, so both ends are refused.
  if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, order) >= 0) {
    return Failed(ErrInvalidScalar());
  }
  Point p(EC_POINT_new(g.get()));
  // The scalar in this position multiplies the curve's generator; the two null arguments mean that
  // no other point is added.
  if (!p || EC_POINT_mul(g.get(), p.get(), d, nullptr, nullptr, ctx.get()) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  // Points d and n - d share x and have y values that add up to the prime p. With small numbers, p
  // = 23 and y = 17 give other = 6; as 17 > 6, the pair is flipped and y becomes 6.
  if (compact) {
    Bn prime(BN_new()), y(BN_new()), other(BN_new());
    if (!prime || !y || !other ||
        EC_GROUP_get_curve(g.get(), prime.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(g.get(), p.get(), nullptr, y.get(), ctx.get()) != 1 ||
        BN_sub(other.get(), prime.get(), y.get()) != 1) {
      return Failed(ErrUnderlyingCrypto());
    }
    if (BN_cmp(y.get(), other.get()) > 0) {
      // The scalar and the point must change together, or the public key would no longer belong to
      // the private one. This writes into the caller's d.
      if (BN_sub(d, order, d) != 1 || EC_POINT_invert(g.get(), p.get(), ctx.get()) != 1) {
        return Failed(ErrUnderlyingCrypto());
      }
    }
  }
  auto priv = BnBytes(d, sz.privateKey);
  if (!priv.ok()) return priv.error();
  // The private key size doubles as the field size here, which holds for the three NIST curves in
  // SizesOf.
  auto pub = PointRaw(g.get(), p.get(), sz.privateKey, ctx.get());
  if (!pub.ok()) return pub.error();
  return make(c, std::move(*priv), std::move(*pub));
}

}  // namespace

// A NIST public key is twice the field size because it carries x and y. P-521 needs 66 bytes,
// since 521 bits fill 65 bytes and one bit more.
CurveSizes SizesOf(KeyExchangeCurve curve) {
  switch (curve) {
    case KeyExchangeCurve::curve25519:
      return {32, 32, 32};
    case KeyExchangeCurve::p256:
      return {32, 64, 32};
    case KeyExchangeCurve::p384:
      return {48, 96, 48};
    case KeyExchangeCurve::p521:
      return {66, 132, 66};
    default:
      return {0, 0, 0};
  }
}

base::Result<PublicKey> PublicKey::FromRaw(KeyExchangeCurve curve, std::string_view raw) {
  if (curve == KeyExchangeCurve::unknown) return ErrInvalidCurve();
  if (raw.size() != SizesOf(curve).publicKey) return ErrIncorrectKeySize();
  // X25519 keys get only the length check above; a low-order point comes to light later, during
  // key agreement.
  if (IsNIST(curve)) {
    Group g(EC_GROUP_new_by_curve_name(Nid(curve)));
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx) return Failed(ErrUnderlyingCrypto());
    auto p = NISTPoint(g.get(), raw, ctx.get());
    if (!p.ok()) return p.error();
  }
  return PublicKey(curve, Bytes(raw));
}

base::Result<PrivateKey> PrivateKey::Generate(KeyExchangeCurve curve) {
  if (curve == KeyExchangeCurve::unknown) return ErrInvalidCurve();
  if (curve == KeyExchangeCurve::curve25519) {
    Bytes raw(32, '\0');
    if (RAND_priv_bytes(U(raw), static_cast<int>(raw.size())) != 1) {
      return Failed(ErrUnderlyingCrypto());
    }
    // The new key holds its own copy, so the local bytes are wiped whether or not FromRaw
    // succeeded.
    auto k = FromRaw(curve, raw);
    Wipe(raw);
    return k;
  }
  Group g(EC_GROUP_new_by_curve_name(Nid(curve)));
  Bn d(BN_secure_new());
  if (!g || !d) return Failed(ErrUnderlyingCrypto());
  // The generator returns values from 0 to n - 1. Drawing again on zero leaves the valid range 1
  // to n - 1, each value equally likely.
  do {
    if (BN_priv_rand_range(d.get(), EC_GROUP_get0_order(g.get())) != 1) {
      return Failed(ErrUnderlyingCrypto());
    }
  } while (BN_is_zero(d.get()));
  return NISTFromScalar(curve, d.get(), true, [](KeyExchangeCurve c, Bytes priv, Bytes pub) {
    return base::Result<PrivateKey>(PrivateKey(c, std::move(priv), PublicKey(c, std::move(pub))));
  });
}

// The length is compared before any OpenSSL call, so a NIST scalar must come with its leading
// zeros: a 31-byte P-256 key is refused.
base::Result<PrivateKey> PrivateKey::FromRaw(KeyExchangeCurve curve, std::string_view raw) {
  if (curve == KeyExchangeCurve::unknown) return ErrInvalidCurve();
  if (raw.size() != SizesOf(curve).privateKey) return ErrIncorrectKeySize();
  if (curve == KeyExchangeCurve::curve25519) {
    auto k = X25519Pkey(raw, {});
    if (!k.ok()) return k.error();
    Bytes pub(32, '\0');
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(k->get(), U(pub), &len) != 1 || len != 32) {
      return Failed(ErrUnderlyingCrypto());
    }
    return PrivateKey(curve, Bytes(raw), PublicKey(curve, std::move(pub)));
  }
  Bn d(BN_secure_new());
  if (!d || !BN_bin2bn(U(raw), static_cast<int>(raw.size()), d.get())) {
    return Failed(ErrUnderlyingCrypto());
  }
  // Passing false keeps the scalar as it was given, so an imported key has the same raw bytes as
  // its source even when its y is the larger one.
  return NISTFromScalar(curve, d.get(), false, [](KeyExchangeCurve c, Bytes priv, Bytes pub) {
    return base::Result<PrivateKey>(PrivateKey(c, std::move(priv), PublicKey(c, std::move(pub))));
  });
}

// Each copy owns its private bytes and wipes them in its own destructor.
PrivateKey::PrivateKey(const PrivateKey&) = default;
PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  // Without this test, assigning a key to itself would wipe the bytes about to be copied.
  if (this != &o) {
    // Wiped before the assignment, because the string may release its old buffer or leave part of
    // it unwritten.
    Wipe(raw_);
    curve_ = o.curve_;
    raw_ = o.raw_;
    public_ = o.public_;
  }
  return *this;
}
PrivateKey::PrivateKey(PrivateKey&& o) noexcept
    : curve_(o.curve_), raw_(std::move(o.raw_)), public_(std::move(o.public_)) {
  // A moved-from string has unspecified contents; clearing makes the source reliably empty.
  o.raw_.clear();
}
PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    // The old key is wiped first, as the move may free its buffer or hand it to the source.
    Wipe(raw_);
    curve_ = o.curve_;
    raw_ = std::move(o.raw_);
    public_ = std::move(o.public_);
    o.raw_.clear();
  }
  return *this;
}
PrivateKey::~PrivateKey() { Wipe(raw_); }

base::Result<Bytes> PrivateKey::sharedSecretFromKeyAgreementData(const PublicKey& peer) const {
  if (peer.curve() != curve_) return ErrInvalidCurve();
  // Both start as errors only because a Result needs a state; each branch below overwrites them.
  base::Result<Pkey> own = ErrUnderlyingCrypto();
  base::Result<Pkey> other = ErrUnderlyingCrypto();
  if (curve_ == KeyExchangeCurve::curve25519) {
    own = X25519Pkey(raw_, {});
    other = X25519Pkey({}, peer.rawRepresentation());
  } else {
    own = NISTPkey(curve_, raw_, public_.rawRepresentation());
    other = NISTPkey(curve_, {}, peer.rawRepresentation());
  }
  if (!own.ok()) return own.error();
  if (!other.ok()) return other.error();
  PkeyCtx ctx(EVP_PKEY_CTX_new(own->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Failed(ErrUnderlyingCrypto());
  // X25519 refuses a low-order peer point here (its result would be zero).
  if (EVP_PKEY_derive_set_peer(ctx.get(), other->get()) != 1) return Failed(ErrInvalidPoint());
  const size_t want = SizesOf(curve_).sharedSecret;
  Bytes secret(want, '\0');
  size_t len = secret.size();
  // For X25519 a failure here is put down to the peer's point; for the NIST curves, whose points
  // were checked when read, it counts as a crypto failure.
  if (EVP_PKEY_derive(ctx.get(), U(secret), &len) != 1 || len != want) {
    Wipe(secret);
    return Failed(curve_ == KeyExchangeCurve::curve25519 ? ErrInvalidPoint()
                                                         : ErrUnderlyingCrypto());
  }
  return secret;
}

namespace {

// Folds every decoding error into ErrInvalidKey, so callers see one error for malformed text.
base::Result<Bytes> KeyBytes(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw.ok()) return ErrInvalidKey();
  return raw;
}

}  // namespace

base::Result<PrivateKey> PrivateStore(KeyExchangeCurve curve, std::string_view text) {
  if (curve == KeyExchangeCurve::unknown) return ErrInvalidCurve();
  // Empty text asks for a new key, so a caller that requires an existing one has to test for
  // emptiness beforehand.
  if (text.empty()) return PrivateKey::Generate(curve);
  auto raw = KeyBytes(text);
  if (!raw.ok()) return raw.error();
  auto k = PrivateKey::FromRaw(curve, *raw);
  // The decoded bytes are a second copy of the private key and are wiped on success and failure
  // alike.
  Wipe(*raw);
  return k;
}

base::Result<PublicKey> PublicStore(KeyExchangeCurve curve, std::string_view text) {
  if (curve == KeyExchangeCurve::unknown) return ErrInvalidCurve();
  // Unlike a private key, a public key cannot be made up on the spot, so empty text is an error.
  if (text.empty()) return ErrInvalidKey();
  auto raw = KeyBytes(text);
  if (!raw.ok()) return raw.error();
  return PublicKey::FromRaw(curve, *raw);
}

// This and the per-curve functions after it only fix the curve; checks and errors come from the
// shared functions they call.
base::Result<PrivateKey> Curve25519PrivateStore() {
  return PrivateKey::Generate(KeyExchangeCurve::curve25519);
}
base::Result<PrivateKey> Curve25519PrivateStore(std::string_view text) {
  return PrivateStore(KeyExchangeCurve::curve25519, text);
}
base::Result<PublicKey> Curve25519PublicStore(std::string_view text) {
  return PublicStore(KeyExchangeCurve::curve25519, text);
}
base::Result<PrivateKey> P256PrivateStore() { return PrivateKey::Generate(KeyExchangeCurve::p256); }
base::Result<PrivateKey> P256PrivateStore(std::string_view text) {
  return PrivateStore(KeyExchangeCurve::p256, text);
}
base::Result<PublicKey> P256PublicStore(std::string_view text) {
  return PublicStore(KeyExchangeCurve::p256, text);
}
base::Result<PrivateKey> P384PrivateStore() { return PrivateKey::Generate(KeyExchangeCurve::p384); }
base::Result<PrivateKey> P384PrivateStore(std::string_view text) {
  return PrivateStore(KeyExchangeCurve::p384, text);
}
base::Result<PublicKey> P384PublicStore(std::string_view text) {
  return PublicStore(KeyExchangeCurve::p384, text);
}
base::Result<PrivateKey> P521PrivateStore() { return PrivateKey::Generate(KeyExchangeCurve::p521); }
base::Result<PrivateKey> P521PrivateStore(std::string_view text) {
  return PrivateStore(KeyExchangeCurve::p521, text);
}
base::Result<PublicKey> P521PublicStore(std::string_view text) {
  return PublicStore(KeyExchangeCurve::p521, text);
}

// The public text is taken from the loaded key, never from the caller, so the two returned texts
// always belong together.
base::Result<KeyExchangeLocalKeys> KeyExchangeCurveKeys(KeyExchangeCurve curve,
                                                        std::string_view privateKey) {
  auto k = PrivateStore(curve, privateKey);
  if (!k.ok()) return k.error();
  return KeyExchangeLocalKeys{base::Base64Encode(k->rawRepresentation()),
                              base::Base64Encode(k->publicKey().rawRepresentation())};
}

// The private text is read first, so its error is the one reported when both texts are bad.
base::Result<Bytes> CreateSharedSecret(KeyExchangeCurve curve, std::string_view privateKey,
                                       std::string_view publicKey) {
  auto own = PrivateStore(curve, privateKey);
  if (!own.ok()) return own.error();
  auto peer = PublicStore(curve, publicKey);
  if (!peer.ok()) return peer.error();
  return own->sharedSecretFromKeyAgreementData(*peer);
}

}  // namespace sealwright
