// mervox/network/connection_error: is a failure transient network trouble?
//
// IsConnectionError tells the engine whether to retry or wait out a failure
// rather than treat it as a failure of the data. It looks at the error's kind
// first: only the part of an error that came from the network (a transport
// failure, a stall, an unexpected status) is searched for the known texts, so
// a file called "x: EOF.txt" in a wrapped data error never reads as a network
// error. An error that carries the errno it came from is also matched by the
// number (ConnectionErrnos), since the words of an errno differ between
// systems. Thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace mervox::network {

bool IsConnectionError(const base::Error& err);

// The texts that mark a network failure, in the order they are tried.
std::span<const std::string_view> ConnectionErrorTexts();
// The socket errnos that mark a network failure.
std::span<const int> ConnectionErrnos();

}  // namespace mervox::network
