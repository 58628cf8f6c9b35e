// The key store and the envelope: construction, peer keys, strict key texts,
// box sizes, deterministic sealing, what opening reads and what it ignores,
// the reply reader's order of checks, and peer changes under concurrent use.
#include "sealwright/keystore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.hpp"
#include "sealwright/decode.hpp"
#include "sealwright/errors.hpp"

namespace sealwright {
namespace {

// On failure this records the error and returns a keyless placeholder, so the test goes on with
// failing checks and does not dereference an empty Result.
std::shared_ptr<KeyExchangeStore> NewStore(std::string_view peer = "") {
  auto s = KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store(peer);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : std::make_shared<KeyExchangeStore>();
}

// Two stores that know each other.
std::pair<std::shared_ptr<KeyExchangeStore>, std::shared_ptr<KeyExchangeStore>> Pair() {
  auto a = NewStore();
  auto b = NewStore(a->LocalPublicKey());
  // a exists before b, so it learns b's key only now. An Error is true when it holds a failure,
  // which is why success is written as EXPECT_FALSE.
  EXPECT_FALSE(a->setExternalPublicKey(b->LocalPublicKey()));
  return {a, b};
}

// Decodes base64 so that tests can compare raw bytes; a bad text fails the test and yields an
// empty string.
Bytes Raw(std::string_view b64) {
  auto r = base::Base64Decode(b64);
  EXPECT_TRUE(r.ok()) << b64;
  return r.value_or("");
}

TEST(KeyStore, FactoryMakesAFreshPairAndNoPeer) {
  auto a = NewStore();
  auto b = NewStore();
  // 32 bytes fill eleven groups of three, the last one padded, and 11 x 4 = 44 characters.
  EXPECT_EQ(a->LocalPublicKey().size(), 44u);
  EXPECT_EQ(Raw(a->LocalPublicKey()).size(), 32u);
  EXPECT_NE(a->LocalPublicKey(), b->LocalPublicKey());
  EXPECT_TRUE(a->ExternalPublicKey().error().Is(ErrPublicKeyNotSet()));
  EXPECT_TRUE(a->SharedSecret().error().Is(ErrPublicKeyNotSet()));
  EXPECT_TRUE(a->encrypt("x", "1").error().Is(ErrPublicKeyNotSet()));
  // decrypt asks for the secret before it decodes anything, so the empty texts play no part in the
  // error.
  EXPECT_TRUE(a->decrypt("", "", "", "").error().Is(ErrPublicKeyNotSet()));
  EXPECT_EQ(a->curve(), KeyExchangeCurve::curve25519);
  EXPECT_EQ(a->hashFunction(), HashFunction::sha256);
  EXPECT_EQ(a->kdf(), KeyExchangeKDF::hkdf);
  EXPECT_EQ(a->aead(), KeyExchangeAEAD::aesgcm);
}

TEST(KeyStore, ThreeConstructions) {
  // The factory with a peer key sets it.
  auto b = NewStore();
  auto a = NewStore(b->LocalPublicKey());
  EXPECT_EQ(a->ExternalPublicKey().value_or(""), b->LocalPublicKey());
  // The constructor with settings passes a peer-key error on and makes no store.
  auto bad = KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha256,
                                    KeyExchangeKDF::hkdf, KeyExchangeAEAD::aesgcm, "not*base64");
  EXPECT_TRUE(bad.error().Is(ErrInvalidKey()));
  auto unknownCurve = KeyExchangeStore::Make(KeyExchangeCurve::unknown, HashFunction::sha256,
                                             KeyExchangeKDF::hkdf, KeyExchangeAEAD::aesgcm, "");
  // Key generation already fails on the unknown curve, so no peer key is needed to show it.
  EXPECT_TRUE(unknownCurve.error().Is(ErrInvalidCurve()));
  // The placeholder has no key, cannot make one and cannot seal.
  KeyExchangeStore placeholder;
  EXPECT_EQ(placeholder.LocalPublicKey(), "");
  EXPECT_EQ(placeholder.curve(), KeyExchangeCurve::unknown);
  EXPECT_TRUE(placeholder.resetPrivateKey("").Is(ErrInvalidCurve()));
  // The peer key is well formed, so the error comes from the placeholder's unknown curve.
  EXPECT_TRUE(placeholder.setExternalPublicKey(b->LocalPublicKey()).Is(ErrInvalidCurve()));
  EXPECT_TRUE(placeholder.encrypt("x", "1").error().Is(ErrPublicKeyNotSet()));
}

TEST(KeyStore, PairsShareTheSecretAndOpenEachOther) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a->SharedSecret().ok());
  EXPECT_EQ(a->SharedSecret().value().size(), 32u);
  EXPECT_EQ(a->SharedSecret().value(), b->SharedSecret().value());
  // Both directions are tried because each side derives the message key from its own copy of the
  // secret.
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    auto sealed = from->encrypt("hello agent", "1700000000000");
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    auto opened = to->decryptAEADStore(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, "hello agent");
  }
}

