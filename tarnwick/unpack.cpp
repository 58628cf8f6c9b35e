/*
 * Turns a gzip-compressed tar held in memory into files beneath one folder, in a single pass from
 * front to back. UnpackTarGz pulls headers and contents through one Gunzip, so each branch has to
 * consume its member's contents and padding before the next header can be read. Extended headers
 * leave their values in locals, which the next ordinary member uses and clears. A member's name is
 * split by CleanMemberPath, and OpenParent then walks to its folder from the descriptor of the
 * target folder. The list of entries is returned only once the end block has been reached.
 */
#include "tarnwick/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/strings.hpp"

namespace tarnwick {

namespace {

base::Error BadArchive(std::string why) {
  return base::Error(base::ErrorKind::Data, "update archive: " + std::move(why));
}

// Owns one descriptor and closes it when destroyed; a negative value means none. The declared move
// operations rule out copies, so two objects never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the source object: in "at = Fd(fd)" the temporary closes
  // the folder just left.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The decompressed bytes, read in exact amounts.
class Gunzip {
 public:
  // The input is not copied: the stream points into in, which must outlive this object.
  explicit Gunzip(std::string_view in) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // avail_in holds 32 bits, so the cast above would cut a larger size short; ReadFull refuses
    // such input before using it.
    big_ = in.size() > UINT32_MAX;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  // Fills buf with exactly n bytes.
  base::Error ReadFull(char* buf, size_t n) {
    if (!ok_ || big_) return BadArchive("cannot be decompressed");
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // The cast loses nothing with the callers here, which ask for at most 1 MiB at a time.
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (ended_) return BadArchive("ends in the middle of a member");
      int rc = inflate(&z_, Z_NO_FLUSH);
      // The last bytes can arrive together with Z_STREAM_END, so the loop looks at avail_out again
      // before it calls the data short. Once ended_ is set, any further read of at least one byte
      // fails.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // Output space is left here, so Z_BUF_ERROR with no input remaining means that the gzip data
      // stops before its end.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return BadArchive("is cut short");
      if (rc != Z_OK) return BadArchive("is not valid gzip data");
    }
    return {};
  }
  // A gzip stream cannot be seeked, so skipped bytes are decompressed into a scratch buffer. Zero
  // does nothing.
  base::Error Skip(int64_t n) {
    char buf[4096];
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
      if (auto err = ReadFull(buf, k)) return err;
      n -= static_cast<int64_t>(k);
    }
    return {};
  }

 private:
  z_stream z_;
  bool ok_ = false;
  bool big_ = false;
  bool ended_ = false;
};

// Reads a numeric header field: leading blanks, octal digits, then nothing but blanks or NULs.
// "0000644" and a NUL give 420; a field without digits or with any other character gives nullopt,
// so a binary size is refused rather than misread.
std::optional<int64_t> Octal(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  int64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Up to INT64_MAX >> 3, v * 8 + 7 still fits; beyond it the next digit could overflow.
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

// A value that fills its whole field has no closing NUL, hence the bounded strnlen.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The records of a pax header: "LEN key=value\n" each.
base::Error ParsePax(std::string_view data, std::optional<std::string>& path,
                     std::optional<std::string>& linkPath) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return BadArchive("has a malformed pax header");
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      // Testing len before each multiplication keeps it from overflowing, however many digits
      // come.
      if (data[i] < '0' || data[i] > '9' || len > (1 << 20))
        return BadArchive("has a malformed pax header");
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    // A length of at least sp + 2 keeps the subtraction below from wrapping around.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n')
      return BadArchive("has a malformed pax header");
    // LEN counts the whole record, itself and the newline included. For "12 path=a/b" and its
    // newline, sp is 2 and len is 12, so rec is the 8 characters "path=a/b".
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return BadArchive("has a malformed pax header");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "linkpath") linkPath = std::string(value);
    // Such a size replaces the one in the header; passing over it would lose the place of the next
    // header.
    if (key == "size") return BadArchive("uses a pax size, which is not supported");
    data.remove_prefix(len);
  }
  return {};
}

std::string Join(const std::vector<std::string>& elems) {
  std::string s;
  for (const std::string& e : elems) {
    if (!s.empty()) s += '/';
    s += e;
  }
  return s;
}

