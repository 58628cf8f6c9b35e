// rowsmith/cryptotools: the secure random source.
//
// ReadRandom fills a buffer from the kernel's secure random source
// (getrandom(2), retried on EINTR and short reads). MustCheckRandomSource reads
// one byte and ends the process when that fails: the statement library runs it
// once when the process starts, so nothing later relies on a broken source.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace rowsmith::cryptotools {

base::Error ReadRandom(std::span<std::byte> out);

// One byte through `read` (ReadRandom when empty).
base::Error CheckRandomSource(const std::function<base::Error(std::span<std::byte>)>& read = {});
// CheckRandomSource, ending the process with "secure random source unavailable:
// <error>" on failure.
void MustCheckRandomSource(const std::function<base::Error(std::span<std::byte>)>& read = {});

}  // namespace rowsmith::cryptotools
