// The envelope against the independent implementation that pins the agent's
// bytes (mervox/keyexchange/envelope_vectors.py, python3-cryptography): the
// fixed vectors seal here byte for byte and open here, and what this store
// seals with fresh nonces opens there.
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "sealwright/keystore.hpp"
#include "sealwright/pem.hpp"
#include "tests/support/child.hpp"

#ifndef ENVELOPE_VECTORS_PY
#error "ENVELOPE_VECTORS_PY must name the oracle script"
#endif

namespace sealwright {
namespace {

// Waits up to 60 seconds for the script and parses what it printed. ASSERT needs a void function,
// so failures are recorded with EXPECT and a failed start or unreadable output comes back as an
// empty value; callers check the shape before they use it.
base::Json RunOracle(const std::vector<std::string>& args) {
  testsupport::ChildOptions o;
  o.args = {"/usr/bin/python3", ENVELOPE_VECTORS_PY};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto child = testsupport::Child::Start(o);
  EXPECT_TRUE(child.ok()) << child.error().Text();
  if (!child.ok()) return {};
  auto status = (*child)->Wait(base::seconds(60));
  EXPECT_TRUE(status && status->Exited(0)) << (*child)->Stderr();
  return base::ParseJSON((*child)->Stdout()).value_or(base::Json());
}

// Broken base64 becomes "?" and not an empty string, which would pass for the empty plaintext that
// the tests below also use.
Bytes VectorBytes(const base::Json& j) {
  return base::Base64Decode(j.get<std::string>()).value_or("?");
}

// The store starts with a key pair of its own; replacing the private half with a given one makes
// the shared secret repeatable.
std::shared_ptr<KeyExchangeStore> Loaded(const std::string& priv, const std::string& peer) {
  auto s = KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store("");
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE((*s)->resetPrivateKey(priv));
  EXPECT_FALSE((*s)->setExternalPublicKey(peer));
  return *s;
}

TEST(EnvelopeVectors, SealAndOpenLikeTheOracle) {
  const base::Json v = RunOracle({"vectors"});
  ASSERT_TRUE(v.is_object());
  auto app = Loaded(v["appPrivate"], v["agentPublic"]);
  EXPECT_EQ(app->LocalPublicKey(), v["appPublic"]);
  EXPECT_EQ(base::Base64Encode(app->SharedSecret().value_or("")), v["sharedSecret"]);
  EXPECT_EQ(PEMSearchString(v["agentPEM"].get<std::string>()).value_or(""), v["agentPublic"]);

  // Without this floor an empty list would skip the loop and the test would pass with no case
  // checked.
  ASSERT_GE(v["cases"].size(), 4u);
  for (const auto& c : v["cases"]) {
    const std::string name = c["name"];
    // The key is derived by itself first, so a wrong derivation shows here and is told apart from
    // a fault in the cipher or the envelope's text.
    auto key = KeyExchangeSymmetricKey(app->SharedSecret().value(), HashFunction::sha256,
                                       KeyExchangeKDF::hkdf, VectorBytes(c["kdfNonce"]),
                                       VectorBytes(c["additionalData"]));
    EXPECT_EQ(base::Base64Encode(key.value_or("")), c["key"]) << name;
    // Both nonces come from the vector; encrypt() draws fresh ones, and its output could not be
    // compared with a fixed text.
    auto sealed =
        app->encryptWithNonces(VectorBytes(c["kdfNonce"]), VectorBytes(c["plaintext"]),
                               VectorBytes(c["aeadNonce"]), VectorBytes(c["additionalData"]));
    ASSERT_TRUE(sealed.ok()) << name;
    // This compares text, not parsed JSON, so field order and spacing count as well.
    EXPECT_EQ(sealed->ToJSON(), c["envelope"]) << name;
    auto env = KeyExchangeAEADStore::FromJSON(c["envelope"].get<std::string>());
    ASSERT_TRUE(env.ok()) << name;
    EXPECT_EQ(app->decryptAEADStore(*env).value_or("?"), VectorBytes(c["plaintext"])) << name;
  }
}

TEST(EnvelopeVectors, WhatWeSealOpensInTheOracle) {
  const base::Json v = RunOracle({"vectors"});
  ASSERT_TRUE(v.is_object());
  auto app = Loaded(v["appPrivate"], v["agentPublic"]);
  // The plaintexts are a request record, no bytes at all, and 5000 bytes, which end inside a
  // 16-byte AES block (312 full blocks and 8 bytes).
  const std::vector<std::pair<std::string, std::string>> plain = {
      {R"({"Type":"ping","ID":"","Data":"[]"})", "1700000000200"},
      {"", "1700000000201"},
      {std::string(5000, 'x'), "1700000000202"},
  };
  base::Json request;
  // The script takes the agent's side: with the agent's private key and the app's public key it
  // must reach the same shared secret.
  request["privateKey"] = v["agentPrivate"];
  request["peerPublicKey"] = v["appPublic"];
  request["envelopes"] = base::Json::array();
  for (const auto& [p, ad] : plain) {
    auto sealed = app->encrypt(p, ad);
    ASSERT_TRUE(sealed.ok());
    request["envelopes"].push_back(sealed->ToJSON());
  }
  // Here the store builds the record itself from type, ID and data. It is pushed after the three
  // plain ones, so its result is at index 3.
  auto typed = app->encodeJSONAndEncrypt("getGroups", "", "", "1700000000203");
  request["envelopes"].push_back(typed->ToJSON());
  auto dir = testsupport::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string file = dir->path() + "/open.json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the script opens it.
  std::ofstream(file) << request.dump();
  const base::Json out = RunOracle({"open", file});
  ASSERT_EQ(out["results"].size(), 4u) << out.dump();
  for (size_t i = 0; i < plain.size(); ++i) {
    const auto& r = out["results"][i];
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(VectorBytes(r["plaintext"]), plain[i].first);
    EXPECT_EQ(VectorBytes(r["additionalData"]), plain[i].second);
  }
  EXPECT_EQ(VectorBytes(out["results"][3]["plaintext"]),
            R"({"Type":"getGroups","ID":"","Data":""})");
}

}  // namespace
}  // namespace sealwright
