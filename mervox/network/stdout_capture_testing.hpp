// mervox/network/stdout_capture_testing: what the process prints, for tests
// of the lines the network code writes.
//
// While a CapturedStdout lives, the process-wide standard output of
// base/output.hpp goes to an owner-only temporary file; Text() gives what was
// written so far. One at a time per process; test-only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/output.hpp"

namespace mervox::network::testing {

class CapturedStdout {
 public:
  CapturedStdout() {
    char t[] = "/tmp/tw-out-XXXXXX";
    fd_ = ::mkstemp(t);
    path_ = t;
    old_ = base::Stdout().Fd();
    base::Stdout().SetFd(fd_);
  }
  ~CapturedStdout() {
    base::Stdout().SetFd(old_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_, old_;
  std::string path_;
};

}  // namespace mervox::network::testing
