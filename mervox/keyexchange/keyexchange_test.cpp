/*
 * Checks the key store, key derivation, envelope format and error values against fixed vectors and
 * against each other. Most tests build an agent and an app store from fixed private keys, seal on
 * one side and open on the other, or open one known envelope whose nonces and stamp are constants.
 * Others change a single part of that envelope and expect a particular error, which also pins the
 * order of the steps: envelope JSON, decryption, plaintext parsing, then the stamp check. Tests
 * with fresh keys or nonces compare sizes and agreement between the sides, since their bytes
 * differ from run to run.
 */
#include "mervox/keyexchange/keyexchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/strings.hpp"

namespace mervox::keyexchange {
namespace {

// Fixed keys shared with envelope_vectors.py: bytes 0x01..0x20 for the app,
// 0x41..0x60 for the agent.
constexpr const char* kAppPrivate = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* kAppPublic = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=";
constexpr const char* kAgentPrivate = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=";
constexpr const char* kAgentPublic = "ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=";
// The same value is expected from either side, since each combines its own private key with the
// other's public key.
constexpr const char* kSharedSecret = "JsOBb7eJNdyoHvVthvIWSAtx0ZUhUjUC/GQkIYx1lST=";
// The app's "ping" sealed by python3-cryptography with fixed nonces.
constexpr const char* kPingPlaintext = R"({"Type":"ping","ID":"","Data":"[]"})";
// The stamp takes part twice: as HKDF's info when the key is derived, and as the additional data
// that the GCM tag covers.
constexpr const char* kPingStamp = "1700000000123";
// Ciphertext begins with the 12 nonce bytes, so its base64 starts with the same 16 characters as
// AEADNonce. The 35-byte plaintext gives 12 + 35 + 16 = 63 bytes in all.
constexpr const char* kPingEnvelope =
    R"({"KDFNonce":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=",)"
    R"("Ciphertext":"wMHCw8TFxsfIycrLoBnZuf6/uOQBJBQ7ZE2eq+Rl/qYYAog+XqUPZ72Erv2npW6kHzf/toQgj+AYZtL5Bx9R",)"
    R"("AEADNonce":"wMHCw8TFxsfIycrL","AdditionalData":"MTcwMDAwMDAwMDEyMw=="})";

// Turns pairs of hex digits into bytes, so "de9e" gives the two bytes 0xde and 0x9e. A last digit
// without a partner is dropped, and std::stoi throws on a pair that does not start with a hex
// digit.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives count consecutive byte values: Range(0xC0, 12) is 0xC0 to 0xCB, the AEAD nonce of the
// fixed envelope, and Range(0x80, 32) is its KDF nonce.
std::string Range(int from, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// An empty peer leaves the store without a shared secret, and an empty priv draws a fresh key
// pair. A failed construction is recorded before the value is taken.
Store MustStore(std::string_view priv, std::string_view peer) {
  auto s = Store::NewWithPrivateKey(Curve::X25519, Hash::SHA256, std::make_shared<HKDF>(),
                                    std::make_shared<AESGCM>(), priv, peer);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return std::move(s).value();
}

// A record shaped like the agent's request: "Type" must be text.
struct Req {
  std::string Type;
  base::Json ID;
  base::Json Data;
};
// Found by nlohmann through argument-dependent lookup, which makes Req usable as a destination of
// the store's readers. A missing or non-text "Type" throws, and ReadJSONInto turns that into an
// error; a missing "ID" or "Data" becomes null instead.
void from_json(const base::Json& j, Req& r) {
  r.Type = j.at("Type").get<std::string>();
  r.ID = j.value("ID", base::Json());
  r.Data = j.value("Data", base::Json());
}

TEST(KeyExchangeKeys, FixedKeysGiveTheOraclesPublicKeysAndSecret) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  Store app = MustStore(kAppPrivate, kAgentPublic);
  EXPECT_EQ(agent.PublicKeyBase64(), kAgentPublic);
  EXPECT_EQ(app.PublicKeyBase64(), kAppPublic);
  EXPECT_EQ(agent.SharedSecret(), kSharedSecret);
  EXPECT_EQ(app.SharedSecret(), kSharedSecret);
  EXPECT_EQ(agent.ExternalPublicKey(), kAppPublic);
}

// These are the standard's published example keys, so this check of the curve arithmetic does not
// depend on the Python oracle. The hex is converted to base64 because the store takes and gives
// keys in that form.
TEST(KeyExchangeKeys, SharedSecretMatchesRFC7748) {
  const std::string alicePriv =
      base::Base64Encode(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const std::string bobPub =
      base::Base64Encode(Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Store alice = MustStore(alicePriv, bobPub);
  EXPECT_EQ(
      alice.PublicKeyBase64(),
      base::Base64Encode(Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_EQ(
      alice.SharedSecret(),
      base::Base64Encode(Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")));
}

TEST(KeyExchangeKeys, FreshStoresHaveDistinctKeysAndAgree) {
  auto a = New_Curve25519_SHA256_HKDF_AESGCM("");
  ASSERT_TRUE(a.ok());
  // The peer is set by two routes here: b gets it at construction, while a has to wait until b's
  // public key exists and sets it afterwards.
  auto b = New_Curve25519_SHA256_HKDF_AESGCM(a->PublicKeyBase64());
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(a->PublicKeyBase64(), b->PublicKeyBase64());
  // 32 bytes make 11 groups of three, the last one padded, hence 44 characters.
  EXPECT_EQ(a->PublicKeyBase64().size(), 44u);
  ASSERT_FALSE(a->SetExternalPublicKey(b->PublicKeyBase64()));
  EXPECT_EQ(a->SharedSecret(), b->SharedSecret());
  EXPECT_EQ(base::Base64Decode(a->SharedSecret())->size(), 32u);
}

// A peer key can fail at three stages: base64 decoding, the length check, and the key agreement
// itself, which refuses low-order points. The texts are compared exactly where the table gives
// one, because they are part of what callers see.
TEST(KeyExchangeKeys, UnusablePeerKeysFailConstruction) {
  struct Case {
    const char* name;
    std::string key;
    const char* text;  // expected error text, or "" for any
  };
  const std::vector<Case> cases = {
      {"not base64", "not a key!", ""},
      {"missing padding", std::string(kAppPublic).substr(0, 43), ""},
      {"31 bytes", base::Base64Encode(Range(1, 31)), "crypto/ecdh: invalid public key"},
      {"33 bytes", base::Base64Encode(Range(1, 33)), "crypto/ecdh: invalid public key"},
      {"zero point", base::Base64Encode(std::string(32, '\0')),
       "crypto/ecdh: bad X25519 remote ECDH input: low order point"},
      {"point of order 1", base::Base64Encode(std::string("\x01") + std::string(31, '\0')),
       "crypto/ecdh: bad X25519 remote ECDH input: low order point"},
      {"point of order 8",
       base::Base64Encode(Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")),
       "crypto/ecdh: bad X25519 remote ECDH input: low order point"},
  };
  for (const auto& c : cases) {
    auto s = New_Curve25519_SHA256_HKDF_AESGCM(c.key);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(s.error().Text().empty()) << c.name;
    // An empty expected text means that the case accepts any message, as long as there is one.
    if (*c.text) {
      EXPECT_EQ(s.error().Text(), c.text) << c.name;
    }
  }
  Store st = MustStore("", "");
  // An empty key is an error here, although the constructor takes it to mean that no peer is given
  // yet. The failed call must leave the shared secret empty.
  auto err = st.SetExternalPublicKey("");
  EXPECT_EQ(err.Text(), "empty key");
  EXPECT_TRUE(st.SharedSecret().empty());
}

TEST(KeyExchangeKeys, UnusablePrivateKeysFail) {
  // Gives true when the store could be built, so the last line, with a usable key, is the control
  // that shows the other arguments are not what fails.
  auto bad = [](std::string_view priv) {
    return Store::NewWithPrivateKey(Curve::X25519, Hash::SHA256, std::make_shared<HKDF>(),
                                    std::make_shared<AESGCM>(), priv, "")
        .ok();
  };
  EXPECT_FALSE(bad("%%%%"));
  EXPECT_FALSE(bad(base::Base64Encode(Range(1, 31))));
  EXPECT_TRUE(bad(kAppPrivate));
}

TEST(KeyExchangeKeys, StoreWithoutPeerSealsNothingAndOpensNothing) {
  auto s = New_Curve25519_SHA256_HKDF_AESGCM("");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(s->ExternalPublicKey().empty());
  auto sealed = s->EncodeJSONAndEncryptToJSON(base::Json::array(), "1");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().Text(), "external public key not set");
  base::Json v;
  // The envelope itself is well formed, so its JSON is read without trouble and the missing peer
  // is what stops the opening.
  auto err = s->UnmarshalJSONAndDecryptFromJSON(kPingEnvelope, v);
  EXPECT_TRUE(err.Is(ErrPublicKeyNotSet())) << err.Text();
  // The PEM text needs just the store's own public key, so it works without a peer.
  EXPECT_TRUE(s->PublicKeyPEM().ok());
}

TEST(KeyExchangePEM, BlockIsTheRawKeyOnOneLine) {
  Store agent = MustStore(kAgentPrivate, "");
  auto pem = agent.PublicKeyPEM();
  ASSERT_TRUE(pem.ok());
  // The expected text is built around the fixed public key, which also pins the final line feed
  // and the absence of any DER prefix.
  EXPECT_EQ(*pem, std::string("-----BEGIN PUBLIC KEY-----\n") + kAgentPublic +
                      "\n-----END PUBLIC KEY-----\n");
  auto lines = base::Split(*pem, "\n");
  ASSERT_EQ(lines.size(), 4u);  // three lines, each ended by a line feed
  EXPECT_EQ(lines[0], "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(lines[1].size(), 44u);
  EXPECT_EQ(base::Base64Decode(lines[1])->size(), 32u);
  EXPECT_EQ(lines[2], "-----END PUBLIC KEY-----");
  EXPECT_EQ(lines[3], "");

  auto fresh = New_Curve25519_SHA256_HKDF_AESGCM("");
  ASSERT_TRUE(fresh.ok());
  auto freshPem = fresh->PublicKeyPEM();
  ASSERT_TRUE(freshPem.ok());
  EXPECT_EQ(base::Split(*freshPem, "\n")[1], fresh->PublicKeyBase64());
}

TEST(KeyExchangeDerivation, HKDFIsPerMessageAndReturnsItsSalt) {
  HKDF kdf;
  auto a = kdf.DeriveKey(kSharedSecret, Hash::SHA256, Range(0x80, 32), kPingStamp);
  ASSERT_TRUE(a.ok());
  // The key depends on the secret, the salt and the stamp alone, so fixed inputs allow an exact
  // comparison.
  EXPECT_EQ(base::Base64Encode(a->key), "QSX+4E9P7qjnPx3G2swioHmAachD5jH7Nwc2zNRtnlA=");
  EXPECT_EQ(a->nonce, Range(0x80, 32));
  // Another stamp (info) or another salt gives another key.
  auto b = kdf.DeriveKey(kSharedSecret, Hash::SHA256, Range(0x80, 32), "1700000000124");
  auto c = kdf.DeriveKey(kSharedSecret, Hash::SHA256, Range(0x81, 32), kPingStamp);
  ASSERT_TRUE(b.ok() && c.ok());
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->key, c->key);
  // An absent salt is drawn fresh at the digest size and handed back.
  auto d = kdf.DeriveKey(kSharedSecret, Hash::SHA256, std::nullopt, kPingStamp);
  auto e = kdf.DeriveKey(kSharedSecret, Hash::SHA256, std::nullopt, kPingStamp);
  ASSERT_TRUE(d.ok() && e.ok());
  EXPECT_EQ(d->nonce.size(), 32u);
  EXPECT_NE(d->nonce, e->nonce);
  // Feeding the returned salt back must give the same key. The receiving side relies on this,
  // because it learns the salt from the envelope.
  auto again = kdf.DeriveKey(kSharedSecret, Hash::SHA256, d->nonce, kPingStamp);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->key, d->key);
  // The shared secret is expected as base64, and a decoding failure is reported as the general
  // derivation error.
  auto bad = kdf.DeriveKey("not base64", Hash::SHA256, std::nullopt, kPingStamp);
  EXPECT_TRUE(bad.error().Is(ErrDeriveKey()));
}

TEST(KeyExchangeSeal, FixedNoncesGiveTheOraclesEnvelope) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  auto sealed =
      agent.EncryptWithNonces(Range(0x80, 32), kPingPlaintext, Range(0xC0, 12), kPingStamp);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  // The text comparison covers key order, padding and white space as well as the cryptography.
  EXPECT_EQ(MarshalAEADStore(*sealed), kPingEnvelope);
  auto json = agent.EncodeJSONAndEncryptToJSONWithNonces(
      Range(0x80, 32), base::Json::parse(kPingPlaintext), Range(0xC0, 12), kPingStamp);
  ASSERT_TRUE(json.ok());
  // nlohmann writes object keys sorted, so this plaintext differs; its
  // envelope must still open to that JSON.
  Req r;
  ASSERT_FALSE(agent.UnmarshalJSONAndDecryptFromJSON(*json, r));
  EXPECT_EQ(r.Type, "ping");
  // "Data" holds the two-character text "[]" and not an array, so it is compared with a string.
  EXPECT_EQ(r.Data, "[]");
}

TEST(KeyExchangeSeal, TheAppsEnvelopeOpens) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  Req r;
  auto err = agent.UnmarshalJSONAndDecryptFromJSON(kPingEnvelope, r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Type, "ping");
  EXPECT_EQ(r.ID, "");
  EXPECT_EQ(r.Data, "[]");
  auto env = UnmarshalAEADStore(kPingEnvelope);
  ASSERT_TRUE(env.ok());
  auto plain = agent.DecryptAEADStore(*env);
  ASSERT_TRUE(plain.ok());
  // The bytes are compared here without a JSON parser in between, which would hide a change of key
  // order or spacing.
  EXPECT_EQ(*plain, kPingPlaintext);
}

// An envelope is four texts. Unknown keys are ignored, as the app's writer
// may add some, but a body that carries thousands of values beside them is
// refused while it is read, so a hostile body costs little more than its size.
TEST(KeyExchangeSeal, AnEnvelopeIsReadWithinTightLimits) {
  const std::string ping = kPingEnvelope;
  const std::string open = ping.substr(0, ping.size() - 1);  // without the closing brace
  std::string many = "[0";
  for (int i = 0; i < 10000; ++i) many += ",{}";
  many += "]";
  // A small unknown value stays well below the reader's limit of 64 values, so the envelope is
  // still accepted.
  EXPECT_TRUE(UnmarshalAEADStore(open + R"(,"Extra":[1,2,{"x":null}]})").ok());
  // The three bodies are an array of 10,001 elements, 1,048,576 opening brackets with no end, and
  // arrays nested 100 deep. They must fail with the envelope's own error, not with one from the
  // JSON parser.
  for (const std::string& body :
       {open + R"(,"Extra":)" + many + "}", std::string(1 << 20, '['),
        open + R"(,"Extra":)" + std::string(100, '[') + std::string(100, ']') + "}"}) {
    auto env = UnmarshalAEADStore(body);
    ASSERT_FALSE(env.ok()) << body.substr(0, 80);
    EXPECT_TRUE(env.error().Is(ErrUnmarsalAEADStore()));
  }
}

TEST(KeyExchangeSeal, FreshNoncesEachTimeAndTheWritersLayout) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  Store app = MustStore(kAppPrivate, kAgentPublic);
  const std::string stamp = CurrentTimestampString();
  const base::Json value = {{"Type", "auth request"}, {"ID", ""}, {"Data", ""}};
  auto one = agent.EncodeJSONAndEncryptToJSON(value, stamp);
  auto two = agent.EncodeJSONAndEncryptToJSON(value, stamp);
  ASSERT_TRUE(one.ok() && two.ok());
  // Value and stamp are the same in both calls, so the difference comes from the freshly drawn
  // nonces.
  EXPECT_NE(*one, *two);
  for (const auto& body : {*one, *two}) {
    auto env = UnmarshalAEADStore(body);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->KDFNonce.size(), 32u);
    EXPECT_EQ(env->AEADNonce.size(), 12u);
    EXPECT_EQ(env->Ciphertext.substr(0, 12), env->AEADNonce);
    // GCM does not pad, so n plaintext bytes become n encrypted bytes, with the 12-byte nonce in
    // front and the 16-byte tag behind.
    EXPECT_EQ(env->Ciphertext.size(), 12 + base::DumpJSON(value).size() + 16);
    EXPECT_EQ(env->AdditionalData, stamp);
    EXPECT_EQ(MarshalAEADStore(*env), body);  // the writer's exact form
    auto plain = app.DecryptAEADStore(*env);
    ASSERT_TRUE(plain.ok());
    // Parsed values are compared, so the order in which the writer put the keys does not matter
    // here.
    EXPECT_EQ(base::Json::parse(*plain), value);
  }
}

TEST(KeyExchangeSeal, WrongSizedAEADNonceFailsWithEncryptError) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  // Size 0 belongs in the list because a present but empty nonce is used as given; only an absent
  // one is replaced by random bytes.
  for (size_t n : {0u, 11u, 13u, 16u}) {
    auto sealed = agent.EncryptWithNonces(std::nullopt, "x", std::string(n, 'n'), "1");
    ASSERT_FALSE(sealed.ok()) << n;
    EXPECT_TRUE(sealed.error().Is(ErrEncrypt())) << n;
  }
  // An empty, present KDF nonce is used as given (HKDF's zero salt), so the
  // envelope still opens.
  auto sealed = agent.EncryptWithNonces(std::string(), "{}", std::nullopt, "1");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(sealed->KDFNonce.empty());
  Store app = MustStore(kAppPrivate, kAgentPublic);
  EXPECT_EQ(app.DecryptAEADStore(*sealed).value_or("failed"), "{}");
}

TEST(KeyExchangeSeal, EncryptToJSONSealsTheTextAsGiven) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  Store app = MustStore(kAppPrivate, kAgentPublic);
  // "Error" stands before "Enabled" here, an order that sorted keys would reverse. Parsing and
  // rewriting the text on the way would therefore show up as a difference.
  const std::string text = R"([{"Error":null,"Enabled":true,"GroupID":7}])";
  auto body = agent.EncryptToJSON(text, "42");
  ASSERT_TRUE(body.ok());
  auto env = UnmarshalAEADStore(*body);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(app.DecryptAEADStore(*env).value_or(""), text);
}

