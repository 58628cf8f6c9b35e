/*
 * Replaces the running executable when the service publishes another hash for this platform.
 * Update finds our file, compares hashes and decides; Install downloads into a temporary file
 * beside it, verifies that file, renames it over the old one and ends the process. Shared across
 * calls are the last computed hash, a flag that the file on disk was swapped, and the caller's
 * notices and attempts, which keep messages and retries from repeating. RemoveLeftoverUpdates
 * clears temporary files of interrupted runs; it goes by name, so it must not run during an
 * Install.
 */
#include "mervox/binary/binary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "base/path.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/confined.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/http_client.hpp"
#include "mervox/network/stall_watchdog.hpp"

namespace mervox::binary {

namespace {

using fileinfo::UniqueFd;

// The name the service hashes a published executable under: no extension.
constexpr char kHashName[] = "mervox";

// Writes into its own duplicate of the descriptor: the stall watchdog's copy
// task may outlive the call, and must never write into a descriptor number
// that was closed and given to another file.
class DupWriter : public network::Writer {
 public:
  // The duplicate refers to the same open file, so what is written here is what Install syncs and
  // hashes through its own descriptor.
  explicit DupWriter(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  // False when the duplication failed; to be asked before the first write.
  bool ok() const { return fd_.valid(); }
  base::Error Write(std::span<const char> p) override {
    // An answer that never ends must not fill the executable's disk.
    written_ += static_cast<int64_t>(p.size());
    // The count already includes the piece at hand, so the piece that would cross the limit is not
    // written, while a download of exactly the limit passes.
    if (written_ > kMaxExecutableBytes)
      return base::Error(
          base::ErrorKind::Data,
          fmt::format("binary update: the download is longer than {} bytes", kMaxExecutableBytes));
    return network::FdWriter(fd_.get()).Write(p);
  }

 private:
  UniqueFd fd_;
  int64_t written_ = 0;
};

// The host of an http or https URL, and whether it is https.
bool SecureOrLoopback(const std::string& url) {
  std::string_view u = url;
  bool https = u.starts_with("https://");
  // The schemes are matched in lower case only; anything else is refused.
  if (!https && !u.starts_with("http://")) return false;
  u.remove_prefix(https ? 8 : 7);
  std::string_view host = u.substr(0, u.find('/'));
  if (https) return true;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  return network::IsLoopbackHost(host);
}

// True for the first caller of a given flag, false afterwards; test and set happen under one lock,
// so two threads cannot both get true. Without notices it is true at every call, and the message
// is printed each time.
bool Once(RunNotices* n, bool RunNotices::*flag) {
  if (n == nullptr) return true;
  std::lock_guard lk(n->mu);
  if (n->*flag) return false;
  n->*flag = true;
  return true;
}

// A new file beside the executable, never an existing one.
base::Result<std::pair<std::string, UniqueFd>> CreateBeside(int dirFd) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[10];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Error::New("binary update: no random bytes");
    std::string name = ".mervox-update-";
    // sizeof counts the closing zero, so the divisor is 36: byte 255 gives index 3, the letter
    // 'd'. Each byte becomes one character, ten in all, a length RemoveLeftoverUpdates relies on.
    for (unsigned char c : rnd) name += kAlphabet[c % (sizeof kAlphabet - 1)];
    // O_EXCL fails on a name that exists, even as a link. The file is opened for reading too,
    // because its hash is taken through this descriptor.
    int fd =
        ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd >= 0) {
      // The mode is meant, not left to the file-creation mask.
      ::fchmod(fd, 0755);
      return std::make_pair(name, UniqueFd(fd));
    }
    // Only a taken name is worth another try; any other failure is returned at once.
    if (errno != EEXIST) return base::Error::Errno(errno, "open", name);
  }
  return base::Error::New("binary update: no free temporary name");
}

}  // namespace

// Turns the kernel's machine name into the one used in download names and metadata keys: "x86_64"
// becomes "amd64", "aarch64" becomes "arm64", and others pass unchanged.
std::string Processor() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  const std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

