// devservice/digest: content digests and the content hash text.
//
// The agent names content by a hash text: "v1_sha256_" SHA-256 "_md5_" MD5
// "_" size "_" escaped media type and lower-case extension (a trailing
// numeric extension dropped); an empty file has the empty text. The service
// checks uploads against the SHA-256, MD5 and size in that text, and writes
// the same text for content it makes itself (test puts, published
// executables), with the media type found by content sniffing.
// Digest objects belong to one thread; the functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace devservice {

// SHA-256 and MD5 of a stream, fed piece by piece.
class Digests {
 public:
  Digests();
  ~Digests();
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;

  void Update(std::string_view bytes);
  // Lower-case hexadecimal digests; call once, after the last Update.
  void Finish();
  const std::string& Sha256() const { return sha256_; }
  const std::string& Md5() const { return md5_; }
  int64_t Size() const { return size_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::string sha256_, md5_;
  int64_t size_ = 0;
};

// Only the SHA-256 of a short text (journal entries of small parts, tokens).
std::string Sha256Hex(std::string_view bytes);

struct HashText {
  std::string sha256;  // 64 lower-case hex digits
  std::string md5;     // 32 lower-case hex digits
  int64_t size = 0;
  std::string rest;  // escaped media type and extension
};
// Reads a non-empty hash text.
base::Result<HashText> ParseHashText(std::string_view text);

// The media type that content sniffing gives for the first bytes of a file
// ("text/plain; charset=utf-8", "application/json", "application/octet-stream",
// ...), by the agent's own table, so that a text made here is the one the
// agent makes for the same file. truncated: the content goes on after head.
std::string SniffMediaType(std::string_view head, bool truncated);
// How many leading bytes the sniffer looks at.
inline constexpr size_t kSniffBytes = 3072;

// The hash text of content with the given digests, first bytes and file name.
std::string MakeHashText(const Digests& d, std::string_view head, std::string_view fileName);

// The hash text of a file on disk, named fileName; also its SHA-256 and size.
struct FileDigest {
  std::string hashText;
  std::string sha256;
  int64_t size = 0;
};
base::Result<FileDigest> DigestFile(const std::string& path, std::string_view fileName);

}  // namespace devservice