// Every way an envelope can be wrong, each against the endpoint's reading.
TEST(KeyExchangeOpen, TamperTable) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  auto good = UnmarshalAEADStore(kPingEnvelope);
  ASSERT_TRUE(good.ok());
  // Takes the string by value, so the caller's copy stays as it was until the result is assigned.
  auto flip = [](std::string s, size_t i) {
    s[i] = static_cast<char>(s[i] ^ 0x01);
    return s;
  };
  // Applies one change to a copy of the good envelope and writes it out again, so the cases do not
  // affect one another.
  auto with = [&](auto change) {
    AEADStore e = *good;
    change(e);
    return MarshalAEADStore(e);
  };
  // Serves as a marker through its address: a case whose want points here must open, whatever the
  // object's content.
  const base::Error ok;
  struct Case {
    const char* name;
    std::string body;
    const base::Error* want;  // &ok: opens
  };
  // Index 14 is the third encrypted byte, as 0 to 11 hold the nonce. The cuts to 16, 12 and 8
  // bytes leave too little for a tag, nothing after the nonce, and less than the nonce. Missing,
  // null or empty fields still form a readable envelope, so they fail at decryption; wrong types
  // and bad base64 fail earlier, with the envelope error.
  const std::vector<Case> cases = {
      {"untouched", kPingEnvelope, &ok},
      {"unknown key ignored", std::string(R"({"Extra":1,)") + std::string(kPingEnvelope).substr(1),
       &ok},
      {"Ciphertext body byte", with([&](AEADStore& e) { e.Ciphertext = flip(e.Ciphertext, 14); }),
       &ErrDecrypt()},
      {"Ciphertext tag byte",
       with([&](AEADStore& e) { e.Ciphertext = flip(e.Ciphertext, e.Ciphertext.size() - 1); }),
       &ErrDecrypt()},
      {"Ciphertext cut", with([&](AEADStore& e) { e.Ciphertext.pop_back(); }), &ErrDecrypt()},
      {"Ciphertext without tag", with([&](AEADStore& e) { e.Ciphertext.resize(12 + 4); }),
       &ErrDecrypt()},
      {"Ciphertext only the nonce", with([&](AEADStore& e) { e.Ciphertext.resize(12); }),
       &ErrDecrypt()},
      {"Ciphertext shorter than the nonce", with([&](AEADStore& e) { e.Ciphertext.resize(8); }),
       &ErrDecrypt()},
      {"Ciphertext empty", with([&](AEADStore& e) { e.Ciphertext.clear(); }), &ErrDecrypt()},
      {"AdditionalData changed", with([&](AEADStore& e) { e.AdditionalData = "1700000000124"; }),
       &ErrDecrypt()},
      {"AdditionalData empty", with([&](AEADStore& e) { e.AdditionalData.clear(); }),
       &ErrDecrypt()},
      {"KDFNonce byte", with([&](AEADStore& e) { e.KDFNonce = flip(e.KDFNonce, 0); }),
       &ErrDecrypt()},
      {"KDFNonce empty", with([&](AEADStore& e) { e.KDFNonce.clear(); }), &ErrDecrypt()},
      {"AEADNonce byte", with([&](AEADStore& e) { e.AEADNonce = flip(e.AEADNonce, 3); }),
       &ErrDecrypt()},
      {"AEADNonce 11 bytes", with([&](AEADStore& e) { e.AEADNonce.pop_back(); }), &ErrDecrypt()},
      {"AEADNonce 13 bytes", with([&](AEADStore& e) { e.AEADNonce.push_back('x'); }),
       &ErrDecrypt()},
      {"AEADNonce missing",
       R"({"KDFNonce":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=","Ciphertext":"wMHCw8TFxsfIycrLoBnZuf6/uOQBJBQ7ZE2eq+Rl/qYYAog+XqUPZ72Erv2npW6kHzf/toQgj+AYZtL5Bx9R","AdditionalData":"MTcwMDAwMDAwMDEyMw=="})",
       &ErrDecrypt()},
      {"AEADNonce null",
       R"({"KDFNonce":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=","Ciphertext":"wMHCw8TFxsfIycrLoBnZuf6/uOQBJBQ7ZE2eq+Rl/qYYAog+XqUPZ72Erv2npW6kHzf/toQgj+AYZtL5Bx9R","AEADNonce":null,"AdditionalData":"MTcwMDAwMDAwMDEyMw=="})",
       &ErrDecrypt()},
      {"empty object", "{}", &ErrDecrypt()},
      {"not JSON", "hello", &ErrUnmarsalAEADStore()},
      {"empty body", "", &ErrUnmarsalAEADStore()},
      {"JSON array", "[]", &ErrUnmarsalAEADStore()},
      {"JSON null", "null", &ErrUnmarsalAEADStore()},
      {"trailing garbage", std::string(kPingEnvelope) + "x", &ErrUnmarsalAEADStore()},
      {"value a number", R"({"KDFNonce":5})", &ErrUnmarsalAEADStore()},
      {"value not base64", R"({"AEADNonce":"!!!!"})", &ErrUnmarsalAEADStore()},
      {"base64 without padding", R"({"AEADNonce":"wMHCw8TFxsfIycr"})", &ErrUnmarsalAEADStore()},
      {"base64 with a line break", R"({"AEADNonce":"wMHCw8TF\nxsfIycrL"})",
       &ErrUnmarsalAEADStore()},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps a "ping" read earlier from passing for the current
    // result.
    Req r;
    auto err = agent.UnmarshalJSONAndDecryptFromJSON(c.body, r);
    if (c.want == &ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(r.Type, "ping") << c.name;
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << c.name << ": got \"" << err.Text() << "\"";
    }
  }
}

