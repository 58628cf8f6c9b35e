// The curve, digest and cipher options of the key store, pinned against
// python3-cryptography (options_vectors.py): NIST key texts and agreement,
// compact keys, HKDF with SHA-256/384/512, ChaCha20-Poly1305, and the
// key-size failure of the SHA-384/512 stores.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "sealwright/aead.hpp"
#include "sealwright/curve.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/keystore.hpp"
#include "tests/support/child.hpp"

#ifndef OPTIONS_VECTORS_PY
#error "OPTIONS_VECTORS_PY must name the oracle script"
#endif

namespace sealwright {
namespace {

base::Json Oracle() {
  static const base::Json v = [] {
    testsupport::ChildOptions o;
    o.args = {"/usr/bin/python3", OPTIONS_VECTORS_PY};
    auto child = testsupport::Child::Start(o);
    if (!child.ok()) return base::Json();
    auto status = (*child)->Wait(base::seconds(60));
    if (!status || !status->Exited(0)) return base::Json();
    return base::ParseJSON((*child)->Stdout()).value_or(base::Json());
  }();
  return v;
}

Bytes OptionBytes(const base::Json& j) {
  return base::Base64Decode(j.get<std::string>()).value_or("?");
}

KeyExchangeCurve CurveNamed(const std::string& n) {
  if (n == "p256") return KeyExchangeCurve::p256;
  if (n == "p384") return KeyExchangeCurve::p384;
  return KeyExchangeCurve::p521;
}

std::shared_ptr<KeyExchangeStore> Store(KeyExchangeCurve c,
                                        KeyExchangeAEAD a = KeyExchangeAEAD::aesgcm,
                                        HashFunction h = HashFunction::sha256) {
  auto s = KeyExchangeStore::Make(c, h, KeyExchangeKDF::hkdf, a, "");
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : std::make_shared<KeyExchangeStore>();
}

TEST(Options, NISTKeysAndAgreementMatchTheOracle) {
  const base::Json v = Oracle();
  ASSERT_TRUE(v.contains("curves")) << "the oracle did not run";
  for (const auto& c : v["curves"]) {
    const KeyExchangeCurve curve = CurveNamed(c["curve"]);
    const std::string name = c["curve"];
    auto keys = KeyExchangeCurveKeys(curve, c["private1"].get<std::string>());
    ASSERT_TRUE(keys.ok()) << name << ": " << keys.error().Text();
    EXPECT_EQ(keys->publicKey, c["public1"]) << name;
    EXPECT_EQ(keys->privateKey, c["private1"]) << name;
    auto secret = CreateSharedSecret(curve, c["private1"].get<std::string>(),
                                     c["public2"].get<std::string>());
    ASSERT_TRUE(secret.ok()) << name << ": " << secret.error().Text();
    EXPECT_EQ(base::Base64Encode(*secret), c["secret"]) << name;
    auto back = CreateSharedSecret(curve, c["private2"].get<std::string>(),
                                   c["public1"].get<std::string>());
    EXPECT_EQ(base::Base64Encode(back.value_or("")), c["secret"]) << name;
  }
}

TEST(Options, NISTStoresHaveTheirSizesAndOpenEachOther) {
  struct Case {
    KeyExchangeCurve curve;
    size_t publicText, privateText, secret;
  };
  for (const Case& c :
       {Case{KeyExchangeCurve::p256, 88, 44, 32}, Case{KeyExchangeCurve::p384, 128, 64, 48},
        Case{KeyExchangeCurve::p521, 176, 88, 66}}) {
    auto keys = KeyExchangeCurveKeys(c.curve, "");
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys->publicKey.size(), c.publicText);
    EXPECT_EQ(keys->privateKey.size(), c.privateText);
    auto a = Store(c.curve), b = Store(c.curve);
    EXPECT_EQ(a->LocalPublicKey().size(), c.publicText);
    ASSERT_FALSE(a->setExternalPublicKey(b->LocalPublicKey()));
    ASSERT_FALSE(b->setExternalPublicKey(a->LocalPublicKey()));
    EXPECT_EQ(a->SharedSecret().value_or(""), b->SharedSecret().value_or("-"));
    EXPECT_EQ(a->SharedSecret().value_or("").size(), c.secret);
    auto sealed = a->encrypt("nist", "1700000000000");
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_EQ(b->decryptAEADStore(*sealed).value_or(""), "nist");
  }
}

// Generated NIST keys are compact-representable: y is the smaller of y and p - y.
TEST(Options, GeneratedNISTKeysAreCompact) {
  for (auto [curve, nid] : {std::pair{KeyExchangeCurve::p256, NID_X9_62_prime256v1},
                            std::pair{KeyExchangeCurve::p384, NID_secp384r1},
                            std::pair{KeyExchangeCurve::p521, NID_secp521r1}}) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM* p = BN_new();
    BIGNUM* y = BN_new();
    BIGNUM* other = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, p, nullptr, nullptr, nullptr), 1);
    for (int i = 0; i < 16; ++i) {
      auto k = PrivateKey::Generate(curve);
      ASSERT_TRUE(k.ok());
      const Bytes& raw = k->publicKey().rawRepresentation();
      std::string_view yBytes = std::string_view(raw).substr(raw.size() / 2);
      BN_bin2bn(reinterpret_cast<const unsigned char*>(yBytes.data()),
                static_cast<int>(yBytes.size()), y);
      BN_sub(other, p, y);
      EXPECT_LE(BN_cmp(y, other), 0);
      // The key reads back to the same public key.
      auto again = PrivateKey::FromRaw(curve, k->rawRepresentation());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->publicKey().rawRepresentation(), raw);
    }
    BN_free(other);
    BN_free(y);
    BN_free(p);
    EC_GROUP_free(g);
  }
}

