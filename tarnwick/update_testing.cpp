/*
 * Builds signed update archives for tests. The member calls of TarWriter append 512-byte tar
 * blocks to one string, tar_, through Header and Data, and return the writer so that calls can be
 * chained. Gz compresses a copy of that string with the end blocks added. SignBuild takes its text
 * from SignedUpdateMessage and Sha256Hex, the functions the update checks use too, so signer and
 * checker agree byte for byte.
 */
#include "tarnwick/update_testing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tarnwick/update_verify.hpp"

namespace tarnwick::testing {

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ed25519 takes the whole message in one call and names no digest, hence the null digest argument.
// n goes in as the room in sig and comes back as the length written.
std::string Sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 64;
  std::string sig(64, '\0');
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  sig.resize(n);
  return sig;
}

// The key is read at the first call and kept until the process ends, so callers must not free it.
// If reading throws, the static stays unset and the next call tries again.
EVP_PKEY* TestKey() {
  static EVP_PKEY* key = [] {
    std::string pem = ReadFile(TEST_UPDATE_PRIVATE_KEY);
    // The BIO reads straight from pem without copying it, so pem has to outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k) throw std::runtime_error("the test key cannot be read");
    return k;
  }();
  return key;
}

EVP_PKEY* OtherKey() {
  static EVP_PKEY* key = [] {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k) throw std::runtime_error("no key made");
    return k;
  }();
  return key;
}

// A number of a tar header: width - 1 octal digits with leading zeros, then
// a NUL. A value the field cannot hold is a fault of the calling test.
void Octal(char* at, size_t width, int64_t value) {
  if (value < 0) throw std::invalid_argument("tar header: negative number");
  auto v = static_cast<uint64_t>(value);
  at[width - 1] = '\0';
  // Fills from the right, three bits a digit: 0644 in a field of width 8 becomes 0000644 and a
  // NUL. Whatever is left in v afterwards did not fit.
  for (size_t i = width - 1; i-- > 0; v >>= 3) at[i] = static_cast<char>('0' + (v & 7));
  if (v != 0) throw std::invalid_argument("tar header: number too large for its field");
}

}  // namespace

std::string TestPublicKey() {
  std::string s = ReadFile(TEST_UPDATE_PUBLIC_KEY);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string SignWithTestKey(std::string_view message) { return Sign(TestKey(), message); }
std::string SignWithOtherKey(std::string_view message) { return Sign(OtherKey(), message); }

std::string SignBuild(int64_t build, std::string_view archive, std::string_view platform,
                      const ShownFields& shown) {
  // Only the fields that the signed message reads are set. The digest is passed as an argument of
  // its own, so e.sha256 stays empty.
  UpdateFeedEntry e;
  e.build = build;
  e.version = shown.version;
  e.page = shown.page;
  e.notes = shown.notes;
  return SignWithTestKey(SignedUpdateMessage(platform.empty() ? UpdatePlatform() : platform, e,
                                             Sha256Hex(archive)));
}

// Appends one header block. size must equal the length of the content given to Data next, since a
// reader uses it to find the following header; members without content pass 0.
void TarWriter::Header(const std::string& name, char type, int64_t size, uint32_t mode,
                       const std::string& link) {
  char h[512];
  std::memset(h, 0, sizeof h);
  // A name of 100 bytes fills the field with no NUL after it, and a longer one is cut. The
  // long-name members below exist for those.
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  Octal(h + 100, 8, mode);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, size);
  // A fixed modification time keeps the tar bytes the same from run to run.
  Octal(h + 136, 12, 1700000000);
  // The checksum is defined over the header with its own field read as eight spaces, so this must
  // come before the sum.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single octal escape instead of a NUL
  // and two zeros.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  unsigned sum = 0;
  // Bytes count as unsigned. The sum is at most 512 * 255 = 130560, which fits in six octal
  // digits.
  for (unsigned char c : h) sum += c;
  Octal(h + 148, 7, sum);  // six digits, a NUL and a space
  h[155] = ' ';
  tar_.append(h, sizeof h);
}

void TarWriter::Data(std::string_view content) {
  tar_.append(content);
  // Pads to a full block: 700 bytes get 324 zeros, while 512 bytes or none get nothing, thanks to
  // the outer remainder.
  tar_.append((512 - content.size() % 512) % 512, '\0');
}

TarWriter& TarWriter::File(const std::string& name, std::string_view content, uint32_t mode) {
  Header(name, '0', static_cast<int64_t>(content.size()), mode);
  Data(content);
  return *this;
}

TarWriter& TarWriter::Dir(const std::string& name, uint32_t mode) {
  Header(name, '5', 0, mode);
  return *this;
}

TarWriter& TarWriter::Symlink(const std::string& name, const std::string& target) {
  Header(name, '2', 0, 0777, target);
  return *this;
}

TarWriter& TarWriter::HardLink(const std::string& name, const std::string& target) {
  Header(name, '1', 0, 0644, target);
  return *this;
}

TarWriter& TarWriter::Special(const std::string& name, char type) {
  Header(name, type, 0, 0644);
  return *this;
}

// The full name travels as the content of a member of its own, its NUL counted in the size. It
// must stand directly before the file it names, whose header carries just the first 99 bytes.
TarWriter& TarWriter::GnuLongFile(const std::string& name, std::string_view content) {
  std::string n = name + '\0';
  Header("././@LongLink", 'L', static_cast<int64_t>(n.size()), 0644);
  Data(n);
  return File(name.substr(0, 99), content);
}

// For a name of 120 bytes rec has 127, and the search goes from 128 up to 130, where three digits
// plus 127 match. The record then starts with "130 path=".
TarWriter& TarWriter::PaxFile(const std::string& name, std::string_view content) {
  std::string rec = " path=" + name + "\n";
  // The length counts its own digits.
  size_t len = rec.size() + 1;
  while (std::to_string(len).size() + rec.size() != len) ++len;
  rec = std::to_string(len) + rec;
  Header("PaxHeader/x", 'x', static_cast<int64_t>(rec.size()), 0644);
  Data(rec);
  return File(name.substr(0, 99), content);
}

std::string Gzip(std::string_view bytes) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The bound holds for the whole input, so one deflate call with Z_FINISH can complete the
  // stream. It depends on the settings above, so it is asked for after the init.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Two zero blocks of 512 bytes end a tar. They go on a temporary, so members can still be added
// afterwards.
std::string TarWriter::Gz() const { return Gzip(tar_ + std::string(1024, '\0')); }

}  // namespace tarnwick::testing
