// The envelope against an independent implementation (envelope_vectors.py,
// python3-cryptography): its fixed vectors must come out of our sealing byte
// for byte and open with our reader, and what we seal must open there.
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "tests/support/child.hpp"

#ifndef ENVELOPE_VECTORS_PY
#error "ENVELOPE_VECTORS_PY must name the oracle script"
#endif

namespace mervox::keyexchange {
namespace {

// Runs the oracle script as a child process and parses what it prints as JSON. When the child
// cannot start or its output does not parse, the result is a null value beside the recorded test
// failure, so callers assert on its shape before they index into it.
base::Json RunOracle(const std::vector<std::string>& args) {
  testsupport::ChildOptions o;
  o.args = {"/usr/bin/python3", ENVELOPE_VECTORS_PY};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto child = testsupport::Child::Start(o);
  EXPECT_TRUE(child.ok()) << child.error().Text();
  if (!child.ok()) return {};
  auto status = (*child)->Wait(base::seconds(60));
  // An empty status means the child was still running after the 60 seconds, so it is tested before
  // Exited is asked.
  EXPECT_TRUE(status && status->Exited(0))
      << (status ? testsupport::Describe(*status) : "still running") << "\n"
      << (*child)->Stderr();
  auto j = base::ParseJSON((*child)->Stdout());
  EXPECT_TRUE(j.ok()) << (*child)->Stdout();
  return j.ok() ? *j : base::Json();
}

// The oracle passes byte strings as base64 text. Text that does not decode is recorded as a
// failure and read as empty, so the calling test goes on.
std::string B64(const base::Json& j) {
  auto r = base::Base64Decode(j.get<std::string>());
  EXPECT_TRUE(r.ok());
  return r.value_or("");
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. Store is move-only,
// hence the move out of the result.
Store MustStore(const std::string& priv, const std::string& peer) {
  auto s = Store::NewWithPrivateKey(Curve::X25519, Hash::SHA256, std::make_shared<HKDF>(),
                                    std::make_shared<AESGCM>(), priv, peer);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return std::move(s).value();
}

TEST(EnvelopeOracle, FixedVectorsSealAndOpenHere) {
  const base::Json v = RunOracle({"vectors"});
  ASSERT_TRUE(v.is_object());
  Store agent = MustStore(v["agentPrivate"], v["appPublic"]);
  Store app = MustStore(v["appPrivate"], v["agentPublic"]);
  EXPECT_EQ(agent.PublicKeyBase64(), v["agentPublic"]);
  EXPECT_EQ(app.PublicKeyBase64(), v["appPublic"]);
  // Both directions of the key agreement must meet in one secret, which lets the key check below
  // use the agent's alone.
  EXPECT_EQ(agent.SharedSecret(), v["sharedSecret"]);
  EXPECT_EQ(app.SharedSecret(), v["sharedSecret"]);
  EXPECT_EQ(agent.PublicKeyPEM().value_or(""), v["agentPEM"]);

  // Without a lower bound an empty list would let the loop pass with nothing compared.
  ASSERT_GE(v["cases"].size(), 4u);
  for (const auto& c : v["cases"]) {
    const std::string name = c["name"];
    const std::string plaintext = B64(c["plaintext"]);
    const std::string ad = B64(c["additionalData"]);
    // Deriving the key separately shows whether a mismatch lies in HKDF or in the AES-GCM step
    // after it.
    auto key = HKDF().DeriveKey(agent.SharedSecret(), Hash::SHA256, B64(c["kdfNonce"]), ad);
    ASSERT_TRUE(key.ok()) << name;
    EXPECT_EQ(base::Base64Encode(key->key), c["key"]) << name;

    // Our sealing with the same nonces gives the same bytes, from either side.
    for (const Store* s : {&agent, &app}) {
      // Sealing is deterministic once both nonces are given, so whole envelopes can be compared as
      // text.
      auto sealed = s->EncryptWithNonces(B64(c["kdfNonce"]), plaintext, B64(c["aeadNonce"]), ad);
      ASSERT_TRUE(sealed.ok()) << name;
      EXPECT_EQ(MarshalAEADStore(*sealed), c["envelope"]) << name;
    }
    // And the oracle's envelope opens here.
    std::string opened;
    auto err = agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(
        c["envelope"].get<std::string>(), PlaintextReader([&](std::string_view p) {
          // The reader is handed a view, so the plaintext is copied out for the comparison after
          // the call.
          opened = std::string(p);
          return base::Error();
        }),
        [&](std::string_view got) -> base::Result<bool> { return got == ad; });
    EXPECT_FALSE(err) << name << ": " << err.Text();
    EXPECT_EQ(opened, plaintext) << name;
  }
}

TEST(EnvelopeOracle, WhatWeSealOpensThere) {
  // The agent (fixed key) seals replies to the app; the oracle opens them
  // with the app's private key, as the app does.
  const base::Json v = RunOracle({"vectors"});
  ASSERT_TRUE(v.is_object());
  Store agent = MustStore(v["agentPrivate"], v["appPublic"]);

  const std::vector<std::string> plaintexts = {
      R"({"Type":"auth request","ID":"","Data":""})",
      "[]",
      "",
      R"([{"Error":null,"Enabled":true,"GroupID":9,"Name":"Fotos \u00fc","Path":"/x","Status":"Up to date"}])",
      std::string(5000, 'a'),
  };
  base::Json request = {{"privateKey", v["appPrivate"]}, {"peerPublicKey", v["agentPublic"]}};
  base::Json envelopes = base::Json::array();
  std::vector<std::string> stamps;
  for (const auto& p : plaintexts) {
    // Kept by index, because the oracle's reported additional data is matched to its stamp further
    // down.
    stamps.push_back(CurrentTimestampString());
    auto body = agent.EncryptToJSON(p, stamps.back());
    ASSERT_TRUE(body.ok());
    envelopes.push_back(*body);
  }
  // The JSON-writing path too.
  auto viaJSON = agent.EncodeJSONAndEncryptToJSON(base::Json::array({1, "two"}), "77");
  ASSERT_TRUE(viaJSON.ok());
  envelopes.push_back(*viaJSON);
  // Controls that the oracle must refuse: a changed tag byte, and an
  // envelope sealed to another app key.
  auto tampered = UnmarshalAEADStore(envelopes[0].get<std::string>());
  ASSERT_TRUE(tampered.ok());
  // The tag ends Ciphertext, so flipping one bit of the last byte spoils the tag and leaves the
  // encrypted bytes as they were.
  tampered->Ciphertext.back() = static_cast<char>(tampered->Ciphertext.back() ^ 0x40);
  envelopes.push_back(MarshalAEADStore(*tampered));
  auto stranger = New_Curve25519_SHA256_HKDF_AESGCM("");
  ASSERT_TRUE(stranger.ok());
  // The sender is the same agent but the peer differs, so the secret is not the one the oracle
  // computes from the app's private key.
  Store toStranger = MustStore(v["agentPrivate"], stranger->PublicKeyBase64());
  envelopes.push_back(toStranger.EncryptToJSON("[]", "1").value_or(""));
  request["envelopes"] = envelopes;

  auto dir = testsupport::TempDir::Make("kx-oracle-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/envelopes.json";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // oracle opens the file.
  std::ofstream(path) << base::DumpJSON(request);

  const base::Json out = RunOracle({"open", path});
  ASSERT_TRUE(out.contains("results"));
  const auto& results = out["results"];
  // Results follow the order of the envelopes: 0 to 4 are the plaintexts, 5 the JSON-writing path,
  // 6 the changed tag and 7 the other app key.
  ASSERT_EQ(results.size(), plaintexts.size() + 3);
  for (size_t i = 0; i < plaintexts.size(); ++i) {
    ASSERT_TRUE(results[i]["ok"].get<bool>()) << i << ": " << results[i].dump();
    EXPECT_EQ(B64(results[i]["plaintext"]), plaintexts[i]) << i;
    EXPECT_EQ(B64(results[i]["additionalData"]), stamps[i]) << i;
  }
  const auto& json = results[plaintexts.size()];
  ASSERT_TRUE(json["ok"].get<bool>()) << json.dump();
  EXPECT_EQ(B64(json["plaintext"]), R"([1,"two"])");
  EXPECT_FALSE(results[plaintexts.size() + 1]["ok"].get<bool>());
  EXPECT_FALSE(results[plaintexts.size() + 2]["ok"].get<bool>());
}

}  // namespace
}  // namespace mervox::keyexchange
