/*
 * Computes the content hash text of a file or of bytes in memory. FileHash looks at the path,
 * opens it and confirms that the descriptor is the same file; FileHashFd then hashes between two
 * fstat calls and refuses the result if they differ. The bytes go once through SHA-256 and MD5, on
 * one thread or two, while the first kSniffLen of them are kept for the media type. Join builds
 * the final text for both routes, so a file and equal bytes under the same name agree.
 */
#include "mervox/filehash/filehash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "mervox/filehash/sniff.hpp"

namespace mervox::filehash {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";
// Files from this size on are hashed on two threads; below it a thread costs
// more than it saves.
constexpr int64_t kTwoThreadsFrom = 2 << 20;
// Eight slots of 256 KiB make a ring of 2 MiB for each two-thread hash.
constexpr size_t kBlock = 256 << 10;
constexpr size_t kSlots = 8;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One digest. Failures of the library are reported once, at Final.
class Digest {
 public:
  // A failed allocation or init leaves ok_ false; Update then does nothing and HexFinal returns
  // the error.
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  void Update(const void* p, size_t n) {
    if (ok_ && n) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  // Call it once, after the last Update: finalising ends the OpenSSL context's use for this
  // digest.
  base::Result<std::string> HexFinal() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
      return base::Error::New("filehash: digest failed");
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
      // High half first: the byte 0xba gives index 11, 'b', and then index 10, 'a'.
      hex += kHex[out[i] >> 4];
      hex += kHex[out[i] & 15];
    }
    return hex;
  }

 private:
  MdCtx ctx_;
  bool ok_ = false;
};

std::string Join(const std::string& sha, const std::string& md5, int64_t size,
                 std::string_view mediaType, std::string_view fileName) {
  std::string text = "v1_sha256_";
  text += sha;
  text += "_md5_";
  text += md5;
  text += '_';
  text += std::to_string(size);
  text += '_';
  text += EscapeMediaType(mediaType);
  text += Extension(fileName);
  // Runs on the whole text, after the extension is added: "log.1" ends in "utf-8.1" and loses
  // ".1", while "README" ends in "utf-8", where a hyphen precedes the digit, and stays.
  return deleteDotNumSuffix(std::move(text));
}

// Reads up to n bytes at the current position; fewer only at the end of file.
base::Result<size_t> ReadFull(int fd, char* p, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    // One read may return less than asked, so the loop goes on until n bytes or the end of the
    // file.
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      // A signal interrupted the call before any data moved; the same read is simply repeated.
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "read", path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

struct Digests {
  std::string sha;
  std::string md5;
  std::string sample;  // the first kSniffLen bytes
};

// Both digests must have received all their data, so the two-thread path joins its worker first.
base::Result<Digests> Finish(Digest& sha, Digest& md5, Digests d) {
  auto s = sha.HexFinal();
  if (!s) return s.error();
  auto m = md5.HexFinal();
  if (!m) return m.error();
  d.sha = std::move(*s);
  d.md5 = std::move(*m);
  return d;
}

// Reads exactly size bytes; a shorter file is a changed file.
base::Result<Digests> HashOneThread(int fd, int64_t size, const std::string& path) {
  Digest sha(EVP_sha256()), md5(EVP_md5());
  std::vector<char> buf(kBlock);
  Digests d;
  int64_t left = size;
  // Counts down from the size taken before hashing, so bytes appended meanwhile are not read. A
  // size of 600 KiB is read as 256, 256 and 88 KiB.
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    auto got = ReadFull(fd, buf.data(), want, path);
    if (!got) return got.error();
    if (*got != want) return SizeChangeError(path);
    if (d.sample.size() < kSniffLen)
      d.sample.append(buf.data(), std::min(want, kSniffLen - d.sample.size()));
    sha.Update(buf.data(), want);
    md5.Update(buf.data(), want);
    left -= static_cast<int64_t>(want);
  }
  return Finish(sha, md5, std::move(d));
}

