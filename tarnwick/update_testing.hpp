// tarnwick/update_testing: what the updater's tests build their builds
// with: the test signing key (tests/keys), a second key of no standing, and
// a writer of tar.gz archives that can also write what no honest packer
// would (escaping names, links that lead outside, devices). Test-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::testing {

// base64 of the test public key's 32 raw bytes.
std::string TestPublicKey();
// Ed25519 signatures (64 bytes) by the test key, and by a key made for this
// process that the app does not know.
std::string SignWithTestKey(std::string_view message);
std::string SignWithOtherKey(std::string_view message);
// What the feed shows of a build besides its number.
struct ShownFields {
  std::string version;
  std::string page;
  std::string notes;
};
// The test key's signature of a build as the service publishes it: over the
// signed message of platform (this build's when empty), build, the
// archive's SHA-256 and what the feed shows of it.
std::string SignBuild(int64_t build, std::string_view archive, std::string_view platform = {},
                      const ShownFields& shown = {});

class TarWriter {
 public:
  TarWriter& File(const std::string& name, std::string_view content, uint32_t mode = 0644);
  TarWriter& Dir(const std::string& name, uint32_t mode = 0755);
  TarWriter& Symlink(const std::string& name, const std::string& target);
  TarWriter& HardLink(const std::string& name, const std::string& target);
  // A member of any type flag with no content ('3' character device, '6' pipe, ...).
  TarWriter& Special(const std::string& name, char type);
  // A name longer than the header holds, as GNU tar writes it ('L'), and as
  // pax writes it ('x' with a path record).
  TarWriter& GnuLongFile(const std::string& name, std::string_view content);
  TarWriter& PaxFile(const std::string& name, std::string_view content);
  // The archive with its end blocks, gzip-compressed.
  std::string Gz() const;
  // The tar bytes as they are.
  const std::string& Tar() const { return tar_; }

 private:
  void Header(const std::string& name, char type, int64_t size, uint32_t mode,
              const std::string& link = {});
  void Data(std::string_view content);
  std::string tar_;
};

// Gzip of bytes.
std::string Gzip(std::string_view bytes);

}  // namespace tarnwick::testing