std::string Platform() { return "linux-" + Processor(); }

// On an x86_64 machine this gives "linux-amd64", or "beta-linux-amd64" for beta.
std::string MetadataKey(bool runBeta) { return (runBeta ? "beta-" : "") + Platform(); }

// Reads where the link to the running program points. Linux appends " (deleted)" once that file
// was unlinked or replaced, so "/opt/a/mervox (deleted)" gives the path "/opt/a/mervox" with
// deleted set.
base::Result<RunningExecutable> ReadRunningExecutable(const std::string& link) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return base::Error::New("cannot find executable path");
  RunningExecutable out;
  out.path.assign(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Strictly longer, so that cutting the suffix leaves at least one character.
  if (out.path.size() > kDeleted.size() && out.path.ends_with(kDeleted)) {
    out.path.resize(out.path.size() - kDeleted.size());
    out.deleted = true;
  }
  // Only absolute paths are passed on, because a relative one would depend on the working
  // directory.
  if (out.path.empty() || out.path.front() != '/')
    return base::Error::New("cannot find executable path");
  return out;
}

base::Result<std::string> ExecutablePath() {
  auto r = ReadRunningExecutable();
  if (!r) return r.error();
  // A replaced executable's path names another file now.
  if (r->deleted) return base::Error::New("cannot find executable path");
  return r->path;
}

namespace {
// Set by Update and not cleared again, so it holds until the process ends.
std::atomic<bool> replacedOnDisk{false};
}  // namespace

bool ReplacedOnDisk() { return replacedOnDisk.load(); }

namespace {

// What must be unchanged for a stored hash to count. A file renamed into place differs in inode,
// and an edit whose mtime was set back still shows in ctime, which setting the times itself
// updates.
struct FileIdentity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileIdentity& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// stat follows links, so the identity is that of the target; a missing path or anything but a
// regular file has none.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Guards lastHash only. It is not held while a file is hashed, so a slow read does not block other
// callers; two of them may then hash the same file.
std::mutex hashMu;
std::optional<std::pair<FileIdentity, filehash::Hashed>> lastHash;

}  // namespace

// Returns the stored hash while the file's identity is unchanged, and otherwise reads the file
// again. The identity is taken before and after the read: if they differ, the result is returned
// but not stored. Failures are not stored either.
base::Result<filehash::Hashed> ExecutableHash(const std::string& path) {
  const auto before = IdentityOf(path);
  if (before) {
    std::lock_guard lk(hashMu);
    if (lastHash && lastHash->first == *before) return lastHash->second;
  }
  auto hashed = filehash::FileHash(path, kHashName);
  if (!hashed) return hashed;
  // Kept only when nothing about the file moved while it was read.
  if (before && IdentityOf(path) == before) {
    std::lock_guard lk(hashMu);
    // Replaces the former entry, so one file is remembered at a time.
    lastHash.emplace(*before, *hashed);
  }
  return hashed;
}

namespace {
// Downloads the published executable, checks it and puts it in place.
base::Error Install(const base::Context& ctx, const std::string& exe, const std::string& url,
                    const std::string& binBaseURL, const std::string& publishedHash,
                    const UpdateOptions& options);
}  // namespace

