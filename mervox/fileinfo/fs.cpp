#include "mervox/fileinfo/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace mervox::fileinfo {

uint32_t ModeWord(mode_t m) {
  uint32_t w = static_cast<uint32_t>(m) & kModePerm;
  switch (m & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      w |= kModeDir;
      break;
    case S_IFLNK:
      w |= kModeSymlink;
      break;
    case S_IFBLK:
      w |= kModeDevice;
      break;
    case S_IFCHR:
      w |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      w |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      w |= kModeSocket;
      break;
    default:
      w |= kModeIrregular;
      break;
  }
  if (m & S_ISUID) w |= kModeSetuid;
  if (m & S_ISGID) w |= kModeSetgid;
  if (m & S_ISVTX) w |= kModeSticky;
  return w;
}

mode_t PermBits(uint32_t word) {
  mode_t m = static_cast<mode_t>(word & kModePerm);
  if (word & kModeSetuid) m |= S_ISUID;
  if (word & kModeSetgid) m |= S_ISGID;
  if (word & kModeSticky) m |= S_ISVTX;
  return m;
}

FileInformation FromStat(const struct stat& st, std::string name) {
  FileInformation fi;
  fi.name = std::move(name);
  fi.mode = ModeWord(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modTime = base::Time::FromTimespec(st.st_mtim);
  fi.changeTime = base::Time::FromTimespec(st.st_ctim);
  fi.hasChangeTime = true;
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  return fi;
}

namespace {

class RealFS final : public FileSystem {
 public:
  base::Result<FileInformation> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "lstat", path);
    return FromStat(st, BaseName(path));
  }
  base::Result<FileInformation> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "stat", path);
    return FromStat(st, BaseName(path));
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static RealFS* fs = new RealFS();
  return *fs;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  if (out.empty()) return rooted ? std::string("/") : std::string(".");
  std::string r;
  for (size_t k = 0; k < out.size(); ++k) {
    if (rooted || k) r.push_back('/');
    r.append(out[k]);
  }
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, k + 1));
}

base::Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Error::Errno(errno, "getwd");
  return JoinPath(buf.data(), p);
}

}  // namespace mervox::fileinfo
