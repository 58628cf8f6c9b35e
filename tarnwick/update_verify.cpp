/*
 * Decides whether an update may be used, by checking an Ed25519 signature over a text rebuilt from
 * the feed. CheckFeedSignature needs the feed alone, while CheckArchiveDigest also takes the size
 * and digest of a download; CheckArchive feeds it from bytes in memory. Both paths build their
 * text with SignedUpdateMessage and end in UpdateKey::Verify. An empty Error means that every
 * check passed.
 */
#include "tarnwick/update_verify.hpp"

#include <openssl/evp.h>

#include "base/base64.hpp"

namespace tarnwick {

base::Result<UpdateKey> UpdateKey::FromBase64(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw.ok() || raw->size() != 32)
    return base::Error(base::ErrorKind::Invalid,
                       "the update key is not 32 bytes of an Ed25519 public key in base64");
  // The length is checked first, so raw holds exactly the 32 bytes of an Ed25519 public key.
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!k) return base::Error(base::ErrorKind::Invalid, "the update key is no Ed25519 public key");
  // The shared pointer takes over the key and frees it with its last holder.
  return UpdateKey(std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free));
}

// Every failure gives false, whether the signature has the wrong length, OpenSSL cannot set up or
// the signature does not match. OpenSSL may also return negative values for errors, so the result
// is compared with 1 and not just tested for being nonzero.
bool UpdateKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 signs the message itself: no digest is named.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives 64 lowercase digits, or an empty string if hashing fails. The case matters, as
// CheckArchiveDigest compares digests as plain text.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string UpdatePlatform() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

// Signer and checker must produce these very bytes, so a change to a label, the order or a line
// end makes existing signatures fail. The notes may run over several lines and therefore enter as
// a digest, which is always one line.
std::string SignedUpdateMessage(std::string_view platform, const UpdateFeedEntry& feed,
                                std::string_view sha256Hex) {
  std::string m = "tarnwick-update\nplatform=";
  m += platform;
  m += "\nbuild=" + std::to_string(feed.build) + "\nsha256=";
  m += sha256Hex;
  m += "\nversion=" + feed.version + "\npage=" + feed.page + "\nnotes-sha256=" +
       Sha256Hex(feed.notes) + '\n';
  return m;
}

namespace {

// what is a possessive that begins the sentence, such as "the download's".
base::Error BadSignature(const UpdateFeedEntry& feed, std::string_view what) {
  return base::Error(base::ErrorKind::Data,
                     std::string(what) + " signature is not one of the app's signing key over build " +
                         std::to_string(feed.build) + " for " + UpdatePlatform());
}

}  // namespace

base::Error CheckFeedSignature(const UpdateFeedEntry& feed, const UpdateKey& key) {
  // One line each, so that no field can pass for another in the message.
  for (const std::string* f : {&feed.version, &feed.page, &feed.sha256}) {
    for (char c : *f) {
      // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
      // cast lets UTF-8 text through.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return base::Error(base::ErrorKind::Data, "the update feed has a field of more than one line");
    }
  }
  // No archive is at hand here, so the digest the feed claims goes into the message.
  if (!key.Verify(SignedUpdateMessage(UpdatePlatform(), feed, feed.sha256), feed.signature))
    return BadSignature(feed, "the update feed's");
  return {};
}

base::Error CheckArchive(std::string_view archive, const UpdateFeedEntry& feed,
                         const UpdateKey& key, int64_t runningBuild) {
  // The hash is handed over as a function, so it is computed only once the build number and size
  // have passed. The lambda refers to archive, which outlives the call.
  return CheckArchiveDigest(
      static_cast<int64_t>(archive.size()),
      [&] { return base::Result<std::string>(Sha256Hex(archive)); }, feed, key, runningBuild);
}

// Goes from cheap checks to costly ones and returns the first error. With build 41 running, a feed
// of build 41 is refused and 42 goes on. sha256 is called at most once, and its own error is
// passed on unchanged.
base::Error CheckArchiveDigest(int64_t size,
                               const std::function<base::Result<std::string>()>& sha256,
                               const UpdateFeedEntry& feed, const UpdateKey& key,
                               int64_t runningBuild) {
  // The updater never goes back, nor installs the running build again.
  if (feed.build <= runningBuild)
    return base::Error(base::ErrorKind::Data, "build " + std::to_string(feed.build) +
                                                  " is not newer than the running build " +
                                                  std::to_string(runningBuild));
  if (size != feed.length)
    return base::Error(base::ErrorKind::Data, "the download is " + std::to_string(size) +
                                                  " bytes, the feed announced " +
                                                  std::to_string(feed.length));
  auto digest = sha256();
  if (!digest.ok()) return digest.error();
  const std::string sha256Hex = *digest;
  if (sha256Hex != feed.sha256)
    return base::Error(base::ErrorKind::Data, "the download's SHA-256 differs from the feed's");
  // The message is built from the digest measured on the download, which ties the signature to
  // those bytes as well as to the feed's fields.
  if (!key.Verify(SignedUpdateMessage(UpdatePlatform(), feed, sha256Hex), feed.signature))
    return BadSignature(feed, "the download's");
  return {};
}

}  // namespace tarnwick
