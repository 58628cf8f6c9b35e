// Internal to keyexchange: the OpenSSL primitives behind the key store.
// Stateless functions; thread-safe.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "mervox/keyexchange/keyexchange.hpp"

namespace mervox::keyexchange::internal {

// n bytes from the secure random source.
base::Result<Bytes> RandomBytes(size_t n);

// The raw public key of a raw 32-byte X25519 private key.
base::Result<Bytes> X25519PublicKey(std::string_view privateKey);
// The raw 32-byte X25519 agreement; fails on a peer key that is not 32 bytes
// and on an all-zero result (a low-order peer point).
base::Result<Bytes> X25519Agree(std::string_view privateKey, std::string_view peerPublicKey);

// HKDF-SHA256 of ikm with salt and info, `length` bytes.
base::Result<Bytes> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag: gives ciphertext || tag.
base::Result<Bytes> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad);
// Opens ciphertext || tag.
base::Result<Bytes> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view box,
                               std::string_view aad);

}  // namespace mervox::keyexchange::internal