// Every rejected peer key leaves the store without a peer, also when one was set.
TEST(KeyStore, RejectedPeerKeysLeaveNoPeer) {
  // The text cases below are cut from this valid 44-character key, so it is the change that gets
  // them refused and not the rest.
  const std::string good = NewStore()->LocalPublicKey();
  struct Case {
    const char* name;
    std::string key;
    // A reference is enough, since the error accessors return shared constants that outlive the
    // array.
    const base::Error& want;
  };
  // Cutting the key to 43 characters drops its single "=". The 31 and 33 byte cases are proper
  // base64, one byte either side of the required 32, so they pass the text check and fail on
  // length.
  const Case cases[] = {
      {"empty", "", ErrEmptyPublicKey()},
      {"character outside the alphabet", good.substr(0, 10) + "*" + good.substr(11),
       ErrInvalidKey()},
      {"URL-safe alphabet", "-_" + good.substr(2), ErrInvalidKey()},
      {"missing padding", good.substr(0, 43), ErrInvalidKey()},
      {"trailing line break", good + "\n", ErrInvalidKey()},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20), ErrInvalidKey()},
      {"blank inside", good.substr(0, 20) + " " + good.substr(20), ErrInvalidKey()},
      {"31 bytes", base::Base64Encode(Bytes(31, 'k')), ErrIncorrectKeySize()},
      {"33 bytes", base::Base64Encode(Bytes(33, 'k')), ErrIncorrectKeySize()},
      // The all-zero point is of low order: its agreement would be zero.
      {"low-order point", base::Base64Encode(Bytes(32, '\0')), ErrInvalidPoint()},
  };
  for (const auto& c : cases) {
    // A new store with a valid peer for each case, so the checks below show that the failed call
    // removed that peer.
    auto a = NewStore(good);
    ASSERT_TRUE(a->ExternalPublicKey().ok());
    base::Error err = a->setExternalPublicKey(c.key);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    EXPECT_TRUE(a->ExternalPublicKey().error().Is(ErrPublicKeyNotSet())) << c.name;
    EXPECT_TRUE(a->SharedSecret().error().Is(ErrPublicKeyNotSet())) << c.name;
    EXPECT_TRUE(a->encrypt("x", "1").error().Is(ErrPublicKeyNotSet())) << c.name;
  }
}

TEST(KeyStore, ClearAndReplaceThePeer) {
  auto a = NewStore();
  auto b = NewStore();
  auto c = NewStore();
  ASSERT_FALSE(a->setExternalPublicKey(b->LocalPublicKey()));
  auto withB = a->SharedSecret().value_or("");
  ASSERT_FALSE(a->setExternalPublicKey(c->LocalPublicKey()));
  EXPECT_EQ(a->ExternalPublicKey().value_or(""), c->LocalPublicKey());
  // The private key is the same, so an equal secret would mean that the first peer's secret was
  // kept.
  EXPECT_NE(a->SharedSecret().value_or(""), withB);
  a->clearExternalPublicKey();
  EXPECT_TRUE(a->ExternalPublicKey().error().Is(ErrPublicKeyNotSet()));
  a->clearExternalPublicKey();  // twice is fine
}

