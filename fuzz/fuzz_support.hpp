// fuzz/fuzz_support: what the fuzz targets share.
//
// FUZZ_CHECK aborts with a message when an invariant of the code under test
// does not hold, so libFuzzer keeps the input as a crash. TempDir gives a
// private folder that lives as long as the process. Input splits the data into
// pieces a target needs (a line, a byte of options, the rest). Threads and
// SettleThreads let a target wait until the threads an input started have
// ended.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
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

// The number of threads of this process now.
inline int Threads() {
  DIR* d = ::opendir("/proc/self/task");
  FUZZ_CHECK(d != nullptr, "/proc/self/task");
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Waits until the process has no more threads than `before` (counted when
// the input began), for at most `limit`. The code under test hands work to
// threads of its own (a connection's request, a reader task) that may still
// be ending when the input returns; the leak check that follows an input
// must not see their objects in transit, and a thread that has not begun
// yet holds its work only in memory the leak check does not search. Gives
// whether they ended in time (a thread the code keeps for good, started by
// this input, never ends: the caller then goes on).
inline bool SettleThreads(int before, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Threads() > before) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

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
