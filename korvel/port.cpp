/*
 * Finds a port by trial: the search shuffles its candidates and gives each to the bind-and-listen
 * probe until one passes.
 */
#include "korvel/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace korvel {

bool IsOpenPort(int port) {
  // Checked before the cast to 16 bits, where 65536 would wrap to 0.
  if (port < 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

base::Result<int> RandomOpenPort(int lower, int upper) {
  if (lower >= upper || lower < 0 || upper > 65536) {
    return base::Error(base::ErrorKind::Invalid,
                       "empty port range " + std::to_string(lower) + "-" + std::to_string(upper));
  }
  // The check above keeps this difference positive; 8001 and 9000 give 999 entries, 8001 to 8999.
  std::vector<int> ports(static_cast<size_t>(upper - lower));
  std::iota(ports.begin(), ports.end(), lower);
  std::random_device seed;
  std::mt19937 gen(seed());
  std::shuffle(ports.begin(), ports.end(), gen);
  for (int p : ports) {
    if (IsOpenPort(p)) return p;
  }
  return base::Error(base::ErrorKind::NotFound,
                     "no free port in " + std::to_string(lower) + "-" + std::to_string(upper - 1));
}

}  // namespace korvel
