#include "mervox/network/connection_error.hpp"

#include <array>
#include <cerrno>

namespace mervox::network {

namespace {

constexpr std::array<std::string_view, 14> kTexts = {
    "429 Too Many Requests",
    "no such host",
    "502 Bad Gateway",
    "400 Bad Request",
    "operation timed out",
    "broken pipe",
    "can't assign requested address",
    ": EOF",
    "unexpected EOF",
    "io: read/write on closed pipe",
    "stalled for",
    "read: connection reset by peer",
    "read tcp",
    "i/o timeout",
};

// The socket errors behind the table's errno texts. Their words differ between
// systems ("operation timed out" elsewhere is "connection timed out" here), so
// an error that carries its errno is classified by the number.
constexpr std::array<int, 3> kErrnos = {
    ETIMEDOUT,      // "operation timed out": a black-holed peer or network
    EPIPE,          // "broken pipe"
    EADDRNOTAVAIL,  // "can't assign requested address": local ports used up
};

bool IsNetworkKind(base::ErrorKind k) {
  return k == base::ErrorKind::Transport || k == base::ErrorKind::Stall ||
         k == base::ErrorKind::Status;
}

}  // namespace

std::span<const std::string_view> ConnectionErrorTexts() { return kTexts; }

std::span<const int> ConnectionErrnos() { return kErrnos; }

bool IsConnectionError(const base::Error& err) {
  if (err.ok()) return false;
  // The innermost error of a network kind is the one the network made; the
  // errors wrapped around it carry the caller's words (paths, file names) and
  // inherit its kind, so they are not searched.
  base::Error origin;
  for (base::Error e = err; !e.ok(); e = e.Cause())
    if (IsNetworkKind(e.Kind())) origin = e;
  if (origin.ok()) return false;
  if (origin.Kind() == base::ErrorKind::Stall) return true;
  if (const int errnum = origin.Errnum(); errnum != 0)
    for (int e : kErrnos)
      if (e == errnum) return true;
  const std::string& text = origin.Text();
  for (std::string_view t : kTexts)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace mervox::network
