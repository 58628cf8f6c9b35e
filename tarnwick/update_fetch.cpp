/*
 * Downloads the update feed into memory and a build's archive into a nameless temporary file,
 * checking address, status and length on the way. A feed passes through Get and then
 * ParseUpdateFeed, so a caller gets either a complete record or an error. An archive is written
 * piece by piece into an ArchiveFile, whose size_ counts the bytes stored and later bounds both
 * the hashing and the mapping. The hash is not compared here: callers take Sha256Hex and check it
 * before they use Map.
 */
#include "tarnwick/update_fetch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "mervox/network/http_client.hpp"

namespace tarnwick {

namespace {

// The body of a 200 answer, at most limit bytes (more: an error naming it).
base::Result<std::string> Get(const base::Context& ctx, const std::string& url, int64_t limit,
                              base::Duration timeout, const char* what) {
  if (auto err = CheckUpdateURL(url)) return err.Prefix(what);
  mervox::network::Request req;
  req.url = url;
  req.timeout = timeout;
  auto resp = mervox::network::Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error().Prefix(what);
  auto& r = **resp;
  if (r.StatusCode() != 200) {
    (void)r.Close();
    return base::Error(base::ErrorKind::Status, std::string(what) + ": bad status: " + r.Status());
  }
  std::string body;
  char buf[65536];
  while (true) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) return n.error().Prefix(what);
    if (*n == 0) break;
    // Tested before the append, so body never grows past limit: with a limit of 65536 and 65000
    // bytes held, a read of 536 is kept and one of 537 is refused.
    if (static_cast<int64_t>(body.size() + *n) > limit) {
      (void)r.Close();
      return base::Error(base::ErrorKind::Data,
                         std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
    }
    body.append(buf, *n);
  }
  return body;
}

base::Error LengthError(int64_t got, int64_t announced) {
  return base::Error(base::ErrorKind::Data, "the download is " + std::to_string(got) +
                                                " bytes, the feed announced " +
                                                std::to_string(announced));
}

// A new owner-only file in the temporary folder that has no name.
base::Result<int> NamelessFile() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template below would name a file in the root
  // folder.
  const std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without O_TMPFILE: a unique name, removed at once.
  std::string tmpl = dir + "/tarnwick-update-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Error::Errno(errno, "open", tmpl);
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

base::Result<UpdateFeedEntry> FetchUpdateFeed(const base::Context& ctx, const std::string& url) {
  auto body = Get(ctx, url, kMaxFeedBytes, base::seconds(60), "update feed");
  if (!body.ok()) return body.error();
  return ParseUpdateFeed(*body);
}

ArchiveFile::~ArchiveFile() {
  // munmap needs the length the mapping was made with; size_ no longer changes once FetchArchive
  // has returned the object.
  if (map_ != nullptr) ::munmap(map_, static_cast<size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> ArchiveFile::Sha256Hex() const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return base::Error::New("the download: SHA-256 not available");
  char buf[1 << 16];
  // pread takes its own offset, so hashing starts at byte 0 although the writes left the file
  // position at the end, and it can be repeated.
  for (off_t at = 0; at < size_;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Errno(errno, "read", "the download");
    if (n == 0) return LengthError(at, size_);
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    at += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first: the byte 0xba gives "b", then "a". The 32 bytes of a SHA-256 make
    // 64 digits.
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

base::Result<std::string_view> ArchiveFile::Map() {
  // mmap refuses a length of 0, so an empty file gets an empty view and no mapping.
  if (size_ == 0) return std::string_view();
  if (map_ == nullptr) {
    void* m = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return base::Error::Errno(errno, "mmap", "the download");
    map_ = m;
  }
  return std::string_view(static_cast<const char*>(map_), static_cast<size_t>(size_));
}

base::Result<std::unique_ptr<ArchiveFile>> FetchArchive(const base::Context& ctx,
                                                        const UpdateFeedEntry& entry) {
  const char* what = "the download";
  if (auto err = CheckUpdateURL(entry.url)) return err.Prefix(what);
  mervox::network::Request req;
  req.url = entry.url;
  req.timeout = base::seconds(3600);
  auto resp = mervox::network::Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error().Prefix(what);
  auto& r = **resp;
  if (r.StatusCode() != 200) {
    (void)r.Close();
    return base::Error(base::ErrorKind::Status, std::string(what) + ": bad status: " + r.Status());
  }
  // A stated length other than the feed's: refused before a byte is taken.
  if (r.ContentLength() >= 0 && r.ContentLength() != entry.length) {
    (void)r.Close();
    return LengthError(r.ContentLength(), entry.length);
  }
  auto fd = NamelessFile();
  if (!fd.ok()) {
    (void)r.Close();
    return fd.error().Prefix(what);
  }
  // From here the ArchiveFile owns the descriptor, so each return below closes it and the nameless
  // file's space is freed.
  std::unique_ptr<ArchiveFile> file(new ArchiveFile(*fd));
  char buf[1 << 16];
  while (true) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) return n.error().Prefix(what);
    if (*n == 0) break;
    if (file->size_ + static_cast<int64_t>(*n) > entry.length) {
      (void)r.Close();
      return base::Error(base::ErrorKind::Data, std::string(what) + " is longer than " +
                                                    std::to_string(entry.length) + " bytes");
    }
    // write may take only a part: after 40000 of 65536 bytes the next round writes the remaining
    // 25536.
    for (size_t done = 0; done < *n;) {
      ssize_t w = ::write(file->fd_, buf + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first, since Close may change errno.
        const int e = errno;
        (void)r.Close();
        return base::Error::Errno(e, "write", "the download");
      }
      done += static_cast<size_t>(w);
    }
    file->size_ += static_cast<int64_t>(*n);
  }
  (void)r.Close();
  return file;
}

}  // namespace tarnwick