TEST(KeyStore, ResetPrivateKeyKeepsThePeerWithANewSecret) {
  auto [a, b] = Pair();
  const std::string oldPublic = a->LocalPublicKey();
  // Copies taken before the reset, to show afterwards that both the public key and the secret
  // changed.
  const Bytes oldSecret = a->SharedSecret().value();
  ASSERT_FALSE(a->resetPrivateKey(""));
  EXPECT_NE(a->LocalPublicKey(), oldPublic);
  // The peer's text stays while the secret is computed anew, so a and b disagree until b is told
  // a's new key.
  EXPECT_EQ(a->ExternalPublicKey().value_or(""), b->LocalPublicKey());
  EXPECT_NE(a->SharedSecret().value(), oldSecret);
  // The peer, told the new key, agrees again.
  ASSERT_FALSE(b->setExternalPublicKey(a->LocalPublicKey()));
  EXPECT_EQ(a->SharedSecret().value(), b->SharedSecret().value());

  // Loading a given private key gives its public key; a bad text changes nothing.
  auto keys = KeyExchangeCurveKeys(KeyExchangeCurve::curve25519, "");
  ASSERT_TRUE(keys.ok());
  // Loads the very text that KeyExchangeCurveKeys returned, so a private key can be stored and
  // given back in one form.
  ASSERT_FALSE(a->resetPrivateKey(keys->privateKey));
  EXPECT_EQ(a->LocalPublicKey(), keys->publicKey);
  EXPECT_TRUE(a->resetPrivateKey("???").Is(ErrInvalidKey()));
  EXPECT_TRUE(a->resetPrivateKey(base::Base64Encode(Bytes(16, 'x'))).Is(ErrIncorrectKeySize()));
  EXPECT_EQ(a->LocalPublicKey(), keys->publicKey);
  // The peer outlives both failures, because resetPrivateKey returns before it changes a member.
  EXPECT_TRUE(a->ExternalPublicKey().ok());
}

TEST(KeyStore, BoxSizes) {
  auto [a, b] = Pair();
  // A box is 28 bytes longer than its plaintext, 12 for the nonce and 16 for the tag, so 100 bytes
  // give 128.
  for (auto [len, boxLen] : {std::pair{0, 28}, std::pair{1, 29}, std::pair{100, 128}}) {
    auto sealed = a->encrypt(Bytes(len, 'p'), "1700000000000");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(Raw(sealed->ciphertext).size(), static_cast<size_t>(boxLen)) << len;
    EXPECT_EQ(Raw(sealed->kdfNonce).size(), 32u);
    EXPECT_EQ(Raw(sealed->aeadNonce).size(), 12u);
    EXPECT_EQ(Raw(sealed->additionalData), "1700000000000");
    if (len == 0) {
      // 28 bytes need ten base64 groups, and 10 x 4 = 40 characters.
      EXPECT_EQ(sealed->ciphertext.size(), 40u);
    }
  }
}

