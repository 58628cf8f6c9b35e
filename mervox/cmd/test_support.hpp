// Helpers shared by the tests of this folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/output.hpp"

namespace mervox::cmd::testing {

// Collects what base::Stdout() writes while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    old_ = base::Stdout().Fd();
    base::Stdout().SetFd(fds_[1]);
  }
  ~CapturedStdout() {
    base::Stdout().SetFd(old_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything written so far.
  std::string Text() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }
  // Waits (real time, at most `limit`) until the output holds `part`.
  bool WaitFor(const std::string& part,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Text().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  int fds_[2];
  int old_;
  std::string text_;
};

inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// A fake "xdg-open" first in PATH that appends each argument vector, one
// line per run, to <dir>/opened.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& dir)
      : dir_(dir), old_(getenv("PATH") ? getenv("PATH") : "") {
    WriteFile(
        dir + "/xdg-open",
        "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + dir + "/opened'\necho >> '" + dir + "/opened'\n",
        0755);
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_.c_str(), 1); }
  // Waits until n runs were recorded; gives the record.
  std::string WaitRuns(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::string s = ReadFile(dir_ + "/opened");
      size_t lines = 0;
      for (char c : s) lines += c == '\n';
      if (lines >= n || std::chrono::steady_clock::now() > end) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string dir_;
  std::string old_;
};

}  // namespace mervox::cmd::testing
