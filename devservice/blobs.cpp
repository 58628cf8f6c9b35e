/*
 * Stores contents on disk in files named by the SHA-256 of their bytes, so equal contents share
 * one file. An upload goes from NewWriter into a temporary file, through Write, which hashes and
 * stores each piece, to Close, which syncs it, and Install, which renames it to its hash; the
 * calls must come in this order. Has and OpenBlob find a blob by that name, and NewSpool gives a
 * nameless scratch file.
 */
#include "devservice/blobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace devservice {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call do nothing, so a descriptor number reused elsewhere is not closed by
  // mistake.
  fd_ = -1;
}

// write may take only a part: if 4 of 10 bytes went out, the loop goes on with the other 6. A call
// interrupted by a signal is repeated.
base::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Exactly 64 lowercase hex digits, so a name with a slash or dots never becomes part of a path.
static bool IsSha256Name(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

static base::Error MakeDir(const std::string& path) {
  // A folder that is already there counts as success; the parent must exist.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error::Errno(errno, "mkdir", path);
  return {};
}

BlobWriter::~BlobWriter() {
  fd_.Reset();
  // An upload that was given up or failed leaves no temporary file behind.
  if (!installed_) ::unlink(tmpPath_.c_str());
}

base::Error BlobWriter::Write(std::string_view bytes) {
  if (!fd_.valid()) return base::Error::New("blob writer is closed");
  // Gathers the first kSniffBytes of the content, even when they arrive over several calls.
  if (head_.size() < kSniffBytes) head_.append(bytes.substr(0, kSniffBytes - head_.size()));
  digests_.Update(bytes);
  if (auto err = WriteAll(fd_.get(), bytes)) return err.Prefix(tmpPath_);
  return {};
}

base::Error BlobWriter::Close() {
  if (!fd_.valid()) return base::Error::New("blob writer is closed");
  digests_.Finish();
  // Synced before Install can rename it, so that the final name does not come to stand for data
  // not yet written out.
  if (::fsync(fd_.get()) != 0) return base::Error::Errno(errno, "fsync", tmpPath_);
  // Released first, so that the destructor does not close the number again, even if close fails.
  int fd = fd_.Release();
  if (::close(fd) != 0) return base::Error::Errno(errno, "close", tmpPath_);
  return {};
}

base::Error BlobWriter::Install() {
  if (fd_.valid()) return base::Error::New("blob writer is still open");
  std::string target = blobDir_ + "/" + digests_.Sha256();
  // Replaces a blob of the same name in one step; its content is the same.
  if (::rename(tmpPath_.c_str(), target.c_str()) != 0)
    return base::Error::Errno(errno, "rename", tmpPath_);
  installed_ = true;
  return {};
}

base::Result<std::unique_ptr<BlobStore>> BlobStore::Open(std::string root) {
  if (auto err = MakeDir(root)) return err;
  std::string tmp = root + "/tmp";
  if (auto err = MakeDir(tmp)) return err;
  // Temporary files of a run that ended abruptly.
  if (DIR* d = ::opendir(tmp.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((tmp + "/" + name).c_str());
    }
    ::closedir(d);
  }
  return std::unique_ptr<BlobStore>(new BlobStore(std::move(root)));
}

base::Result<std::unique_ptr<BlobWriter>> BlobStore::NewWriter() {
  std::string path = root_ + "/tmp/upload-XXXXXX";
  // mkstemp puts the real name into `path`, which the writer needs for its rename or unlink.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Error::Errno(errno, "mkstemp", root_ + "/tmp");
  return std::unique_ptr<BlobWriter>(new BlobWriter(root_, path, fd));
}

bool BlobStore::Has(const std::string& sha256, int64_t size) const {
  if (!IsSha256Name(sha256)) return false;
  struct stat st;
  std::string path = root_ + "/" + sha256;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

base::Result<UniqueFd> BlobStore::OpenBlob(const std::string& sha256) const {
  if (!IsSha256Name(sha256)) return base::Error(base::ErrorKind::Invalid, "not a blob name");
  std::string path = root_ + "/" + sha256;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  return UniqueFd(fd);
}

// The name is removed at once, so the space is freed when the descriptor is closed, even by a
// crash.
base::Result<UniqueFd> BlobStore::NewSpool() const {
  std::string path = root_ + "/tmp/spool-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Error::Errno(errno, "mkstemp", root_ + "/tmp");
  ::unlink(path.c_str());
  return UniqueFd(fd);
}

}  // namespace devservice