TEST(KeyExchangeOpen, TheAgentTakesTheNonceFromAEADNonce) {
  // The agent reads the nonce from "AEADNonce" and skips as many bytes of
  // "Ciphertext"; the skipped head is not read (the app reads it instead).
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  auto e = UnmarshalAEADStore(kPingEnvelope);
  ASSERT_TRUE(e.ok());
  // Just the copy of the nonce inside Ciphertext changes; AEADNonce keeps the right value and
  // decryption uses that one.
  e->Ciphertext[0] = static_cast<char>(e->Ciphertext[0] ^ 0xff);
  EXPECT_EQ(agent.DecryptAEADStore(*e).value_or(""), kPingPlaintext);
}

TEST(KeyExchangeOpen, WrongKeysDoNotOpen) {
  // The peer is right but the own key pair is new. The second half turns this round, with the
  // right own key and a wrong peer. Either way the derived key differs and the tag does not
  // verify.
  auto other = New_Curve25519_SHA256_HKDF_AESGCM(kAppPublic);  // another agent key pair
  ASSERT_TRUE(other.ok());
  Req r;
  EXPECT_TRUE(other->UnmarshalJSONAndDecryptFromJSON(kPingEnvelope, r).Is(ErrDecrypt()));
  auto stranger = New_Curve25519_SHA256_HKDF_AESGCM("");
  ASSERT_TRUE(stranger.ok());
  Store agentWithOtherPeer = MustStore(kAgentPrivate, stranger->PublicKeyBase64());
  EXPECT_TRUE(
      agentWithOtherPeer.UnmarshalJSONAndDecryptFromJSON(kPingEnvelope, r).Is(ErrDecrypt()));
}

