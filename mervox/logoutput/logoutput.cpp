#include "mervox/logoutput/logoutput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/output.hpp"

namespace mervox::logoutput {

base::Error Log(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  // An existing file keeps its mode on open: the copy holds everything the
  // agent prints, so it is the owner's alone.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::Errno(err, "chmod", path);
  }
  // The two-way writer: the real standard output first, then the file. Both
  // writers then share that destination, each line in one write.
  const int out = base::Stdout().Fd();
  base::Stdout().SetCopy(fd);
  base::Stderr().SetFd(out);
  base::Stderr().SetCopy(fd);
  base::Log().SetOutput(&base::Stdout());
  return {};
}

}  // namespace mervox::logoutput
