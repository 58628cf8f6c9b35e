// filehash: the content hash text that identifies a file's content everywhere.
//
//   v1_sha256_<hex>_md5_<hex>_<size>_<escaped media type><lower-case extension>
//
// with a trailing numeric extension (".1", ".001") removed; the empty file has
// the empty text. The file is read once, feeding both digests (on two threads
// for larger files), and exactly as many bytes as its size said; a file that
// changed while it was read (size, change time or inode differ afterwards) is
// refused with "filehash size change error: <path>" rather than hashed from
// bytes that never existed together. The media type comes from our own
// deterministic sniffer (sniff.hpp). No state; every call opens and closes its
// own descriptor, so calls may run on any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mervox::filehash {

struct Hashed {
  std::string fileHash;
  int64_t size = 0;  // the size read before hashing
};

// Hashes the file at path; fileName gives the extension (callers pass the
// record's Name, which may differ from the last element of path).
base::Result<Hashed> FileHash(const std::string& path, std::string_view fileName);

// The same for a file already open for reading (read from its start; path
// only names it in errors), so that what is hashed is exactly what the caller
// holds open and goes on to use.
base::Result<Hashed> FileHashFd(int fd, const std::string& path, std::string_view fileName);

// The hash text of bytes held in memory under a file name; what FileHash
// gives for a file with that content.
std::string HashOfBytes(std::string_view content, std::string_view fileName);

// The pieces of the text, for callers and tests.
std::string EscapeMediaType(std::string_view mediaType);
// From the last "." of the last element to the end, in lower case; empty
// when the last element has no ".".
std::string Extension(std::string_view fileName);
// Removes a trailing "." followed by one or more decimal digits.
std::string deleteDotNumSuffix(std::string text);

// The error of a file that changed while it was hashed.
base::Error SizeChangeError(const std::string& path);

}  // namespace mervox::filehash
