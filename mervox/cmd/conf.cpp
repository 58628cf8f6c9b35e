/*
 * Reads a YAML configuration file into a Conf and keeps the result per path, so that an unchanged
 * file need not be parsed again. Read checks the opened file's type and size, compares its stat
 * data with the kept entry, and on a mismatch reads the text and passes it to ParseConf. A missing
 * file counts as an empty configuration, while a malformed one gives an error, with a line number
 * where one is known. The lock covers the entries and the parse counter, not the reading or
 * parsing. The last functions turn groups into JSON.
 */
#include "mervox/cmd/conf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <memory>

namespace mervox::cmd {
namespace {

base::Error YAMLError(const std::string& what) {
  return base::Error(base::ErrorKind::Data, "yaml: " + what);
}

base::Error YAMLError(const YAML::Mark& mark, const std::string& what) {
  if (mark.is_null()) return YAMLError(what);
  return YAMLError(fmt::format("line {}: {}", mark.line + 1, what));
}

// A scalar read as text; null reads as the empty text.
base::Result<std::string> Text(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar())
    return YAMLError(n.Mark(), fmt::format("cannot read a {} as the text of \"{}\"",
                                           n.IsSequence() ? "list" : "mapping", key));
  // The scalar is taken as written, so an unquoted 123 or true gives the text "123" or "true".
  return n.Scalar();
}

base::Result<int64_t> Int(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return int64_t{0};
  if (!n.IsScalar())
    return YAMLError(n.Mark(), fmt::format("cannot read a {} as the number of \"{}\"",
                                           n.IsSequence() ? "list" : "mapping", key));
  // Strict: only a decimal whole number with an optional sign.
  const std::string& s = n.Scalar();
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  bool digits = i < s.size();
  for (size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
  int64_t v = 0;
  // The digit check turns down an empty text, a lone "+", "1.5" and "0x1F"; decode then turns down
  // what does not fit, such as 9223372036854775808.
  if (!digits || !YAML::convert<int64_t>::decode(n, v))
    return YAMLError(n.Mark(), fmt::format("cannot read \"{}\" as the number of \"{}\"", s, key));
  return v;
}

// The value of key in a mapping; keys match exactly, the last one wins.
YAML::Node Field(const YAML::Node& map, std::string_view key) {
  // A default node is null, so callers see a missing key and an explicit null as the same thing.
  YAML::Node found;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) found = kv.second;
  }
  return found;
}

base::Result<Group> ReadGroup(const YAML::Node& n) {
  Group g;
  if (!n || n.IsNull()) return g;
  if (!n.IsMap()) return YAMLError(n.Mark(), "a group must be a mapping");
  auto id = Int(Field(n, "groupid"), "groupid");
  if (!id.ok()) return id.error();
  g.GroupID = *id;
  auto name = Text(Field(n, "name"), "name");
  if (!name.ok()) return name.error();
  g.Name = std::move(*name);
  YAML::Node paths = Field(n, "walkpaths");
  if (paths && !paths.IsNull()) {
    if (!paths.IsSequence()) return YAMLError(paths.Mark(), "\"walkpaths\" must be a list");
    // Set even when the list is empty, so that an empty list stays apart from a missing or null
    // key; GroupToJson writes the latter as null.
    g.WalkPaths.emplace();
    for (const auto& p : paths) {
      // A null item becomes an empty path and keeps its place in the list.
      auto t = Text(p, "walkpaths");
      if (!t.ok()) return t.error();
      g.WalkPaths->push_back(std::move(*t));
    }
  }
  return g;
}

}  // namespace

base::Result<Conf> ParseConf(std::string_view text) {
  Conf c;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Uses msg and not what(), whose text already carries the position that YAMLError adds.
    return YAMLError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return YAMLError(e.what());
  }
  try {
    // An empty document is no error; it gives a default Conf, as a missing file does.
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) return YAMLError(root.Mark(), "the configuration must be a mapping");
    auto email = Text(Field(root, "email"), "email");
    if (!email.ok()) return email.error();
    c.Email = std::move(*email);
    auto token = Text(Field(root, "token"), "token");
    if (!token.ok()) return token.error();
    c.Token = std::move(*token);
    YAML::Node groups = Field(root, "groups");
    if (groups && !groups.IsNull()) {
      if (!groups.IsSequence()) return YAMLError(groups.Mark(), "\"groups\" must be a list");
      for (const auto& gn : groups) {
        auto g = ReadGroup(gn);
        if (!g.ok()) return g.error();
        c.Groups.push_back(std::move(*g));
      }
    }
  } catch (const YAML::Exception& e) {
    return YAMLError(e.mark, e.msg);
  }
  return c;
}

namespace {

const char* KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "named pipe";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFLNK:
      return "symbolic link";
    default:
      return "unknown type";
  }
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The file's state as seen before the read, with the result it led to; Read gives the result again
// only if all five stat fields still match.
struct ConfCache::Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  struct timespec parsedAt {};  // the wall-clock time of the parse
  // May hold an error: a malformed file that has settled is not parsed again until it changes.
  base::Result<Conf> conf = Conf{};
};

