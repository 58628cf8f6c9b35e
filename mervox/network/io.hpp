// mervox/network/io: byte streams between the HTTP client and its users.
//
// Read fills up to n bytes and gives the count; 0 means the end of the data
// (for n > 0). A ReadCloser's Close may be called from another thread while a
// Read is blocked in it, and ends that Read; every other use is one thread at
// a time. Writers take the whole span or fail.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"

namespace mervox::network {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<char> p) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual base::Error Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::span<const char> p) = 0;
};

// Writes to a file descriptor it does not own (EINTR and short writes handled).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::span<const char> p) override;

 private:
  int fd_;
};

// Collects everything in memory (for small bodies and tests).
class StringWriter : public Writer {
 public:
  base::Error Write(std::span<const char> p) override {
    s_.append(p.data(), p.size());
    return {};
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Reads all of r into a text; fails when more than `limit` bytes come.
base::Result<std::string> ReadAll(Reader& r, size_t limit);

}  // namespace mervox::network
