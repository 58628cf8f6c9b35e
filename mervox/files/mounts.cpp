#include "mervox/files/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/output.hpp"

namespace mervox::files {

namespace {

Place LookAt(const std::string& path) {
  Place p;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0)
    return p;
  p.exists = true;
  p.isDir = S_ISDIR(sx.stx_mode);
  p.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  p.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return p;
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

bool Mounted(const Place& p) { return p.exists && p.isDir && p.mountRoot; }

std::string Join(const std::string& root, const std::string& rel) {
  return root == "/" ? "/" + rel : root + "/" + rel;
}

}  // namespace

MountSource MountSource::System() { return MountSource{ReadMountInfo, LookAt}; }

MountWatch::MountWatch(MountSource source) : source_(std::move(source)) {}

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

std::vector<MountMark> MountWatch::Marks() const {
  std::vector<MountMark> out;
  if (holder_) out.push_back(MountMark{0, *holder_, true});
  for (const auto& [rel, dev] : below_) out.push_back(MountMark{0, rel, false});
  return out;
}

base::Result<std::string> MountWatch::Unavailable(const std::string& absRoot, MountMemory& memory) {
  char buf[PATH_MAX];
  if (::realpath(absRoot.c_str(), buf) == nullptr) return std::string();  // the root guard's
  const std::string root = buf;
  std::lock_guard lk(mu_);
  if (!loaded_) {
    auto marks = memory.Load();
    if (!marks) return marks.error();
    for (const MountMark& m : *marks) {
      if (m.Holder) {
        holder_ = m.Path;
      } else if (!m.Path.empty()) {
        below_.emplace(m.Path, std::nullopt);
      }
    }
    loaded_ = true;
  }
  auto gone = Look(absRoot, root, memory);
  if (!gone) return gone;
  if (changed_) {
    if (auto err = memory.Store(Marks())) return err;
    changed_ = false;
  }
  return gone;
}

base::Result<std::string> MountWatch::Look(const std::string& absRoot, const std::string& root,
                                           MountMemory& memory) {
  const Place r = source_.look(root);
  if (!r.exists) return std::string();

  // The mount that holds the folder. One that is no longer a mount means the
  // folder now lies on whatever was beneath it. One that still is, while the
  // folder's nearest mount is another, means a mount was added between them
  // (a new partition for a parent folder, say): that one holds it from now on.
  std::string holder = root;
  while (!Mounted(source_.look(holder)) && holder != "/") {
    const size_t slash = holder.rfind('/');
    holder = slash == 0 || slash == std::string::npos ? "/" : holder.substr(0, slash);
  }
  if (!holder_) {
    holder_ = holder;
    changed_ = true;
  } else if (*holder_ != holder) {
    const Place h = source_.look(*holder_);
    bool forget = Mounted(h);
    if (!forget && !h.exists) {
      auto live = memory.LiveBelow("");
      if (!live) return live.error();
      forget = !*live;
    }
    if (!forget) return absRoot;
    holder_ = holder;
    changed_ = true;
  }

  // Within this run: the folder was a mount itself and no longer is. One
  // that is a mount again, or lies on its holding mount again (checked
  // above), is taken with whatever device number it now has: a drive
  // mounted again gets a new one (every tmpfs, NFS and FUSE mount, many USB
  // disks), and the hold is there so that nothing is deleted, not to pin a
  // number.
  if (!root_) {
    root_ = Seen{r.dev, r.mountRoot};
  } else if (root_->mountRoot && !r.mountRoot) {
    return absRoot;
  } else if (r.dev != root_->dev) {
    base::Println("mounted again under another device number - accepted:", absRoot);
    root_ = Seen{r.dev, r.mountRoot};
  }

  const std::string prefix = root == "/" ? "/" : root + "/";
  for (const std::string& point : MountPointsBelow(source_.mountInfo(), root)) {
    const std::string rel = point.substr(prefix.size());
    auto it = below_.find(rel);
    if (it != below_.end() && it->second) continue;
    const Place l = source_.look(point);
    if (!Mounted(l)) continue;
    if (it == below_.end()) changed_ = true;
    below_[rel] = l.dev;
  }
  for (auto it = below_.begin(); it != below_.end();) {
    const std::string full = Join(root, it->first);
    const Place l = source_.look(full);
    if (Mounted(l)) {
      // Remembered, or seen before in this run: mounted again, under
      // whatever device number it has now.
      if (it->second && *it->second != l.dev)
        base::Println("mounted again under another device number - accepted:", full);
      it->second = l.dev;
      ++it;
      continue;
    }
    if (!l.exists) {
      auto live = memory.LiveBelow(it->first);
      if (!live) return live.error();
      if (!*live) {
        it = below_.erase(it);
        changed_ = true;
        continue;
      }
    }
    return full;
  }
  return std::string();
}

}  // namespace mervox::files