// The calling thread reads and feeds SHA-256; a second thread feeds MD5 from
// the same buffers. A ring of kSlots blocks lets the two run at their own pace.
base::Result<Digests> HashTwoThreads(int fd, int64_t size, const std::string& path) {
  std::vector<char> ring(kBlock * kSlots);
  std::vector<size_t> lens(kSlots);
  // Guards the two counters and the flag, not the blocks. Block i lives in slot i % kSlots: the
  // reader alone writes it until published passes i, and it is not refilled until consumed passes
  // i. That order is what lets both threads use the data and lens without the lock.
  std::mutex mu;
  std::condition_variable cv;
  int64_t published = 0;  // blocks the reader has filled
  int64_t consumed = 0;   // blocks the MD5 thread has digested
  bool finished = false;  // the reader publishes nothing more

  Digest md5(EVP_md5());
  auto digestMD5 = [&] {
    for (int64_t i = 0;; ++i) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return published > i || finished; });
        // Tests the count and not the flag, so blocks published before the end are still digested:
        // with published at 10 and finished set, block 9 is processed and the thread returns at i
        // = 10.
        if (published <= i) return;
      }
      const size_t slot = static_cast<size_t>(i) % kSlots;
      md5.Update(ring.data() + slot * kBlock, lens[slot]);
      {
        std::lock_guard lk(mu);
        // Set after the digest is done, because it gives the slot back to the reader.
        consumed = i + 1;
      }
      cv.notify_all();
    }
  };
  std::thread worker;
  try {
    worker = std::thread(digestMD5);
  } catch (const std::system_error&) {
    // No thread to be had: nothing was read yet, so one thread does it all.
    return HashOneThread(fd, size, path);
  }
  // Must run before every return once the worker has started: the worker uses these locals by
  // reference, and destroying a thread that is still joinable terminates the program.
  auto stop = [&] {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
    worker.join();
  };

  Digest sha(EVP_sha256());
  Digests d;
  int64_t left = size;
  for (int64_t i = 0; left > 0; ++i) {
    const size_t slot = static_cast<size_t>(i) % kSlots;
    {
      std::unique_lock lk(mu);
      // Block 8 reuses slot 0, so it waits until block 0 is consumed: 8 - 0 is not below 8, 8 - 1
      // is.
      cv.wait(lk, [&] { return i - consumed < static_cast<int64_t>(kSlots); });
    }
    char* p = ring.data() + slot * kBlock;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    auto got = ReadFull(fd, p, want, path);
    if (!got || *got != want) {
      stop();
      if (!got) return got.error();
      return SizeChangeError(path);
    }
    // Written before published is raised under the lock, which makes the length and the block's
    // bytes visible to the worker.
    lens[slot] = want;
    {
      std::lock_guard lk(mu);
      published = i + 1;
    }
    cv.notify_all();
    if (d.sample.size() < kSniffLen)
      d.sample.append(p, std::min(want, kSniffLen - d.sample.size()));
    // Both threads may read this block at the same time; it is overwritten only by a later turn of
    // this loop.
    sha.Update(p, want);
    left -= static_cast<int64_t>(want);
  }
  // Joins the worker first, since Finish finalises the MD5 digest that it feeds.
  stop();
  return Finish(sha, md5, std::move(d));
}

// An inode number is unique only within its device, so both are compared.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The change time catches a rewrite that leaves the size alone. It also moves on a change of mode
// or owner, so such a change during hashing is refused too.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Owns the descriptor and closes it on every way out; copying is deleted because a copy would
// close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Error SizeChangeError(const std::string& path) {
  return base::Error::Format("filehash size change error: {}", path);
}

std::string EscapeMediaType(std::string_view mediaType) {
  std::string out;
  out.reserve(mediaType.size());
  for (char c : mediaType) {
    // Dropping spaces turns "; " into a single underscore: "text/plain; charset=utf-8" becomes
    // "text_plain_charset_utf-8".
    if (c == ' ') continue;
    out += (c == '/' || c == ';' || c == '=') ? '_' : c;
  }
  return out;
}