TEST(KeyExchangeOpen, StepsComeInOrder) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  Store app = MustStore(kAppPrivate, kAgentPublic);
  int calls = 0;
  // Any error can serve here, as the test checks that the callback's own error comes back with its
  // identity kept.
  const base::Error authErr = base::Error::New("strconv.ParseInt: parsing \"x\": invalid syntax");
  AuthFunc refuse = [&](std::string_view) -> base::Result<bool> {
    ++calls;
    return false;
  };
  AuthFunc accept = [&](std::string_view ad) -> base::Result<bool> {
    ++calls;
    EXPECT_EQ(ad, kPingStamp);
    return true;
  };
  AuthFunc fail = [&](std::string_view) -> base::Result<bool> {
    ++calls;
    return authErr;
  };

  Req r;
  // A decrypt failure comes before the stamp check: the check is not run.
  EXPECT_TRUE(agent.UnmarshalJSONAndDecryptFromJSONWithADCheck("{}", r, accept).Is(ErrDecrypt()));
  // A plaintext that is not the record comes before the check too.
  auto notReq = app.EncryptToJSON(R"({"Type":5})", kPingStamp);
  ASSERT_TRUE(notReq.ok());
  EXPECT_TRUE(
      agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(*notReq, r, accept).Is(ErrUnmarsal()));
  auto notJSON = app.EncryptToJSON("not json", kPingStamp);
  ASSERT_TRUE(notJSON.ok());
  EXPECT_TRUE(
      agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(*notJSON, r, accept).Is(ErrUnmarsal()));
  // Four openings have been judged by now without one call of the check, so a stamp is never
  // recorded for a message that could not be read.
  EXPECT_EQ(calls, 0);

  EXPECT_TRUE(agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(kPingEnvelope, r, refuse)
                  .Is(ErrAdditionalData()));
  EXPECT_TRUE(agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(kPingEnvelope, r, fail).Is(authErr));
  EXPECT_FALSE(agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(kPingEnvelope, r, accept));
  // One call each for refuse, fail and accept, which shows that the check runs once per message
  // that decrypts and parses.
  EXPECT_EQ(calls, 3);

  // Without a check any additional data that opens is accepted.
  auto odd = app.EncryptToJSON(kPingPlaintext, "not a number");
  ASSERT_TRUE(odd.ok());
  // The stamp is still covered by the GCM tag; an empty AuthFunc merely leaves its meaning
  // unchecked.
  EXPECT_FALSE(agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(*odd, r, AuthFunc()));
}