// Opens the folder that holds elems' last element, beneath root, creating
// missing folders; no link is followed.
base::Result<Fd> OpenParent(int root, const std::vector<std::string>& elems) {
  // Works on a duplicate, since each step down closes the folder before it while root must stay
  // open for later members.
  Fd at(::dup(root));
  if (at.get() < 0) return base::Error::Errno(errno, "dup");
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const char* name = elems[i].c_str();
    // Elements are opened one at a time because O_NOFOLLOW guards only the last element of a path.
    int fd = ::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at.get(), name, 0755) != 0 && errno != EEXIST)
        return base::Error::Errno(errno, "mkdir", elems[i]);
      fd = ::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Saved first, since building the message could change errno. A link may be reported as
      // ENOTDIR instead of ELOOP because of O_DIRECTORY, so both count as the archive's fault.
      int e = errno;
      if (e == ELOOP || e == ENOTDIR)
        return BadArchive("writes through a link or a file: " + base::Quote(Join(elems)));
      return base::Error::Errno(e, "open", elems[i]);
    }
    at = Fd(fd);
  }
  return at;
}

}  // namespace

// "./a//b/" gives a and b. "./" gives an empty list without an error, so callers must check for
// that before using the last element.
base::Result<std::vector<std::string>> CleanMemberPath(std::string_view name) {
  if (name.empty()) return BadArchive("has a member without a name");
  if (name[0] == '/') return BadArchive("has an absolute member name: " + base::Quote(name));
  if (name.find('\0') != std::string_view::npos) return BadArchive("has a member name with a NUL");
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view e = name.substr(start, slash - start);
    if (e == "..") return BadArchive("has a member name with \"..\": " + base::Quote(name));
    if (!e.empty() && e != ".") out.emplace_back(e);
    start = slash + 1;
  }
  return out;
}

// A link at a/b/l has depth 2: "../../x" is accepted, "../../../x" takes depth to -1 and is
// refused, and "x/../y" is refused for its late "..". Counting names is enough only because
// OpenParent never passes through a link, so the depth is the real one.
bool LinkStaysInside(const std::vector<std::string>& linkPath, std::string_view target) {
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string_view::npos)
    return false;
  int64_t depth = static_cast<int64_t>(linkPath.size()) - 1;  // folders above the link
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view e = target.substr(start, slash - start);
    if (e == "..") {
      // After a named element ".." could climb out of a linked folder's
      // target, which need not be where the name suggests.
      if (descended || --depth < 0) return false;
    } else if (!e.empty() && e != ".") {
      descended = true;
    }
    start = slash + 1;
  }
  return true;
}