std::string Extension(std::string_view fileName) {
  // Scans from the end and stops at the first "." or "/": "dir.x/file" has no extension, ".bashrc"
  // is all extension, and "notes." gives ".".
  for (size_t i = fileName.size(); i > 0; --i) {
    const char c = fileName[i - 1];
    if (c == '/') break;
    if (c == '.') {
      std::string ext(fileName.substr(i - 1));
      // Lowers ASCII letters only, so the result does not depend on the locale and UTF-8 bytes
      // stay as they are.
      for (char& e : ext)
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
      return ext;
    }
  }
  return {};
}

std::string deleteDotNumSuffix(std::string text) {
  size_t digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9')
    ++digits;
  // Text made of digits alone has no character before them, and the index below would wrap. One
  // suffix is removed per call: "a.1.2" becomes "a.1".
  if (digits == 0 || digits == text.size()) return text;
  if (text[text.size() - 1 - digits] == '.') text.resize(text.size() - 1 - digits);
  return text;
}

std::string HashOfBytes(std::string_view content, std::string_view fileName) {
  if (content.empty()) return {};
  Digest sha(EVP_sha256()), md5(EVP_md5());
  sha.Update(content.data(), content.size());
  md5.Update(content.data(), content.size());
  auto s = sha.HexFinal();
  auto m = md5.HexFinal();
  // With no error result to return, a digest failure gives the empty text as well.
  if (!s || !m) return {};
  const bool truncated = content.size() > kSniffLen;
  return Join(*s, *m, static_cast<int64_t>(content.size()),
              MediaType(content.substr(0, kSniffLen), truncated), fileName);
}

base::Result<Hashed> FileHash(const std::string& path, std::string_view fileName) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT)
      return base::Error::Format("FileHash error: file does not exist: {}", path);
    return base::Error::Errno(errno, "stat", path);
  }
  const int64_t size = static_cast<int64_t>(before.st_size);
  // Returned before the open, so an empty file needs no read permission and a FIFO, whose size is
  // 0, is not opened.
  if (size == 0) return Hashed{};

  // O_NONBLOCK keeps the open from hanging if a FIFO took the path's place after the stat.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Error::Errno(errno, "open", path);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Error::Errno(errno, "fstat", path);
  // The path was replaced between the two looks.
  if (!SameFile(before, opened)) return SizeChangeError(path);
  return FileHashFd(fd.get(), path, fileName);
}

base::Result<Hashed> FileHashFd(int fd, const std::string& path, std::string_view fileName) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return base::Error::Errno(errno, "fstat", path);
  if (!S_ISREG(before.st_mode)) {
    // Only regular files have content; reading anything else could block.
    return base::Error::Format("read {}: not a regular file", path);
  }
  const int64_t size = static_cast<int64_t>(before.st_size);
  if (size == 0) return Hashed{};
  // Moves the caller's descriptor, and the offset is not restored afterwards.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Error::Errno(errno, "seek", path);

  // hardware_concurrency may return 0 when the number is unknown; that also selects one thread.
  const bool twoThreads = size >= kTwoThreadsFrom && std::thread::hardware_concurrency() > 1;
  auto digests = twoThreads ? HashTwoThreads(fd, size, path) : HashOneThread(fd, size, path);
  if (!digests) return digests.error();

  struct stat after {};
  if (::fstat(fd, &after) != 0) return base::Error::Errno(errno, "fstat", path);
  // Catches what the reading cannot notice, such as a file that grew: all the expected bytes were
  // there, but the size differs now.
  if (!Unchanged(before, after)) return SizeChangeError(path);

  // Tells the sniffer that the sample is just the start of the content.
  const bool truncated = size > static_cast<int64_t>(kSniffLen);
  Hashed h;
  h.size = size;
  h.fileHash =
      Join(digests->sha, digests->md5, size, MediaType(digests->sample, truncated), fileName);
  return h;
}

}  // namespace mervox::filehash
