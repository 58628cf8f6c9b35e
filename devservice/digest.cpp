/*
 * Computes SHA-256 and MD5 side by side in one pass and builds or parses the text form that names
 * content by both digests, size, media type and extension. Bytes go through Update, Finish turns
 * the totals into hex, and MakeHashText reads those results, so it must come after Finish.
 * DigestFile runs the whole path for a file on disk. ParseHashText goes the other way and checks
 * the form only, not any content.
 */
#include "devservice/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "base/strings.hpp"
#include "devservice/paths.hpp"

namespace devservice {

struct Digests::Ctx {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  ~Ctx() {
    EVP_MD_CTX_free(sha);
    EVP_MD_CTX_free(md5);
  }
};

static std::string Hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xaf gives "af".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

Digests::Digests() : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->sha, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(ctx_->md5, EVP_md5(), nullptr);
}

Digests::~Digests() = default;

void Digests::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->sha, bytes.data(), bytes.size());
  EVP_DigestUpdate(ctx_->md5, bytes.data(), bytes.size());
  size_ += static_cast<int64_t>(bytes.size());
}

// Ends both OpenSSL contexts, so no Update may follow. The digests are 32 and 16 bytes, which
// gives the 64 and 32 hex digits ParseHashText expects.
void Digests::Finish() {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_->sha, buf, &n);
  sha256_ = Hex(buf, n);
  EVP_DigestFinal_ex(ctx_->md5, buf, &n);
  md5_ = Hex(buf, n);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), buf, &n, EVP_sha256(), nullptr);
  return Hex(buf, n);
}

static bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Eats the text from the front, one field at a time. Lengths are tested before fixed-size fields
// are cut, and a short text simply fails the prefix comparisons, since substr clamps its length.
// Upper-case hex is refused, so a digest has one spelling.
base::Result<HashText> ParseHashText(std::string_view text) {
  auto bad = [] { return base::Error(base::ErrorKind::Data, "malformed content hash"); };
  constexpr std::string_view kPrefix = "v1_sha256_", kMd5 = "_md5_";
  if (text.substr(0, kPrefix.size()) != kPrefix) return bad();
  text.remove_prefix(kPrefix.size());
  HashText h;
  if (text.size() < 64 || !IsLowerHex(text.substr(0, 64))) return bad();
  h.sha256 = std::string(text.substr(0, 64));
  text.remove_prefix(64);
  if (text.substr(0, kMd5.size()) != kMd5) return bad();
  text.remove_prefix(kMd5.size());
  if (text.size() < 32 || !IsLowerHex(text.substr(0, 32))) return bad();
  h.md5 = std::string(text.substr(0, 32));
  text.remove_prefix(32);
  if (text.empty() || text[0] != '_') return bad();
  text.remove_prefix(1);
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  auto size = ParseInt64(text.substr(0, digits));
  if (!size || *size < 0) return bad();
  h.size = *size;
  text.remove_prefix(digits);
  if (text.empty() || text[0] != '_') return bad();
  // Whatever follows the size is kept unchecked and may be empty.
  h.rest = std::string(text.substr(1));
  return h;
}

// "text/plain; charset=utf-8" becomes "text_plain_charset_utf-8": spaces vanish and the separators
// turn into underscores.
static std::string EscapeMediaType(std::string_view mt) {
  std::string out;
  for (char c : mt) {
    if (c == ' ') continue;
    if (c == '/' || c == ';' || c == '=')
      out += '_';
    else
      out += c;
  }
  return out;
}

static std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos) return {};
  // A dot before the last slash belongs to a folder name, as in "v1.2/readme", which has no
  // extension.
  if (slash != std::string_view::npos && slash > dot) return {};
  return base::ToLower(name.substr(dot));
}

// Cuts one trailing dot and its digits: a text ending in ".txt.7" ends in ".txt" afterwards, while
// ".mp3" stays because no dot stands right before the digit.
static void DropNumericSuffix(std::string& s) {
  size_t digits = 0;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[s.size() - 1 - digits])))
    ++digits;
  if (digits > 0 && digits < s.size() && s[s.size() - 1 - digits] == '.')
    s.resize(s.size() - 1 - digits);
}

std::string MakeHashText(const Digests& d, std::string_view head, std::string_view fileName) {
  // Empty content has an empty hash text, which the upload checks accept for size 0.
  if (d.Size() == 0) return {};
  std::string out =
      "v1_sha256_" + d.Sha256() + "_md5_" + d.Md5() + "_" + std::to_string(d.Size()) + "_" +
      EscapeMediaType(SniffMediaType(head, d.Size() > static_cast<int64_t>(kSniffBytes))) +
      Extension(fileName);
  DropNumericSuffix(out);
  return out;
}

base::Result<FileDigest> DigestFile(const std::string& path, std::string_view fileName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  Digests d;
  std::string head;
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Error::Errno(e, "read", path);
    }
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    // A read may return fewer bytes than asked for, so the head is filled over as many reads as it
    // takes.
    if (head.size() < kSniffBytes) head += piece.substr(0, kSniffBytes - head.size());
    d.Update(piece);
  }
  ::close(fd);
  d.Finish();
  return FileDigest{MakeHashText(d, head, fileName), d.Sha256(), d.Size()};
}

}  // namespace devservice
