#include "mervox/cmd/conf_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <vector>

#include "base/output.hpp"
#include "base/strings.hpp"
#include "mervox/cmd/store.hpp"

namespace mervox::cmd {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// YAML has no way to carry bytes that are not UTF-8 (its emitter would write
// U+FFFD in their place), so such a text is refused rather than changed: a
// changed path would drop the user's folder from the file. The text names
// the field, never its value (the token).
base::Error CheckUTF8(const Conf& c) {
  auto bad = [](const std::string& what) {
    return base::Error(base::ErrorKind::Data, "yaml: cannot write " + what + ": not valid UTF-8");
  };
  if (!base::ValidUTF8(c.Email)) return bad("the e-mail address");
  if (!base::ValidUTF8(c.Token)) return bad("the token");
  for (const Group& g : c.Groups) {
    if (!base::ValidUTF8(g.Name)) return bad("the name of group " + std::to_string(g.GroupID));
    if (g.WalkPaths)
      for (const std::string& p : *g.WalkPaths)
        if (!base::ValidUTF8(p)) return bad("a folder path of group " + std::to_string(g.GroupID));
  }
  return {};
}

}  // namespace

namespace {

// The YAML text; with groupEnds, also the text's size before the first group
// and after each one (each group's entry is text of its own, so a subset of
// the groups takes the sum of their sizes).
base::Result<std::string> EmitConf(const Conf& c, std::vector<size_t>* groupEnds) {
  if (base::Error e = CheckUTF8(c)) return e;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "email" << YAML::Value << YAML::DoubleQuoted << c.Email;
    out << YAML::Key << "token" << YAML::Value << YAML::DoubleQuoted << c.Token;
    out << YAML::Key << "groups" << YAML::Value;
    if (c.Groups.empty()) {
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      out << YAML::BeginSeq;
      if (groupEnds) groupEnds->push_back(out.size());
      for (const Group& g : c.Groups) {
        out << YAML::BeginMap;
        out << YAML::Key << "groupid" << YAML::Value << g.GroupID;
        out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << g.Name;
        out << YAML::Key << "walkpaths" << YAML::Value;
        if (!g.WalkPaths || g.WalkPaths->empty()) {
          out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        } else {
          out << YAML::BeginSeq;
          for (const std::string& p : *g.WalkPaths) out << YAML::DoubleQuoted << p;
          out << YAML::EndSeq;
        }
        out << YAML::EndMap;
        if (groupEnds) groupEnds->push_back(out.size());
      }
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
    if (!out.good()) return base::Error(base::ErrorKind::Data, "yaml: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return base::Error(base::ErrorKind::Data, std::string("yaml: ") + e.what());
  }
}

}  // namespace

base::Result<std::string> ConfToYAML(const Conf& c) { return EmitConf(c, nullptr); }

base::Error WriteConf(const std::string& path, const Conf& c) {
  auto text = ConfToYAML(c);
  if (!text) return text.error();
  // A file the reader would refuse would lock every later request out.
  if (text->size() > kMaxConfSize)
    return base::Error(base::ErrorKind::Data,
                       fmt::format("write {}: configuration too large ({} bytes, at most {})", path,
                                   text->size(), kMaxConfSize));
  const std::string dir = DirOf(path);
  std::string tmp = dir + "/.conf.yaml.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // owner-only from the start
  if (fd < 0) return base::Error::Errno(errno, "open", tmp);
  auto fail = [&](base::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail(base::Error::Errno(errno, "chmod", tmp));
  if (base::Error e = WriteAll(fd, *text, tmp); !e.ok()) return fail(e);
  if (::fsync(fd) != 0) return fail(base::Error::Errno(errno, "sync", tmp));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::Errno(err, "close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::Errno(err, "rename", path);
  }
  // The rename itself survives a crash only once the folder is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<size_t> FitConf(Conf& c, uint64_t limit) {
  std::vector<size_t> ends;
  auto whole = EmitConf(c, &ends);
  if (!whole) return whole.error();
  if (whole->size() <= limit) return size_t{0};
  auto spare = [](const Group& g) { return !g.WalkPaths || g.WalkPaths->empty(); };
  // What the file takes besides the groups, and what the groups with
  // folders take: those always stay.
  const size_t fixed = whole->size() - (ends.back() - ends.front());
  uint64_t used = fixed;
  for (size_t i = 0; i < c.Groups.size(); ++i)
    if (!spare(c.Groups[i])) used += ends[i + 1] - ends[i];
  if (used > limit)
    return base::Error(base::ErrorKind::Data,
                       fmt::format("configuration too large: its watched folders alone take more "
                                   "than {} bytes",
                                   limit));
  // The groups without folders, in their order, as long as they fit.
  size_t keepSpare = 0;
  for (size_t i = 0; i < c.Groups.size(); ++i) {
    if (!spare(c.Groups[i])) continue;
    const size_t size = ends[i + 1] - ends[i];
    if (used + size > limit) break;
    used += size;
    ++keepSpare;
  }
  size_t total = 0;
  for (const Group& g : c.Groups) total += spare(g);
  for (;;) {
    Conf out = c;
    out.Groups.clear();
    size_t seen = 0;
    for (const Group& g : c.Groups)
      if (!spare(g) || seen++ < keepSpare) out.Groups.push_back(g);
    auto text = ConfToYAML(out);
    if (!text) return text.error();
    // The sizes add up; should the emitter ever differ, one group fewer.
    if (text->size() <= limit || keepSpare == 0) {
      if (text->size() > limit)
        return base::Error(base::ErrorKind::Data, "configuration too large");
      c = std::move(out);
      return total - keepSpare;
    }
    --keepSpare;
  }
}

base::Result<Conf> ReadOrCreateConf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Error::Errno(errno, "stat", path);
    // Only a missing file is created: an unreadable one (a link, a named pipe,
    // one too large) is never replaced.
    if (base::Error e = WriteConf(path, Conf{}); !e.ok()) return e;
  }
  return ReadConf(path);
}