TEST(KeyStore, GivenNoncesSealDeterministically) {
  auto [a, b] = Pair();
  // The text is twelve characters long, exactly the nonce length that encryptWithNonces accepts.
  const Bytes kdf(32, '\x07'), nonce = "0123456789ab";
  auto one = a->encryptWithNonces(kdf, "same", nonce, "1700000000001");
  auto two = a->encryptWithNonces(kdf, "same", nonce, "1700000000001");
  ASSERT_TRUE(one.ok() && two.ok());
  // With salt, nonce, plaintext and stamp fixed, nothing random is left, so all four fields
  // repeat.
  EXPECT_EQ(*one, *two);
  // Twelve bytes encode to sixteen characters without padding, so the box's base64 begins with
  // exactly the base64 of its nonce.
  EXPECT_EQ(one->ciphertext.substr(0, 16), one->aeadNonce);
  EXPECT_EQ(Raw(one->kdfNonce), kdf);
  // Random nonces differ per seal.
  auto r1 = a->encrypt("same", "1");
  auto r2 = a->encrypt("same", "1");
  EXPECT_NE(r1->kdfNonce, r2->kdfNonce);
  EXPECT_NE(r1->ciphertext, r2->ciphertext);
  EXPECT_EQ(r1->ciphertext.substr(0, 16), r1->aeadNonce);
  // A caller's nonce of another length seals nothing.
  for (const Bytes& bad : {Bytes(), Bytes(11, 'n'), Bytes(13, 'n')}) {
    // An optional holding empty Bytes counts as a given nonce: it is refused for its length and
    // not replaced by a drawn one.
    EXPECT_TRUE(a->encryptWithNonces(kdf, "x", bad, "1").error().Is(ErrIncorrectParameterSize()))
        << bad.size();
  }
}

TEST(KeyStore, OpeningTakesTheNonceFromTheBoxAndChecksTheRest) {
  auto [a, b] = Pair();
  auto sealed = a->encrypt("payload", "1700000000002");
  ASSERT_TRUE(sealed.ok());
  KeyExchangeAEADStore e = *sealed;
  // "AEADNonce" is never read, not even as base64.
  for (const std::string& other : {std::string("AAAAAAAAAAAAAAAA"), std::string("*not base64*")}) {
    // The first text is valid base64 of a nonce's length and the second is no base64 at all;
    // neither changes the result.
    e.aeadNonce = other;
    auto opened = b->decryptAEADStore(e);
    ASSERT_TRUE(opened.ok()) << other;
    EXPECT_EQ(*opened, "payload");
  }
  e = *sealed;
  // Another stamp in proper base64 passes decoding but leads to a different key, so the failure
  // shows only when the tag is checked.
  e.additionalData = base::Base64Encode("1700000000003");
  EXPECT_TRUE(b->decryptAEADStore(e).error().Is(ErrAuthenticationFailure()));
  e = *sealed;
  Bytes box = Raw(e.ciphertext);
  // The nonce takes bytes 0 to 11, the seven payload bytes 12 to 18 and the tag 19 to 34, so this
  // flips one bit of the encrypted payload.
  box[14] ^= 1;
  e.ciphertext = base::Base64Encode(box);
  EXPECT_TRUE(b->decryptAEADStore(e).error().Is(ErrAuthenticationFailure()));
  // Texts that are not base64 open nothing.
  for (auto field : {&KeyExchangeAEADStore::ciphertext, &KeyExchangeAEADStore::kdfNonce,
                     &KeyExchangeAEADStore::additionalData}) {
    e = *sealed;
    // Swaps the first character for one outside the alphabet and keeps the length, so only the
    // alphabet is at fault.
    e.*field = "#" + (e.*field).substr(1);
    EXPECT_TRUE(b->decryptAEADStore(e).error().Is(ErrInvalidFormat()));
  }
  // A box too short to hold a nonce and a tag.
  e = *sealed;
  // 27 is one byte less than 12 + 16, the size of a box with an empty plaintext.
  e.ciphertext = base::Base64Encode(Bytes(27, 'b'));
  EXPECT_TRUE(b->decryptAEADStore(e).error().Is(ErrIncorrectParameterSize()));
  // A third store opens nothing of theirs.
  auto c = NewStore(a->LocalPublicKey());
  // c knows a's public key but has its own private key, so its secret differs from the one a and b
  // share.
  EXPECT_TRUE(c->decryptAEADStore(*sealed).error().Is(ErrAuthenticationFailure()));
}

