#include "mervox/network/io.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace mervox::network {

base::Error FdWriter::Write(std::span<const char> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > limit)
      return base::Error(base::ErrorKind::Data, fmt::format("body longer than {} bytes", limit));
    out.append(buf, *n);
  }
}

}  // namespace mervox::network
