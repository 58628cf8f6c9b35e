// devservice/blobs: contents on disk, in DIR/blobs named by their SHA-256.
//
// New content is written to a temporary file made with mkstemp in
// DIR/blobs/tmp (the same file system), digested while it is written, and
// renamed into place only when it is complete and checked; a writer that is
// dropped removes its file. Readers open a blob by its SHA-256 and keep the
// descriptor, so a later replacement never changes what they send.
// A BlobWriter belongs to one thread; BlobStore is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "devservice/digest.hpp"

namespace devservice {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Writes all of bytes to fd, retrying short writes.
base::Error WriteAll(int fd, std::string_view bytes);

class BlobWriter {
 public:
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  base::Error Write(std::string_view bytes);
  // Ends writing: syncs and closes the file and completes the digests.
  base::Error Close();
  const Digests& digests() const { return digests_; }
  // The first bytes, for content sniffing.
  const std::string& head() const { return head_; }
  // Renames the file to its SHA-256 name (after Close).
  base::Error Install();

 private:
  friend class BlobStore;
  BlobWriter(std::string blobDir, std::string tmpPath, int fd)
      : blobDir_(std::move(blobDir)), tmpPath_(std::move(tmpPath)), fd_(fd) {}
  std::string blobDir_, tmpPath_;
  UniqueFd fd_;
  Digests digests_;
  std::string head_;
  bool installed_ = false;
};

class BlobStore {
 public:
  // root is DIR/blobs; made when missing, its leftover temporary files removed.
  static base::Result<std::unique_ptr<BlobStore>> Open(std::string root);

  base::Result<std::unique_ptr<BlobWriter>> NewWriter();
  // True when a blob with that SHA-256 and size is present.
  bool Has(const std::string& sha256, int64_t size) const;
  base::Result<UniqueFd> OpenBlob(const std::string& sha256) const;
  // A temporary file for a reply body, already unlinked.
  base::Result<UniqueFd> NewSpool() const;
  const std::string& root() const { return root_; }

 private:
  explicit BlobStore(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace devservice