TEST(KeyStore, UnknownKDFAndAEADFailAtSealAndOpen) {
  auto peer = NewStore();
  auto noKdf = KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha256,
                                      KeyExchangeKDF::unknown, KeyExchangeAEAD::aesgcm,
                                      peer->LocalPublicKey());
  // Key generation and agreement depend on the curve alone, so the store is made and its peer set;
  // the kdf first matters at the seal.
  ASSERT_TRUE(noKdf.ok());
  EXPECT_TRUE((*noKdf)->encrypt("x", "1").error().Is(ErrInvalidKDF()));
  // noKdf cannot seal, so an ordinary store that knows its public key makes the envelope used to
  // test opening.
  auto sealed = NewStore((*noKdf)->LocalPublicKey())->encrypt("x", "1");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE((*noKdf)->decryptAEADStore(*sealed).error().Is(ErrInvalidKDF()));

  auto noAead = KeyExchangeStore::Make(KeyExchangeCurve::curve25519, HashFunction::sha256,
                                       KeyExchangeKDF::hkdf, KeyExchangeAEAD::unknown,
                                       peer->LocalPublicKey());
  ASSERT_TRUE(noAead.ok());
  EXPECT_TRUE((*noAead)->encrypt("x", "1").error().Is(ErrInvalidAEAD()));
  // With both nonces given it gets as far as the cipher.
  EXPECT_TRUE((*noAead)
                  ->encryptWithNonces(Bytes(32, 'k'), "x", Bytes(12, 'n'), "1")
                  .error()
                  .Is(ErrInvalidAEAD()));
  // This envelope was sealed for noKdf and not for this store, yet the answer is ErrInvalidAEAD():
  // the unknown cipher is refused before a tag could be checked.
  EXPECT_TRUE((*noAead)->decryptAEADStore(*sealed).error().Is(ErrInvalidAEAD()));
}

TEST(KeyStore, RecordSealing) {
  auto [a, b] = Pair();
  auto sealed = a->encodeJSONAndEncrypt("ping", "", "[]", "1700000000004");
  ASSERT_TRUE(sealed.ok());
  // An empty ID is written as an empty text and not left out, which the reader needs because it
  // requires all three keys.
  EXPECT_EQ(b->decryptAEADStore(*sealed).value_or(""), R"({"Type":"ping","ID":"","Data":"[]"})");
  // Any record keeps its own key order; texts are escaped as JSON.
  OrderedJson r;
  r["Type"] = "addWatchDir";
  r["ID"] = "Docs \"A\"";
  // The two bytes of the UTF-8 letter come out unchanged, since the writer escapes quotes but does
  // not force ASCII.
  r["Data"] = "/home/u/Gr\xc3\xbcn";
  auto any = a->encodeJSONAndEncrypt(r, "1700000000005");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(
      b->decryptAEADStore(*any).value_or(""),
      "{\"Type\":\"addWatchDir\",\"ID\":\"Docs \\\"A\\\"\",\"Data\":\"/home/u/Gr\xc3\xbcn\"}");
  // A name that is not UTF-8 is refused, not silently replaced.
  r["Data"] = "/home/u/\xff";
  // The byte 0xff never occurs in UTF-8, so WriteJSON fails and nothing is sealed.
  EXPECT_FALSE(a->encodeJSONAndEncrypt(r, "1").ok());
  // Without a peer the record is not even written.
  auto lone = NewStore();
  // r still holds the bad byte, so getting ErrPublicKeyNotSet() and not the writing error proves
  // that the peer is asked for first.
  EXPECT_TRUE(lone->encodeJSONAndEncrypt(r, "1").error().Is(ErrPublicKeyNotSet()));
  EXPECT_TRUE(lone->encodeJSONAndEncrypt("ping", "", "", "1").error().Is(ErrPublicKeyNotSet()));
}

