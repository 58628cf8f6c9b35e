/*
 * Fills buffers through getrandom and offers a one-byte probe whose reader the caller can replace,
 * so the abort path can be run on a healthy kernel.
 */
#include "rowsmith/cryptotools/cryptotools.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rowsmith::cryptotools {

base::Error ReadRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "getrandom");
    }
    // A short read moves the offset: if 40 of 64 bytes arrive, the next call asks for 24.
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Error CheckRandomSource(const std::function<base::Error(std::span<std::byte>)>& read) {
  std::byte b[1];
  return read ? read(b) : ReadRandom(b);
}

void MustCheckRandomSource(const std::function<base::Error(std::span<std::byte>)>& read) {
  if (auto e = CheckRandomSource(read)) {
    std::fprintf(stderr, "secure random source unavailable: %s\n", e.Text().c_str());
    std::abort();
  }
}

}  // namespace rowsmith::cryptotools
