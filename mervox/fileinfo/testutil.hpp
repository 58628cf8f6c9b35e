// fileinfo/testutil: fixtures shared by the package's tests (not linked into
// the library): a temporary folder, a driver that moves a ManualClock forward
// while the code under test waits on it, and a capture of standard output.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/output.hpp"

namespace mervox::fileinfo::testutil {

class TempDir {
 public:
  // In the system's temporary folder, or in base when it is given.
  explicit TempDir(const std::string& base = "") {
    std::string root = base.empty() ? std::filesystem::temp_directory_path().string() : base;
    std::string tmpl = (std::filesystem::path(root) / "fileinfo-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  std::string Write(const std::string& rel, const std::string& content) const {
    std::string p = Join(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::string path_;
};

// Sets a file's modification time (the change time cannot be set: it is now).
inline void SetModTime(const std::string& p, base::Time t) {
  struct timespec ts[2] = {{static_cast<time_t>(t.Unix()), t.Nanosecond()},
                           {static_cast<time_t>(t.Unix()), t.Nanosecond()}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Runs fn on its own thread and, whenever it waits on the clock, moves the
// clock forward by step, until fn returns. Returns fn's result.
template <typename Fn>
auto Drive(base::ManualClock& clock, Fn fn, base::Duration step = base::milliseconds(5)) {
  using R = decltype(fn());
  std::atomic<bool> done{false};
  std::optional<R> result;
  std::thread t([&] {
    result.emplace(fn());
    done = true;
  });
  while (!done) {
    if (clock.WaitForPending(1, base::milliseconds(20)) && !done) clock.Advance(step);
  }
  t.join();
  return std::move(*result);
}

// Captures what the code under test prints on standard output.
class Printed {
 public:
  Printed() : fd_(::memfd_create("printed", 0)) { base::Stdout().SetCopy(fd_); }
  ~Printed() {
    base::Stdout().SetCopy(-1);
    ::close(fd_);
  }
  Printed(const Printed&) = delete;
  Printed& operator=(const Printed&) = delete;
  std::string Text() {
    std::string out(1 << 16, '\0');
    ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  int fd_;
};

// A context whose waits run on clock.
inline base::Context ClockContext(base::ManualClock& clock) {
  return base::WithClock(base::Context::Background(), clock);
}

}  // namespace mervox::fileinfo::testutil
