// tarnwick/update_verify: the checks a downloaded build passes before any of
// it is unpacked: its length, its SHA-256 and its Ed25519 signature, each
// against the feed, the signature against the public key the app was built
// with.
//
// UpdateKey holds an Ed25519 public key given as the base64 of its 32 raw
// bytes. Immutable once made: thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tarnwick/update_feed.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwick {

class UpdateKey {
 public:
  static base::Result<UpdateKey> FromBase64(std::string_view text);
  // Whether signature (64 bytes) is this key's signature over message.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  explicit UpdateKey(std::shared_ptr<EVP_PKEY> k) : key_(std::move(k)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Lower-case hex of the SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

// Empty when archive has the feed's length, its SHA-256 and a signature by
// key; else which check failed. The checks run in that order.
base::Error CheckArchive(std::string_view archive, const UpdateFeedEntry& feed,
                         const UpdateKey& key);

}  // namespace tarnwick