// Six threads send 40 messages each through the same two stores. A salt shared between derivations
// would travel with the wrong key, and the message would not open.
TEST(KeyExchangeOpen, ConcurrentSealAndOpenKeepEachSaltWithItsKey) {
  Store agent = MustStore(kAgentPrivate, kAppPublic);
  Store app = MustStore(kAppPrivate, kAgentPublic);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The number tells thread and round apart: thread 2 in round 5 seals [2005]. The stamps
        // repeat across threads, so the text is what exposes a mix-up.
        const std::string text = "[" + std::to_string(t * 1000 + i) + "]";
        auto body = agent.EncryptToJSON(text, std::to_string(i));
        if (!body.ok()) {
          ++failures;
          continue;
        }
        base::Json v;
        auto reply = app.UnmarshalJSONAndDecryptFromJSON(*body, v);
        // An error object converts to true when it holds an error, so the text is compared only
        // after a successful opening.
        if (reply || base::DumpJSON(v) != text) ++failures;
      }
    });
  }
  // The threads hold references to the stores and the counter, so they must end before those go
  // out of scope and before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(KeyExchangeErrors, FixedTextsAndIdentity) {
  const std::vector<std::pair<const base::Error*, const char*>> table = {
      {&ErrMarsal(), "marshal error"},
      {&ErrEncrypt(), "encrypt error"},
      {&ErrUnmarsal(), "unmarshal error"},
      {&ErrUnmarsalAEADStore(), "AEADStore unmarshal error"},
      {&ErrDeriveKey(), "derive key error"},
      {&ErrDecrypt(), "decrypt error"},
      {&ErrAdditionalData(), "additional data authentication error"},
      {&ErrPublicKeyNotSet(), "external public key not set"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first->Text(), table[i].second);
    for (size_t j = 0; j < table.size(); ++j) {
      // Compares every pair, including errors of the same kind such as the unmarshal and decrypt
      // errors; only an error and itself may match.
      EXPECT_EQ(table[i].first->Is(*table[j].first), i == j) << i << " " << j;
    }
    // Same text is not the same error.
    EXPECT_FALSE(base::Error::New(table[i].second).Is(*table[i].first));
  }
}

}  // namespace
}  // namespace mervox::keyexchange
