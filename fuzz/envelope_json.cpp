// The envelope of the local channel as the agent reads it, and a seal and
// open across the agent's and the app's key stores.
//
// Invariants: an envelope that reads writes back to JSON that reads to the
// same envelope; any bytes sealed by one side open to the same bytes on the
// other, both ways.
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "fuzz/fuzz_support.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "sealwright/decode.hpp"
#include "sealwright/keystore.hpp"

namespace {

namespace kx = mervox::keyexchange;

struct Keys {
  kx::Store agent;
  std::shared_ptr<sealwright::KeyExchangeStore> app;
};

Keys& TheKeys() {
  static Keys* keys = [] {
    auto agent = kx::Store::NewWithPrivateKey(kx::Curve::X25519, kx::Hash::SHA256,
                                              std::make_shared<kx::HKDF>(),
                                              std::make_shared<kx::AESGCM>(),
                                              base::Base64Encode(std::string(32, '\x11')), "");
    FUZZ_CHECK(agent.ok(), "agent key store");
    auto app = sealwright::KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store(agent->PublicKeyBase64());
    FUZZ_CHECK(app.ok(), "app key store");
    FUZZ_CHECK(!agent->SetExternalPublicKey((*app)->LocalPublicKey()), "agent peer key");
    return new Keys{std::move(*agent), std::move(*app)};
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::View(data, size);
  Keys& k = TheKeys();

  // The agent's reader of an envelope that comes over the channel.
  if (auto env = kx::UnmarshalAEADStore(text); env.ok()) {
    const std::string again = kx::MarshalAEADStore(*env);
    auto back = kx::UnmarshalAEADStore(again);
    FUZZ_CHECK(back.ok(), "a written envelope reads");
    FUZZ_CHECK(*back == *env, "a written envelope reads as the same envelope");
    (void)k.agent.DecryptAEADStore(*env);
  }
  // The app's reader of the same text.
  if (auto env = sealwright::KeyExchangeAEADStore::FromJSON(text); env.ok()) {
    auto back = sealwright::KeyExchangeAEADStore::FromJSON(env->ToJSON());
    FUZZ_CHECK(back.ok() && *back == *env, "the app's envelope reads back the same");
    (void)k.app->decryptAEADStore(*env);
  }

  // The input as a plaintext: sealed by the agent, opened by the app.
  const std::string stamp = "1700000000123";
  auto sealed = k.agent.EncryptToJSON(text, stamp);
  FUZZ_CHECK(sealed.ok(), "the agent seals any bytes");
  std::string opened;
  base::Error err = sealwright::DecryptAndDecode(
      *sealed, *k.app,
      [&opened](std::string_view p) {
        opened.assign(p);
        return base::Error();
      },
      [](const std::string&) -> base::Result<bool> { return true; });
  FUZZ_CHECK(!err, "the app opens what the agent sealed");
  FUZZ_CHECK(opened == text, "the app opens the agent's plaintext");

  // Sealed by the app, opened by the agent.
  auto box = k.app->encrypt(text, stamp);
  FUZZ_CHECK(box.ok(), "the app seals any bytes");
  std::string back;
  err = k.agent.UnmarshalJSONAndDecryptFromJSONWithADCheck(
      box->ToJSON(),
      kx::PlaintextReader([&back](std::string_view p) {
        back.assign(p);
        return base::Error();
      }),
      {});
  FUZZ_CHECK(!err, "the agent opens what the app sealed");
  FUZZ_CHECK(back == text, "the agent opens the app's plaintext");
  return 0;
}
