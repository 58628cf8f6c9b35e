/*
 * Finds the folder of helper programs, from the environment or from where the running executable
 * lies, and looks up single files in it by plain name.
 */
#include "korvel/resources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace korvel {

std::string ResourcesDir() {
  if (const char* env = std::getenv("TIDEWELL_RESOURCES"); env && *env) return env;
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length;
  // /opt/a/bin/app gives /opt/a/bin/../lib/tidewell.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "../lib/tidewell";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../lib/tidewell";
}

std::optional<std::string> ResourcePath(std::string_view dir, std::string_view name) {
  // A name is one path element: no folder of its own, nothing above.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = std::string(dir) + "/" + std::string(name);
  struct stat st;
  // stat follows symbolic links: a link to a regular file is accepted, a folder is not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace korvel