TEST(Envelope, JSONForm) {
  KeyExchangeAEADStore e{"a2Rm", "Y3Q=", "bm9uY2U=", "MTIz"};
  EXPECT_EQ(
      e.ToJSON(),
      R"({"KDFNonce":"a2Rm","Ciphertext":"Y3Q=","AEADNonce":"bm9uY2U=","AdditionalData":"MTIz"})");
  // The keys stand in reverse order and one is unknown; reading goes by name, so the result still
  // equals e.
  auto back = KeyExchangeAEADStore::FromJSON(
      R"({"AdditionalData":"MTIz","AEADNonce":"bm9uY2U=","Ciphertext":"Y3Q=","KDFNonce":"a2Rm","Extra":1})");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, e);
  // In turn: a missing key, a null, a number, an array in place of an object, an empty text, and a
  // complete envelope with text after it.
  for (const char* bad : {
           R"({"Ciphertext":"Y3Q=","AEADNonce":"","AdditionalData":""})",
           R"({"KDFNonce":null,"Ciphertext":"Y3Q=","AEADNonce":"","AdditionalData":""})",
           R"({"KDFNonce":1,"Ciphertext":"Y3Q=","AEADNonce":"","AdditionalData":""})",
           R"(["KDFNonce"])",
           "",
           R"({"KDFNonce":"","Ciphertext":"","AEADNonce":"","AdditionalData":""} x)",
       }) {
    EXPECT_FALSE(KeyExchangeAEADStore::FromJSON(bad).ok()) << bad;
  }
}

// A small record that satisfies JSONRecord. Reading it requires all three keys, although only the
// type is kept.
struct Notice {
  std::string type;
  static base::Result<Notice> FromJSON(const nlohmann::json& j) {
    auto r = KeyExchangeTypeIDAndData::FromJSON(j);
    if (!r.ok()) return r.error();
    return Notice{r->type};
  }
};

TEST(Decode, ChecksInOrderAndUsesTheStampOnlyWhenTheRecordFits) {
  auto [a, b] = Pair();
  // Counts the calls of accept, which captures it by reference, so later lines can tell whether
  // the stamp was checked.
  int checks = 0;
  AuthCheck accept = [&](const std::string& ad) -> base::Result<bool> {
    ++checks;
    // The check gets the envelope's text undecoded, so base64 is compared with base64.
    EXPECT_EQ(ad, base::Base64Encode("1700000000006"));
    return true;
  };
  const std::string body =
      b->encodeJSONAndEncrypt("auth request", "", "", "1700000000006")->ToJSON();

  auto notice = DecryptAndDecodeJSON<Notice>(body, *a, accept);
  ASSERT_TRUE(notice.ok()) << notice.error().Text();
  EXPECT_EQ(notice->type, "auth request");
  EXPECT_EQ(checks, 1);

  // A form that does not fit leaves the stamp unchecked.
  struct List {
    static base::Result<List> FromJSON(const nlohmann::json& j) {
      if (!j.is_array()) return base::Error::New("not an array");
      return List{};
    }
  };
  EXPECT_FALSE(DecryptAndDecodeJSON<List>(body, *a, accept).ok());
  // The count stays at 1 because the reader's error leaves DecryptAndDecode before auth is called.
  EXPECT_EQ(checks, 1);

  AuthCheck refuse = [](const std::string&) -> base::Result<bool> { return false; };
  EXPECT_TRUE(
      DecryptAndDecodeJSON<Notice>(body, *a, refuse).error().Is(ErrInvalidAdditionalData()));
  const base::Error mine = base::Error::New("check failed");
  AuthCheck fail = [&](const std::string&) -> base::Result<bool> { return mine; };
  // The check's own error comes through as it is, so a caller can tell a check that failed to run
  // from a refused stamp.
  EXPECT_TRUE(DecryptAndDecodeJSON<Notice>(body, *a, fail).error().Is(mine));

  EXPECT_TRUE(
      DecryptAndDecodeJSON<Notice>(body, *NewStore(), accept).error().Is(ErrPublicKeyNotSet()));
  EXPECT_FALSE(DecryptAndDecodeJSON<Notice>("not json", *a, accept).ok());
  // other knows a, but a's peer is b, so a derives its key from a different secret and the tag
  // does not match.
  auto other = NewStore(a->LocalPublicKey());
  const std::string foreign = other->encodeJSONAndEncrypt("x", "", "", "1")->ToJSON();
  EXPECT_TRUE(
      DecryptAndDecodeJSON<Notice>(foreign, *a, accept).error().Is(ErrAuthenticationFailure()));
  // refuse and fail do not count, and the failing calls given accept stopped before the stamp
  // check, so only the first success is counted.
  EXPECT_EQ(checks, 1);
}

