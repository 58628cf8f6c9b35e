// tarnwick/update_verify: the checks a downloaded build passes before any of
// it is unpacked: a build number above the running one, its length, its
// SHA-256 and its Ed25519 signature, each against the feed, the signature
// against the public key the app was built with.
//
// The signature covers the text SignedUpdateMessage makes of this build's
// platform, the feed's build number, the archive's SHA-256 and everything
// the updater shows of the feed (the version text, the release's web page,
// the notes), so that whoever can change the feed can neither offer an
// older signed build as a newer one nor a build for another processor, nor
// choose what the user reads or the page the user is sent to. The feed's
// signature is checked before anything of it is shown (CheckFeedSignature),
// the download's against the same message once it is there.
//
// UpdateKey holds an Ed25519 public key given as the base64 of its 32 raw
// bytes. Immutable once made: thread-safe.
#pragma once

#include <cstdint>
#include <functional>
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

// The platform this build of the app is made for: "linux-arm64" on 64-bit
// ARM, else "linux-amd64" (the agent executables are named the same way).
std::string UpdatePlatform();

// What a build's signature covers: "tarnwick-update\nplatform=<platform>\n
// build=<build>\nsha256=<hex of the archive>\nversion=<version>\n
// page=<page>\nnotes-sha256=<hex of the notes' SHA-256>\n", the build,
// version, page and notes taken from feed.
std::string SignedUpdateMessage(std::string_view platform, const UpdateFeedEntry& feed,
                                std::string_view sha256Hex);

// Empty when the feed's signature is the key's over the signed message of
// UpdatePlatform(), the feed's fields and the SHA-256 it announces (each of
// the one-line fields on one line); else why not.
base::Error CheckFeedSignature(const UpdateFeedEntry& feed, const UpdateKey& key);

// Empty when the feed's build is newer than runningBuild and archive has the
// feed's length, its SHA-256 and a signature by key over the signed message
// of UpdatePlatform(), the feed's build and that SHA-256; else which check
// failed. The checks run in that order.
base::Error CheckArchive(std::string_view archive, const UpdateFeedEntry& feed,
                         const UpdateKey& key, int64_t runningBuild);
// The same checks for an archive held elsewhere (a file): its size, and
// its SHA-256 as sha256 gives it (asked for only once the size is right).
base::Error CheckArchiveDigest(int64_t size,
                               const std::function<base::Result<std::string>()>& sha256,
                               const UpdateFeedEntry& feed, const UpdateKey& key,
                               int64_t runningBuild);

}  // namespace tarnwick