std::string DescribeConf(const Conf& c) {
  std::string s = "{Email:" + c.Email + " Groups:[";
  for (size_t i = 0; i < c.Groups.size(); ++i) {
    const Group& g = c.Groups[i];
    if (i) s += ' ';
    s += fmt::format("{{GroupID:{} Name:{} WalkPaths:[", g.GroupID, g.Name);
    if (g.WalkPaths) s += base::Join(*g.WalkPaths, " ");
    s += "]}";
  }
  s += "]}";
  return s;
}

void NormaliseWalkPaths(Conf& c) {
  for (Group& g : c.Groups)
    if (!g.WalkPaths) g.WalkPaths.emplace();
}

base::Result<Conf> UpdateConf(Store& s, const std::function<base::Result<bool>(Conf&)>& change) {
  std::lock_guard lk(s.confMu);
  auto c = ReadOrCreateConf(s.confFile);
  if (!c) return c.error();
  auto changed = change(*c);
  if (!changed) return changed.error();
  if (*changed)
    if (base::Error e = WriteConf(s.confFile, *c); !e.ok()) return e;
  return *c;
}

base::Result<Group> AddConfDir(Store& s, const std::string& groupName, const std::string& dirPath) {
  base::Println("add folder:", groupName, dirPath);
  if (groupName.empty() || dirPath.empty())
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("empty groupName ({}) or dirPath ({})", groupName, dirPath));
  std::optional<Group> last;
  auto c = UpdateConf(s, [&](Conf& c) -> base::Result<bool> {
    for (Group& g : c.Groups) {
      if (g.Name != groupName) continue;
      if (!g.WalkPaths) g.WalkPaths.emplace();
      g.WalkPaths->push_back(dirPath);
      last = g;
    }
    if (!last)
      return base::Error(base::ErrorKind::NotFound,
                         fmt::format("no group with name: {}", groupName));
    return true;
  });
  if (!c) return c.error();
  return *last;
}

base::Result<bool> RemoveConfDir(Store& s, const std::string& groupName,
                                 const std::string& dirPath) {
  base::Println("remove folder:", groupName, dirPath);
  if (groupName.empty() || dirPath.empty())
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("empty groupName ({}) or dirPath ({})", groupName, dirPath));
  auto c = UpdateConf(s, [&](Conf& c) -> base::Result<bool> {
    for (Group& g : c.Groups) {
      if (g.Name != groupName || !g.WalkPaths) continue;
      std::erase(*g.WalkPaths, dirPath);
    }
    return true;
  });
  if (!c) return c.error();
  return true;
}

}  // namespace mervox::cmd
