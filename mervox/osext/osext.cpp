/*
 * Reads the exe link of a process under /proc and derives the path and the file name from its
 * target, passing a readlink failure on unchanged.
 */
#include "mervox/osext/osext.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace mervox::osext {
namespace {

base::Result<std::string> ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Error::Errno(errno, "readlink", path);
    // readlink cuts a long target silently, so a result that fills the buffer may be incomplete
    // and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

base::Result<std::string> ProcessExecutable(long pid) {
  auto p = ReadLink(pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe");
  if (!p.ok()) return p;
  constexpr std::string_view kDeleted = " (deleted)";
  if (p->ends_with(kDeleted)) p->resize(p->size() - kDeleted.size());
  return p;
}

base::Result<std::string> Executable() { return ProcessExecutable(0); }

base::Result<std::string> ExecutableName() {
  auto p = Executable();
  if (!p.ok()) return p;
  return BaseName(*p);
}

}  // namespace mervox::osext