// Cases in which no update can or need be made print at most a notice and return no error, so the
// caller's cycle goes on. The checks run from cheap to costly: our path, our hash, the published
// entry, earlier attempts, and only then the download.
base::Error Update(const base::Context& parent, bool runBeta, const std::string& binBaseURL,
                   const fileinfo::StatsV2& stats, const UpdateOptions& options) {
  // Install gets this derived context, so the time limit covers the download as well as the
  // parent's own end.
  auto [ctx, cancel] = base::WithTimeout(parent, options.timeout);
  base::ScopedCancel end(cancel);

  std::string exe = options.executablePath;
  // A path given in the options is taken as it is, without the test for a deleted file.
  if (exe.empty()) {
    auto p = ReadRunningExecutable();
    if (!p) {
      if (Once(options.notices, &RunNotices::notPossibleSaid))
        base::Println("self-update not possible:", p.error().Text());
      return {};
    }
    if (p->deleted) {
      // The file on disk is not the program that runs: a newer one was put
      // in its place. The app starts that one once this agent has ended.
      struct stat st;
      if (::stat(p->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // exchange returns the former value, so the line is printed once per process, whatever
        // notices the caller passes.
        if (!replacedOnDisk.exchange(true))
          base::Println("executable replaced on disk - the agent restarts after this cycle:",
                        p->path);
      } else if (Once(options.notices, &RunNotices::notPossibleSaid)) {
        base::Println("self-update not possible: executable removed:", p->path);
      }
      return {};
    }
    exe = p->path;
  }
  // Our own file that cannot be read is no answer of the service: said once,
  // and the cycle goes on.
  auto own = ExecutableHash(exe);
  if (!own || own->fileHash.empty()) {
    if (Once(options.notices, &RunNotices::noOwnHashSaid))
      base::Println("self-update not possible:",
                    !own ? own.error().Text() : fmt::format("error checking exe hash: {}", exe));
    return {};
  }

  const std::string platform = Platform();
  const std::string url = fmt::format("{}/mervox-{}", binBaseURL, platform);
  if (runBeta) base::Println("Running beta");
  const std::string key = MetadataKey(runBeta);

  // No entry for our platform: nothing is published for it.
  const nlohmann::json* published = nullptr;
  if (stats.Metadata && stats.Metadata->is_object()) {
    auto it = stats.Metadata->find(key);
    // Points into stats, which must outlive the use below. A JSON null counts as no entry.
    if (it != stats.Metadata->end() && !it->is_null()) published = &*it;
  }
  if (published == nullptr) {
    if (Once(options.notices, &RunNotices::noUpdateSaid))
      base::Println("no update published:", key);
    return {};
  }
  // An entry that is not a string becomes an empty hash, which neither counts as up to date here
  // nor passes the check in Install.
  const std::string publishedHash = published->is_string() ? published->get<std::string>() : "";
  if (!publishedHash.empty() && publishedHash == own->fileHash) return {};
  if (options.attempts) {
    std::lock_guard lk(options.attempts->mu);
    // insert reports false for a pair already there. The pair is noted before the download, so a
    // failed try counts too, while a newly published hash makes a new pair and gets its own try.
    if (!options.attempts->tried.insert(key + " " + publishedHash).second) return {};
  }
  base::Error err = Install(ctx, exe, url, binBaseURL, publishedHash, options);
  // Without an attempts record the error goes to the caller instead.
  if (err && options.attempts) {
    // Said once: this hash is not tried again in this run, and the folders
    // go on syncing with the executable they have.
    base::Println("self-update failed - not tried again before the next start:", err.Text());
    return {};
  }
  return err;
}

namespace {

// The new file is built in the executable's own folder, because a rename is a single step only
// within one file system. Until that rename the old executable stays untouched, so a failure at
// any earlier step leaves it usable.
base::Error Install(const base::Context& ctx, const std::string& exe, const std::string& url,
                    const std::string& binBaseURL, const std::string& publishedHash,
                    const UpdateOptions& options) {
  // Replacing needs the folder (for the rename) and the file itself writable.
  const std::string dir = base::DirName(exe);
  if (::access(dir.c_str(), W_OK) != 0 || ::access(exe.c_str(), W_OK) != 0) {
    if (Once(options.notices, &RunNotices::notPossibleSaid))
      base::Println("self-update not possible:", exe);
    return {};
  }
  if (!SecureOrLoopback(url))
    return base::Error(base::ErrorKind::Invalid,
                       "binary update: refusing an executable over plain http from " + url);

  base::Println("binary update:", binBaseURL, Processor());

  // Creating, renaming and removing all go through this descriptor, so they hit the same folder
  // even if its path is renamed meanwhile.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return base::Error::Errno(errno, "open", dir);
  auto beside = CreateBeside(dirFd.get());
  if (!beside) return beside.error();
  const std::string tmpName = beside->first;
  const std::string tmpPath = base::JoinPath(dir, tmpName);
  UniqueFd fd = std::move(beside->second);
  bool placed = false;
  // Removes the temporary file on every return before the rename. It is declared after dirFd and
  // tmpName and so destroyed before them, while the descriptor is still open and the name still
  // exists.
  struct RemoveTmp {
    int dirFd;
    const std::string& name;
    bool& placed;
    ~RemoveTmp() {
      if (!placed) ::unlinkat(dirFd, name.c_str(), 0);
    }
  } cleanup{dirFd.get(), tmpName, placed};

  network::Request req;
  req.url = url;
  auto resp = network::Do(ctx, req);
  if (!resp) return resp.error();
  std::shared_ptr<network::Response> body = *resp;
  auto writer = std::make_shared<DupWriter>(fd.get());
  if (!writer->ok()) return base::Error::Errno(errno, "dup", tmpPath);
  auto m = network::Manager::New(body, body->ContentLength(), kStallLimit, ctx.clock());
  base::Error copyErr = m->Copy(writer, url);
  (void)body->Close();
  if (copyErr) return copyErr;
  // Looked at only after the copy: the body of an error answer lands in the temporary file too,
  // which the cleanup removes.
  if (body->StatusCode() != 200) return network::BadStatus(body->StatusCode());
  // The data must reach the disk before the rename, or a crash could leave the executable's name
  // on a file with missing contents.
  if (::fsync(fd.get()) != 0) return base::Error::Errno(errno, "sync", tmpPath);

  // The hash of exactly the file that is put in place.
  auto got = filehash::FileHashFd(fd.get(), tmpPath, kHashName);
  if (!got) return got.error();
  if (got->fileHash.empty()) return base::Error::Format("no file at path: {}", tmpPath);
  // An empty published hash fails here as well, so nothing is put in place without a value to
  // compare with.
  if (publishedHash.empty() || got->fileHash != publishedHash)
    return base::Error(base::ErrorKind::Data,
                       fmt::format("downloaded binary and expected hash mismatch: {}", tmpPath));

  const std::string exeName = base::BaseName(exe);
  // Takes the old file's place in one step: whoever opens the path finds the old program or the
  // new one, never a part. The running process keeps its old file.
  if (::renameat(dirFd.get(), tmpName.c_str(), dirFd.get(), exeName.c_str()) != 0)
    return base::Error::Errno(errno, "rename", exe);
  // Set as soon as the rename has worked: the temporary name is gone, and the cleanup must not try
  // it any more.
  placed = true;
  (void)::fsync(dirFd.get());
  base::Println("binary update: replaced", exe);
  // A replacement exit may return, in which case the call ends normally without an error.
  if (options.exit) {
    options.exit(1);
  } else {
    base::Exit(1);
  }
  return {};
}

}  // namespace

// Deletes temporary downloads beside the executable and returns how many went; 0 also when the
// folder cannot be opened.
int RemoveLeftoverUpdates(const std::string& exePath) {
  const std::string dir = base::DirName(exePath);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return 0;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dirFd stays
  // open for the checks and removals below.
  int dup = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return 0;
  }
  constexpr std::string_view kPrefix = ".mervox-update-";
  // Names are gathered first and removed after the listing is closed, so the folder does not
  // change while it is read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Matches the names CreateBeside makes: a prefix of 15 characters and 10 random ones, 25 in
    // all. Prefix, length and alphabet must be changed in both places together.
    if (!n.starts_with(kPrefix) || n.size() != kPrefix.size() + 10) continue;
    bool ours = true;
    for (char c : n.substr(kPrefix.size()))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) ours = false;
    if (ours) names.emplace_back(n);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dirFd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are not followed, so a link with a matching name is left alone, as is a file of
    // another user.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Only files that were really removed are reported and counted; a failed removal is passed
    // over.
    if (::unlinkat(dirFd.get(), n.c_str(), 0) == 0) {
      base::Println("removed an interrupted update:", base::JoinPath(dir, n));
      ++removed;
    }
  }
  return removed;
}

}  // namespace mervox::binary
