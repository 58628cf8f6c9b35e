#include "tarnwick/update_install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "tarnwick/unpack.hpp"

namespace tarnwick {

namespace {

base::Error Bad(std::string why) {
  return base::Error(base::ErrorKind::Data, "update: " + std::move(why));
}

// The parent folders of path beneath root, made when missing.
base::Error MakeParents(const std::string& root, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = root + "/" + path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Error::Errno(errno, "mkdir", dir);
  }
  return {};
}

class Staging {
 public:
  ~Staging() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // links are removed, never followed
  }
  std::string path;
};

}  // namespace

std::string InstallRootOf(const std::string& exePath) {
  std::filesystem::path p(exePath);
  return p.parent_path().parent_path().string();
}

bool InstallWritable(const std::string& root) {
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  for (const char* sub : {"/bin", "/lib/tidewell"}) {
    std::string dir = root + sub;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> InstallArchive(std::string_view archive,
                                                      const std::string& root) {
  Staging staging;
  std::string tmpl = root + "/.tarnwick-update-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::Error::Errno(errno, "mkdtemp", root);
  staging.path = tmpl;
  auto entries = UnpackTarGz(archive, staging.path);
  if (!entries.ok()) return entries.error();

  // Only the app's own files: in a shared folder such as /usr/local, a
  // build must never replace a file of another program or of the user.
  for (const UnpackedEntry& e : *entries) {
    const std::string& p = e.path;
    bool own = p == "bin" || p == "lib" || p == "lib/tidewell" || p == "bin/tarnwick" ||
               p.rfind("lib/tidewell/", 0) == 0;
    if (!own)
      return Bad("the archive holds " + base::Quote(p) + ", which is none of the app's files");
  }
  bool haveApp = false;
  for (const UnpackedEntry& e : *entries)
    if (e.path == "bin/tarnwick" && e.kind == UnpackedEntry::kFile && (e.mode & 0100))
      haveApp = true;
  if (!haveApp) return Bad("the archive holds no executable bin/tarnwick");

  // Nothing moves until every destination can take its entry.
  for (const UnpackedEntry& e : *entries) {
    std::string dest = root + "/" + e.path;
    struct stat st;
    if (e.kind == UnpackedEntry::kDir) {
      if (::stat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Bad("the installed " + base::Quote(e.path) + " is no folder");
    } else if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Bad("the installed " + base::Quote(e.path) + " is a folder");
    }
  }
  std::vector<std::string> placed;
  for (const UnpackedEntry& e : *entries) {
    if (auto err = MakeParents(root, e.path)) return err;
    std::string dest = root + "/" + e.path;
    if (e.kind == UnpackedEntry::kDir) {
      if (::mkdir(dest.c_str(), e.mode) != 0 && errno != EEXIST)
        return base::Error::Errno(errno, "mkdir", dest);
      continue;
    }
    std::string src = staging.path + "/" + e.path;
    if (::rename(src.c_str(), dest.c_str()) != 0) {
      base::Error err = base::Error::Errno(errno, "rename", dest);
      if (placed.empty()) return err;
      return Bad("stopped after " + std::to_string(placed.size()) +
                 " of the build's files: " + err.Text());
    }
    placed.push_back(e.path);
  }
  // The new names reach the disk before the build counts as installed.
  for (const char* sub : {"", "/bin", "/lib/tidewell"}) {
    int fd = ::open((root + sub).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
  return placed;
}

}  // namespace tarnwick
