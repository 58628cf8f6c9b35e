#include "mervox/files/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mervox::files {

namespace {

struct Looked {
  bool ok = false;
  bool isDir = false;
  bool mountRoot = false;
  uint64_t dev = 0;
};

Looked Look(const std::string& path) {
  Looked l;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0)
    return l;
  l.ok = true;
  l.isDir = S_ISDIR(sx.stx_mode);
  l.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  l.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return l;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(std::stoi(std::string(oct), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string> MountPointsBelow(std::string_view mountinfo, const std::string& root) {
  std::vector<std::string> out;
  const std::string prefix = root == "/" ? "/" : root + "/";
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    size_t pos = 0;
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
      const size_t b = line.find_first_not_of(' ', pos);
      if (b == std::string_view::npos) {
        field = {};
        break;
      }
      const size_t e = std::min(line.find(' ', b), line.size());
      field = line.substr(b, e - b);
      pos = e;
    }
    if (field.empty()) continue;
    std::string point = Unescape(field);
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0)
      out.push_back(std::move(point));
  }
  return out;
}

std::string MountWatch::Unavailable(const std::string& absRoot) {
  char buf[PATH_MAX];
  if (::realpath(absRoot.c_str(), buf) == nullptr) return "";  // the root guard's business
  const std::string root = buf;
  std::lock_guard lk(mu_);
  const Looked r = Look(root);
  if (!r.ok) return "";
  if (!root_) {
    root_ = Seen{r.dev, r.mountRoot};
  } else if (r.dev != root_->dev || (root_->mountRoot && !r.mountRoot)) {
    return absRoot;
  }
  for (const std::string& point : MountPointsBelow(ReadMountInfo(), root)) {
    if (below_.count(point)) continue;
    const Looked l = Look(point);
    if (l.ok && l.isDir && l.mountRoot) below_[point] = l.dev;
  }
  for (const auto& [point, dev] : below_) {
    const Looked l = Look(point);
    if (!l.ok || !l.isDir || !l.mountRoot || l.dev != dev) return point;
  }
  return "";
}

}  // namespace mervox::files
