// fuzz/fuzz_support: what the fuzz targets share.
//
// FUZZ_CHECK aborts with a message when an invariant of the code under test
// does not hold, so libFuzzer keeps the input as a crash. TempDir gives a
// private folder that lives as long as the process. Input splits the data into
// pieces a target needs (a line, a byte of options, the rest).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, what)                                                          \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace fuzz {

inline std::string_view View(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of our own under $TMPDIR (or /tmp), removed when the process
// exits (libFuzzer ends with exit(), which runs no destructor of the
// targets' long-lived objects, so removal is registered with atexit).
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(t.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = t;
    static const bool registered = [] { return std::atexit(RemoveAll) == 0; }();
    (void)registered;
    Paths().push_back(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  static std::vector<std::string>& Paths() {
    static auto* paths = new std::vector<std::string>();
    return *paths;
  }
  static void RemoveAll() {
    for (const std::string& p : Paths()) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
  std::string path_;
};

// Takes pieces off the front of the input.
class Input {
 public:
  explicit Input(std::string_view rest) : rest_(rest) {}
  // The next byte, 0 at the end.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next line feed (which is taken but not given), or the rest.
  std::string_view Line() {
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return line;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
