// Requested paths: absolute, clean and free of symbolic links.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.hpp"
#include "notify/tree.hpp"

namespace notify {

std::string cleanPath(std::string_view path) { return base::CleanPath(path); }

base::Result<std::string> absPath(std::string_view path) { return base::AbsPath(path); }

base::Result<cleanResult> cleanpath(std::string_view path) {
  cleanResult r;
  if (path.size() > 2 && path.substr(path.size() - 3) == "...") {
    path.remove_suffix(3);
    r.isrec = true;
  }
  auto abs = absPath(path);
  if (!abs.ok()) return abs.error();
  auto c = canonical(*abs);
  if (!c.ok()) return c.error();
  r.path = std::move(*c);
  return r;
}

// Resolves symbolic links component by component from the start of the path;
// a link's target replaces the walk's path and the walk starts over, so
// chains and links inside targets resolve too. More than 128 steps means a
// cycle.
base::Result<std::string> canonical(std::string_view path) {
  auto abs = absPath(path);
  if (!abs.ok()) return abs.error();
  std::string p = *abs;
  constexpr int kMaxSteps = 128;
  int steps = 1;
  size_t i = 1;  // start of the current component
  while (i < p.size()) {
    if (steps > kMaxSteps) return pathError("canonical", p, errDepth());
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j == i) {  // an empty component of a doubled separator
      i = j + 1;
      continue;
    }
    std::string cur = p.substr(0, j);
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) return base::Error::Errno(errno, "lstat", cur);
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = readlink(cur.c_str(), buf, sizeof buf);
      if (n < 0) return base::Error::Errno(errno, "readlink", cur);
      std::string target(buf, static_cast<size_t>(n));
      std::string rest = p.substr(j);
      if (!target.empty() && target.front() == '/') {
        p = "/" + target + rest;
      } else {
        p = p.substr(0, i) + target + rest;
      }
      i = 1;
    } else {
      i = j + 1;
    }
    steps++;
  }
  return cleanPath(p);
}

Event joinevents(const std::vector<Event>& events) {
  Event e = 0;
  for (Event x : events) e |= x;
  return e;
}

}  // namespace notify
