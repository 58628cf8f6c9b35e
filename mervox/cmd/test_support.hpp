// Helpers shared by the tests of this folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/output.hpp"
#include "tests/support/captured_stdout.hpp"

namespace mervox::cmd::testing {

using testsupport::CapturedStdout;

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
    WriteFile(dir + "/xdg-open",
              // One append per run, so parallel runs never split each other's lines.
              "#!/bin/sh\nline=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$line\" >> '" + dir +
                  "/opened'\n",
              0755);
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_.c_str(), 1); }
  // Waits until n runs were recorded and gives them, one line each, sorted:
  // the children run in parallel, so they append in no fixed order.
  std::string WaitRuns(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::string s = ReadFile(dir_ + "/opened");
      size_t lines = 0;
      for (char c : s) lines += c == '\n';
      if (lines >= n || std::chrono::steady_clock::now() > end) return SortedLines(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static std::string SortedLines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(s.substr(start, nl + 1 - start));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l;
    return out + s.substr(start);
  }

  std::string dir_;
  std::string old_;
};

}  // namespace mervox::cmd::testing
