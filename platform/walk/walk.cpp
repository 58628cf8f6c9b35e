#include "platform/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::walk {

namespace {

// Bytes read from a folder's listing per getdents64 call. Larger folders take
// several calls; the buffer is the walk's and reused for every folder.
constexpr size_t kListBufferSize = 32 * 1024;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One walk's state. The names of every folder on the way down from the root
// sit in one buffer, each folder's after its parent's, and are dropped when
// its visit ends: a folder's listing costs no allocation once the buffer has
// grown to the tree's widest path of folders. The same goes for the path of
// the entry visited, which is cut back and extended in place.
class Walker {
 public:
  Walker(const WalkFunc& fn, std::string root, size_t listBufferSize)
      : fn_(fn),
        path_(std::move(root)),
        list_(std::make_unique<char[]>(listBufferSize)),
        listSize_(listBufferSize) {}

  // Visits the entry at path_ (named name beneath parentFd) and, for a
  // folder, everything below it. path_ is as it came in when it returns.
  base::Error Visit(int parentFd, const char* name, const Info& info, bool followLink) {
    if (!info.IsDir()) return fn_(path_, &info, {});
    if (auto err = fn_(path_, &info, {})) return err;

    Fd dirFd;
    const size_t first = entries_.size();
    const size_t firstByte = names_.size();
    struct Drop {
      Walker& w;
      size_t first, firstByte;
      ~Drop() {
        w.entries_.resize(first);
        w.names_.resize(firstByte);
      }
    } drop{*this, first, firstByte};
    if (auto err = List(parentFd, name, dirFd, followLink)) {
      if (auto e = fn_(path_, &info, err)) return e;
      if (dirFd.fd < 0) return {};
      // A listing that broke off part way: go on with the names read.
    }
    const size_t last = entries_.size();
    const char* base = names_.data();
    // Byte-wise order: the first eight bytes decide most comparisons; strcmp
    // (which compares as unsigned char, whatever the sign of char) the rest.
    std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(first),
              entries_.begin() + static_cast<std::ptrdiff_t>(last),
              [base](const Entry& a, const Entry& b) {
                if (a.key != b.key) return a.key < b.key;
                return std::strcmp(base + a.offset, base + b.offset) < 0;
              });

    const size_t dirLen = path_.size();
    const bool slash = path_.empty() || path_.back() != '/';
    Info ci;
    for (size_t i = first; i < last; ++i) {
      // Looked up afresh: a visit below may have grown (and moved) the
      // buffer.
      const char* n = names_.data() + entries_[i].offset;
      path_.resize(dirLen);
      if (slash) path_ += '/';
      path_ += n;
      ci.name.assign(n);
      if (::fstatat(dirFd.fd, n, &ci.st, AT_SYMLINK_NOFOLLOW) != 0) {
        base::Error err = base::Error::Errno(errno, "lstat", path_);
        if (auto e = fn_(path_, nullptr, err); e && !e.Is(SkipDir())) return Restore(dirLen, e);
        continue;
      }
      if (auto err = Visit(dirFd.fd, ci.name.c_str(), ci, false)) {
        if (!ci.IsDir() || !err.Is(SkipDir())) return Restore(dirLen, err);
      }
    }
    path_.resize(dirLen);
    return {};
  }

 private:
  base::Error Restore(size_t len, base::Error err) {
    path_.resize(len);
    return err;
  }

  // A listed name: where it starts in names_, and its first eight bytes as a
  // big-endian number (zeros past its end), which orders names as their bytes
  // do as far as it reaches: no name holds a NUL.
  struct Entry {
    uint64_t key;
    size_t offset;
  };
  static uint64_t SortKey(const char* n, size_t len) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i)
      key = (key << 8) | (i < len ? static_cast<unsigned char>(n[i]) : 0u);
    return key;
  }

  // Opens the folder name beneath parentFd and appends its names to the
  // buffer, each ended by a NUL, and their entries to entries_. On success
  // dirFd owns the folder's descriptor.
  base::Error List(int parentFd, const char* name, Fd& dirFd, bool followLink) {
    int fd = ::openat(parentFd, name,
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return base::Error::Errno(errno, "open", path_);
    dirFd.fd = fd;
    for (;;) {
      ssize_t got = ::getdents64(fd, list_.get(), listSize_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return base::Error::Errno(errno, "readdirent", path_);
      }
      if (got == 0) return {};
      for (ssize_t at = 0; at < got;) {
        const auto* de = reinterpret_cast<const struct dirent64*>(list_.get() + at);
        at += de->d_reclen;
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        const size_t len = std::strlen(n);
        entries_.push_back({SortKey(n, len), names_.size()});
        names_.insert(names_.end(), n, n + len + 1);
      }
    }
  }

  const WalkFunc& fn_;
  std::string path_;
  std::unique_ptr<char[]> list_;
  size_t listSize_;
  std::vector<char> names_;
  std::vector<Entry> entries_;
};

}  // namespace

const base::Error& SkipDir() {
  static const base::Error& e = *new base::Error(base::Error::New("skip this directory"));
  return e;
}

bool IsPermissionError(const base::Error& err) {
  return err.IsKind(base::ErrorKind::Permission) ||
         err.Text().find("permission denied") != std::string::npos;
}

base::Error Walk(const std::string& root, const WalkFunc& fn) {
  Info info;
  std::string::size_type slash = root.find_last_of('/');
  info.name = slash == std::string::npos ? root : root.substr(slash + 1);
  if (::fstatat(AT_FDCWD, root.c_str(), &info.st, AT_SYMLINK_NOFOLLOW) != 0) {
    base::Error err = base::Error::Errno(errno, "lstat", root);
    base::Error e = fn(root, nullptr, err);
    return e.Is(SkipDir()) ? base::Error() : e;
  }
  // The root is the folder it names, also through a link; nothing below it
  // is reached through one.
  const bool rootLink = S_ISLNK(info.st.st_mode);
  if (rootLink && ::stat(root.c_str(), &info.st) != 0) {
    base::Error err = base::Error::Errno(errno, "stat", root);
    base::Error e = fn(root, nullptr, err);
    return e.Is(SkipDir()) ? base::Error() : e;
  }
  Walker w(fn, root, kListBufferSize);
  base::Error err = w.Visit(AT_FDCWD, root.c_str(), info, rootLink);
  return err.Is(SkipDir()) ? base::Error() : err;
}

}  // namespace platform::walk