TEST(Decode, PushChannelMessages) {
  auto [a, b] = Pair();
  AuthCheck accept = [](const std::string&) -> base::Result<bool> { return true; };
  const std::string body = b->encodeJSONAndEncrypt("auth request", "", "", "1")->ToJSON();
  auto ok =
      KeyExchangeDecryptAndDecodeJSON<Notice>({WebSocketMessage::Kind::text, body}, *a, accept);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->type, "auth request");
  const std::string peerBefore = a->ExternalPublicKey().value();
  // The payload is the same body that was just accepted, so the kind alone decides here.
  for (auto kind : {WebSocketMessage::Kind::binary, WebSocketMessage::Kind::other}) {
    EXPECT_TRUE(KeyExchangeDecryptAndDecodeJSON<Notice>({kind, body}, *a, accept)
                    .error()
                    .Is(ErrInvalidFormat()));
  }
  // The UTF-8 check runs before the JSON reader, hence ErrInvalidFormat() and not a parse error.
  EXPECT_TRUE(
      KeyExchangeDecryptAndDecodeJSON<Notice>({WebSocketMessage::Kind::text, "\xff"}, *a, accept)
          .error()
          .Is(ErrInvalidFormat()));
  EXPECT_EQ(a->ExternalPublicKey().value(), peerBefore);
  // Two faults at once, a binary message and no peer: the peer error wins because it is tested
  // first.
  EXPECT_TRUE(KeyExchangeDecryptAndDecodeJSON<Notice>({WebSocketMessage::Kind::binary, body},
                                                      *NewStore(), accept)
                  .error()
                  .Is(ErrPublicKeyNotSet()));
}

// While one thread keeps switching the peer between two agents, every
// envelope sealed on another thread opens with exactly one of them: a seal
// never mixes one peer's key text with the other's secret.
TEST(KeyStore, PeerSwitchesAreAtomicForConcurrentSeals) {
  auto app = NewStore();
  auto agent1 = NewStore(app->LocalPublicKey());
  auto agent2 = NewStore(app->LocalPublicKey());
  // Gives app a peer before the switcher starts, so even the first seal finds one.
  ASSERT_FALSE(app->setExternalPublicKey(agent1->LocalPublicKey()));
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop; ++i) {
      // Even turns set agent2 and odd turns agent1, so the first turn already changes the peer set
      // above.
      EXPECT_FALSE(app->setExternalPublicKey((i % 2 ? agent1 : agent2)->LocalPublicKey()));
    }
  });
  int opened1 = 0, opened2 = 0, failed = 0;
  for (int i = 0; i < 400; ++i) {
    // encrypt copies the secret once and works from that copy, so a switch in mid-seal cannot
    // affect this envelope.
    auto sealed = app->encrypt("m", "1");
    if (!sealed.ok()) {
      ++failed;  // never: the peer is replaced, never absent
      continue;
    }
    bool by1 = agent1->decryptAEADStore(*sealed).ok();
    bool by2 = agent2->decryptAEADStore(*sealed).ok();
    // For two bools, unequal means exactly one is true, so an envelope that neither agent or both
    // could open fails here.
    EXPECT_NE(by1, by2);
    opened1 += by1;
    opened2 += by2;
  }
  // The flag must be set before join, or the switcher would loop for ever. The join must come
  // before the test returns, since the thread uses its locals by reference.
  stop = true;
  switcher.join();
  EXPECT_EQ(failed, 0);
  // Only the sum is fixed; how the 400 envelopes split between the agents depends on thread
  // scheduling.
  EXPECT_EQ(opened1 + opened2, 400);
}

}  // namespace
}  // namespace sealwright