ConfCache::ConfCache(base::Duration settle) : settle_(settle) {}
ConfCache::~ConfCache() = default;

// Counts parses that failed or were not kept as well; a Read answered from an entry, or ended
// before parsing, adds nothing.
uint64_t ConfCache::Parses() {
  std::lock_guard lk(mu_);
  return parses_;
}

// The checks, the stat data and the bytes all come from one descriptor, so they belong to the same
// file even if another is renamed over the path meanwhile.
base::Result<Conf> ConfCache::Read(const std::string& path) {
  // Never blocks in open (a named pipe, a device) and never follows a link:
  // the file is ours, written by rename, so a link in its place is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return Conf{};
    // A link (ELOOP with O_NOFOLLOW) or a socket (ENXIO): say what it is.
    struct stat st;
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return base::Error(base::ErrorKind::Invalid,
                         fmt::format("open {}: not a regular file ({})", path, KindOf(st.st_mode)));
    return base::Error::Errno(err, "open", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::Errno(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return base::Error::Errno(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode))
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("read {}: not a regular file ({})", path, KindOf(st.st_mode)));
  auto tooLarge = [&](uint64_t size) {
    return base::Error(
        base::ErrorKind::Invalid,
        fmt::format("read {}: file too large ({} bytes, at most {})", path, size, kMaxConfSize));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxConfSize)
    return tooLarge(static_cast<uint64_t>(st.st_size));

  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      const Entry& e = *it->second;
      // A change within the time granularity of the file system may leave
      // every field as it was: only an entry parsed well after the file's
      // last change is trusted.
      const int64_t changed = int64_t(e.ctime.tv_sec) * 1000000000 + e.ctime.tv_nsec;
      // With a settle time of 2 seconds, a file changed at 100 s and parsed at 101.5 s is parsed
      // again, and the new entry takes the later parse time; one parsed at 103 s is served from
      // the entry.
      const int64_t parsed = int64_t(e.parsedAt.tv_sec) * 1000000000 + e.parsedAt.tv_nsec;
      if (e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
          SameTime(e.mtime, st.st_mtim) && SameTime(e.ctime, st.st_ctim) &&
          parsed - changed >= settle_.count())
        return e.conf;
    }
  }

  // Taken before the first read: a time taken afterwards could make a write that happened during
  // the read look older than it was.
  struct timespec parsedAt;
  ::clock_gettime(CLOCK_REALTIME, &parsedAt);
  std::string text;
  // The text can pass the limit by at most one buffer before the loop stops.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "read", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxConfSize) return tooLarge(text.size());  // it grew meanwhile
  }
  auto entry = std::make_unique<Entry>();
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  entry->size = st.st_size;
  entry->mtime = st.st_mtim;
  entry->ctime = st.st_ctim;
  entry->parsedAt = parsedAt;
  entry->conf = ParseConf(text);
  // Two threads may parse the same file at once, as the lock is taken only now; the later one
  // replaces the entry.
  std::lock_guard lk(mu_);
  ++parses_;
  // With 120 bytes in the stat data and 130 read, the entry would describe another state of the
  // file, so the result is returned but not kept.
  if (text.size() != static_cast<size_t>(st.st_size)) return entry->conf;  // changed while read
  // Keeps the map at 64 paths at most: a new path on a full map drops all entries, which costs
  // only new parses, while a known path just replaces its own.
  if (entries_.size() >= 64 && !entries_.contains(path)) entries_.clear();
  // Copied before the move below, which leaves entry null.
  base::Result<Conf> out = entry->conf;
  entries_[path] = std::move(entry);
  return out;
}

ConfCache& DefaultConfCache() {
  // Never destroyed, so a thread still reading while the process exits finds it intact.
  static ConfCache* c = new ConfCache();
  return *c;
}

base::Result<Conf> ReadConf(const std::string& path) { return DefaultConfCache().Read(path); }

base::Result<bool> LocalConfHasCredentials(const std::string& path) {
  // A missing file is no error here; the question is then asked of a default Conf.
  auto c = ReadConf(path);
  if (!c.ok()) return c.error();
  return c->HasCredentials();
}

OrderedJson GroupToJson(const Group& g) {
  OrderedJson j = OrderedJson::object();
  j["GroupID"] = g.GroupID;
  j["Name"] = g.Name;
  if (g.WalkPaths) {
    j["WalkPaths"] = *g.WalkPaths;
  } else {
    j["WalkPaths"] = nullptr;
  }
  return j;
}

OrderedJson GroupsToJson(const std::vector<Group>& groups) {
  // Starts as an array, so that no groups gives [] and not null.
  OrderedJson j = OrderedJson::array();
  for (const auto& g : groups) j.push_back(GroupToJson(g));
  return j;
}

}  // namespace mervox::cmd