TEST(Options, NISTKeyTextFailures) {
  const std::string x25519 = KeyExchangeCurveKeys(KeyExchangeCurve::curve25519, "")->publicKey;
  auto a = Store(KeyExchangeCurve::p256);
  auto b = Store(KeyExchangeCurve::p256);
  ASSERT_FALSE(a->setExternalPublicKey(b->LocalPublicKey()));
  // 32 bytes are no P-256 public key; no peer remains.
  EXPECT_TRUE(a->setExternalPublicKey(x25519).Is(ErrIncorrectKeySize()));
  EXPECT_TRUE(a->ExternalPublicKey().error().Is(ErrPublicKeyNotSet()));
  // 64 bytes that are no point of the curve.
  EXPECT_TRUE(a->setExternalPublicKey(base::Base64Encode(Bytes(64, '\x01'))).Is(ErrInvalidPoint()));
  EXPECT_TRUE(P256PublicStore("").error().Is(ErrInvalidKey()));
  EXPECT_TRUE(P384PublicStore("%%%%").error().Is(ErrInvalidKey()));
  EXPECT_TRUE(P521PrivateStore("%%%%").error().Is(ErrInvalidKey()));
  EXPECT_TRUE(
      P256PrivateStore(base::Base64Encode(Bytes(31, 'x'))).error().Is(ErrIncorrectKeySize()));
  // Scalars 0 and n (the order) are no private keys.
  EXPECT_TRUE(P256PrivateStore(base::Base64Encode(Bytes(32, '\0'))).error().Is(ErrInvalidScalar()));
  const Bytes order = base::Base64Decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=").value();
  EXPECT_TRUE(P256PrivateStore(base::Base64Encode(order)).error().Is(ErrInvalidScalar()));
  // The scalar 1 gives the generator.
  auto one = P256PrivateStore(base::Base64Encode(Bytes(31, '\0') + "\x01"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(
      base::Base64Encode(one->publicKey().rawRepresentation()),
      "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q==");
  // Empty private texts make new keys; the forms without argument too.
  EXPECT_NE(P384PrivateStore("")->rawRepresentation(), P384PrivateStore()->rawRepresentation());
  EXPECT_EQ(Curve25519PrivateStore()->rawRepresentation().size(), 32u);
  EXPECT_EQ(P521PrivateStore()->publicKey().rawRepresentation().size(), 132u);
  // Keys of different curves do not agree.
  auto k1 = P256PrivateStore();
  auto k2 = P384PrivateStore();
  EXPECT_TRUE(k1->sharedSecretFromKeyAgreementData(k2->publicKey()).error().Is(ErrInvalidCurve()));
}

TEST(Options, HKDFDigestsMatchTheOracle) {
  const base::Json v = Oracle();
  ASSERT_TRUE(v.contains("hkdf"));
  for (const auto& c : v["hkdf"]) {
    HashFunction h = c["hash"] == "sha384"   ? HashFunction::sha384
                     : c["hash"] == "sha512" ? HashFunction::sha512
                                             : HashFunction::sha256;
    auto key = KeyExchangeSymmetricKey(OptionBytes(c["secret"]), h, KeyExchangeKDF::hkdf,
                                       OptionBytes(c["salt"]), OptionBytes(c["info"]));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(base::Base64Encode(*key), c["key"]) << c["hash"];
    EXPECT_EQ(key->size(), DigestSize(h));
  }
  EXPECT_TRUE(KeyExchangeSymmetricKey("s", HashFunction::sha256, KeyExchangeKDF::unknown, "", "")
                  .error()
                  .Is(ErrInvalidKDF()));
}

TEST(Options, ChaChaPolyMatchesTheOracle) {
  const base::Json v = Oracle();
  ASSERT_TRUE(v.contains("chacha"));
  const auto& c = v["chacha"];
  auto box = ChaChaPolyEncrypt(OptionBytes(c["key"]), OptionBytes(c["plaintext"]),
                               OptionBytes(c["nonce"]), OptionBytes(c["additionalData"]));
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(base::Base64Encode(*box), c["box"]);
  EXPECT_EQ(ChaChaPolyDecrypt(OptionBytes(c["key"]), OptionBytes(c["box"]),
                              OptionBytes(c["additionalData"]))
                .value_or(""),
            OptionBytes(c["plaintext"]));
  Bytes altered = OptionBytes(c["box"]);
  altered.back() ^= 1;
  EXPECT_TRUE(ChaChaPolyDecrypt(OptionBytes(c["key"]), altered, OptionBytes(c["additionalData"]))
                  .error()
                  .Is(ErrAuthenticationFailure()));
  EXPECT_TRUE(
      ChaChaPolyDecrypt(Bytes(32, 'w'), OptionBytes(c["box"]), OptionBytes(c["additionalData"]))
          .error()
          .Is(ErrAuthenticationFailure()));
  EXPECT_TRUE(
      ChaChaPolyEncrypt(Bytes(16, 'k'), "m", Bytes(12, 'n'), "").error().Is(ErrIncorrectKeySize()));
}

// Stores with the same secret but different ciphers: each box has the same
// shape and neither opens the other's.
TEST(Options, ChaChaPolyAndAESGCMDoNotOpenEachOther) {
  auto appKeys = KeyExchangeCurveKeys(KeyExchangeCurve::curve25519, "");
  auto agentKeys = KeyExchangeCurveKeys(KeyExchangeCurve::curve25519, "");
  auto chacha = Store(KeyExchangeCurve::curve25519, KeyExchangeAEAD::chachapoly);
  auto aes = Store(KeyExchangeCurve::curve25519);
  auto agentChacha = Store(KeyExchangeCurve::curve25519, KeyExchangeAEAD::chachapoly);
  for (auto s : {chacha, aes}) {
    ASSERT_FALSE(s->resetPrivateKey(appKeys->privateKey));
    ASSERT_FALSE(s->setExternalPublicKey(agentKeys->publicKey));
  }
  ASSERT_FALSE(agentChacha->resetPrivateKey(agentKeys->privateKey));
  ASSERT_FALSE(agentChacha->setExternalPublicKey(appKeys->publicKey));
  ASSERT_EQ(chacha->SharedSecret().value(), aes->SharedSecret().value());
  ASSERT_EQ(chacha->SharedSecret().value(), agentChacha->SharedSecret().value());

  auto c = chacha->encrypt("", "1700000000000");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(base::Base64Decode(c->ciphertext)->size(), 28u);
  EXPECT_EQ(agentChacha->decryptAEADStore(*c).value_or("x"), "");
  EXPECT_TRUE(aes->decryptAEADStore(*c).error().Is(ErrAuthenticationFailure()));
  auto g = aes->encrypt("", "1700000000000");
  EXPECT_EQ(base::Base64Decode(g->ciphertext)->size(), 28u);
  EXPECT_TRUE(agentChacha->decryptAEADStore(*g).error().Is(ErrAuthenticationFailure()));
}

// The SHA-384 and SHA-512 stores agree on a secret but derive 48- and 64-byte
// keys, which no cipher takes: every seal and open ends with the key-size error.
TEST(Options, SHA384And512StoresFailWithTheKeySizeError) {
  for (auto make : {&KeyExchange_Curve25519_SHA384_HKDF_AESGCM_Store,
                    &KeyExchange_Curve25519_SHA512_HKDF_AESGCM_Store}) {
    auto a = make("");
    ASSERT_TRUE(a.ok());
    auto b = make((*a)->LocalPublicKey());
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE((*a)->setExternalPublicKey((*b)->LocalPublicKey()));
    EXPECT_EQ((*a)->SharedSecret().value(), (*b)->SharedSecret().value());
    EXPECT_TRUE((*a)->encrypt("x", "1").error().Is(ErrIncorrectKeySize()));
    EXPECT_TRUE(
        (*a)->encodeJSONAndEncrypt("ping", "", "[]", "1").error().Is(ErrIncorrectKeySize()));
    // An envelope of the right shape still cannot be opened.
    KeyExchangeAEADStore e{base::Base64Encode(Bytes(32, 's')), base::Base64Encode(Bytes(40, 'c')),
                           base::Base64Encode(Bytes(12, 'c')), base::Base64Encode("1")};
    EXPECT_TRUE((*b)->decryptAEADStore(e).error().Is(ErrIncorrectKeySize()));
  }
  // The same with ChaCha20-Poly1305.
  auto cha = KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha512,
                                    KeyExchangeKDF::hkdf, KeyExchangeAEAD::chachapoly,
                                    Store(KeyExchangeCurve::curve25519)->LocalPublicKey());
  ASSERT_TRUE(cha.ok());
  EXPECT_TRUE((*cha)->encrypt("x", "1").error().Is(ErrIncorrectKeySize()));
}

}  // namespace
}  // namespace sealwright