base::Result<std::vector<UnpackedEntry>> UnpackTarGz(std::string_view archive,
                                                     const std::string& intoDir,
                                                     const UnpackLimits& limits) {
  Fd root(::open(intoDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return base::Error::Errno(errno, "open", intoDir);
  Gunzip gz(archive);
  std::vector<UnpackedEntry> out;
  std::optional<std::string> longName, longLink, paxPath, paxLink;
  int64_t total = 0;
  int headers = 0;
  char h[512];
  while (true) {
    if (auto err = gz.ReadFull(h, sizeof h)) return err;
    // One all-zero block is enough to stop. An archive that runs out without one fails in ReadFull
    // above.
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;  // the end blocks
    // Counts extended headers as well, which add nothing to out; three per entry leaves room for a
    // long name and a long link before a member.
    if (++headers > limits.maxEntries * 3) return BadArchive("has too many members");
    auto sum = Octal(h + 148, 8);
    // The sum takes bytes as unsigned and counts the checksum's own eight bytes as blanks.
    int64_t mine = 0;
    for (int i = 0; i < 512; ++i)
      mine += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (!sum || *sum != mine) return BadArchive("is not a tar archive (bad header checksum)");
    auto size = Octal(h + 124, 12);
    if (!size) return BadArchive("has a member with a bad size");
    const char type = h[156];
    // Contents fill whole blocks: a size of 700 gives 1024, and 0 stays 0. Twelve octal digits
    // stay below 2^36, so this cannot overflow.
    const int64_t padded = (*size + 511) / 512 * 512;

    // Headers that describe the next member.
    if (type == 'L' || type == 'K' || type == 'x') {
      // This data is held in memory whole, so its size is limited before the allocation.
      if (*size > (1 << 20)) return BadArchive("has an oversized extended header");
      std::string data(static_cast<size_t>(*size), '\0');
      if (auto err = gz.ReadFull(data.data(), data.size())) return err;
      if (auto err = gz.Skip(padded - *size)) return err;
      // GNU values stop at their first NUL, hence c_str() below; pax records carry their own
      // lengths.
      if (type == 'x') {
        if (auto err = ParsePax(data, paxPath, paxLink)) return err;
      } else {
        (type == 'L' ? longName : longLink) = std::string(data.c_str());
      }
      continue;
    }
    if (type == 'g') {  // global pax records: nothing we use
      if (auto err = gz.Skip(padded)) return err;
      continue;
    }

    std::string name = Field(h, 100);
    // POSIX ustar has a name prefix; GNU's own format ("ustar  ") keeps
    // other fields there.
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
      std::string prefix = Field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = Field(h + 157, 100);
    // Later lines win: pax over GNU, and both over the header's own fields.
    if (longName) name = *longName;
    if (paxPath) name = *paxPath;
    if (longLink) link = *longLink;
    if (paxLink) link = *paxLink;
    // The values belong to this member alone; left set, they would rename the one after it.
    longName.reset();
    longLink.reset();
    paxPath.reset();
    paxLink.reset();

    auto elems = CleanMemberPath(name);
    if (!elems.ok()) return elems.error();
    auto mode = Octal(h + 100, 8);
    // An unreadable mode falls back to 0644. For example, 04775 becomes 0755.
    const uint32_t perm = static_cast<uint32_t>(mode.value_or(0644)) & 0755;
    if (static_cast<int>(out.size()) >= limits.maxEntries) return BadArchive("has too many members");

    if (type == '1') return BadArchive("holds a hard link: " + base::Quote(name));
    if (type == '3' || type == '4' || type == '6')
      return BadArchive("holds a device or pipe: " + base::Quote(name));
    if (type != '0' && type != '\0' && type != '7' && type != '5' && type != '2')
      return BadArchive("holds a member of unknown type '" + std::string(1, type) +
                 "': " + base::Quote(name));

    if (elems->empty()) {
      if (type != '5') return BadArchive("has a member without a name");
      if (auto err = gz.Skip(padded)) return err;
      continue;  // "./": the folder itself
    }
    // Folders created on the way are not listed in out unless the archive names them itself.
    auto parent = OpenParent(root.get(), *elems);
    if (!parent.ok()) return parent.error();
    const std::string& leaf = elems->back();
    const std::string clean = Join(*elems);

    if (type == '5') {
      if (::mkdirat(parent->get(), leaf.c_str(), 0755) != 0) {
        struct stat st;
        // An existing folder is fine: OpenParent may have made it for an earlier member. Not
        // following links keeps a link to a folder from passing as one.
        if (errno != EEXIST ||
            ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return BadArchive("cannot make the folder " + base::Quote(clean));
      }
      // Sets the mode regardless of the umask. The owner's bits are added so that later members
      // can still be written inside: 0555 becomes 0755.
      if (::fchmodat(parent->get(), leaf.c_str(), perm | 0700, 0) != 0)
        return base::Error::Errno(errno, "chmod", clean);
      if (auto err = gz.Skip(padded)) return err;
      out.push_back({UnpackedEntry::kDir, clean, perm | 0700});
      continue;
    }
    if (type == '2') {
      if (!LinkStaysInside(*elems, link))
        return BadArchive("holds a link that leads outside: " + base::Quote(clean) + " -> " +
                   base::Quote(link));
      if (::symlinkat(link.c_str(), parent->get(), leaf.c_str()) != 0)
        return errno == EEXIST ? BadArchive("names " + base::Quote(clean) + " twice")
                               : base::Error::Errno(errno, "symlink", clean);
      if (auto err = gz.Skip(padded)) return err;
      out.push_back({UnpackedEntry::kSymlink, clean, 0777});
      continue;
    }
    // A regular file.
    total += *size;
    // Judged by the header's size before the file is made, so contents beyond the limit never
    // reach the disk.
    if (total > limits.maxBytes) return BadArchive("unpacks to more than the allowed size");
    // Only the owner can open the file while it is incomplete; the final mode is set after the
    // last write.
    Fd f(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
    if (f.get() < 0)
      return errno == EEXIST ? BadArchive("names " + base::Quote(clean) + " twice")
                             : base::Error::Errno(errno, "open", clean);
    char buf[65536];
    for (int64_t left = *size; left > 0;) {
      size_t k = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
      if (auto err = gz.ReadFull(buf, k)) return err;
      for (size_t done = 0; done < k;) {
        // write may take fewer bytes than offered, so the loop goes on from done.
        ssize_t n = ::write(f.get(), buf + done, k - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Error::Errno(errno, "write", clean);
        }
        done += static_cast<size_t>(n);
      }
      left -= static_cast<int64_t>(k);
    }
    if (::fchmod(f.get(), perm | 0600) != 0) return base::Error::Errno(errno, "chmod", clean);
    // Some write failures surface only here, so the entry is listed after the sync has succeeded.
    if (::fsync(f.get()) != 0) return base::Error::Errno(errno, "fsync", clean);
    if (auto err = gz.Skip(padded - *size)) return err;
    out.push_back({UnpackedEntry::kFile, clean, perm | 0600});
  }
  return out;
}

}  // namespace tarnwick
