// tests/support/captured_stdout: what the process prints through
// base::Stdout(), collected for a test.
//
// While a CapturedStdout lives, base::Stdout() writes into a pipe of its own
// (1 MiB, never blocking the writer); Text() gives everything written so far.
// One per test at a time; Text() and WaitFor() belong to the test's thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/output.hpp"

namespace testsupport {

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
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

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

}  // namespace testsupport
