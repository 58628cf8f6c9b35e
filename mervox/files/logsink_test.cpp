// The log sink gives "tidewell.log" back without a line landing elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/output.hpp"
#include "mervox/files/logsink.hpp"
#include "mervox/files/testutil.hpp"

namespace mervox::files {
namespace {

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Standard error points at /dev/null for the life of the object: the loggers
// below write there whenever no cycle holds the file.
struct QuietStderr {
  int saved = ::dup(STDERR_FILENO);
  QuietStderr() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

// Loggers write all the time while the last holder lets the file go; the file
// opened right after gets the descriptor number just given up. A line whose
// writer was taken while the file was held must never reach that file.
TEST(LogFileHold, ALineNeverLandsInTheFileThatGetsTheClosedDescriptor) {
  testutil::TempDir d;
  QuietStderr quiet;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lines{0};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i)
    loggers.emplace_back([&] {
      while (!stop) {
        TW_LOG("a logger line {}", lines.load());
        ++lines;
      }
    });
  const std::string victim = d.Join("victim");
  int reused = 0;
  const int rounds = 400;
  for (int round = 0; round < rounds; ++round) {
    // The lowest free descriptor number: the one the sink's open gets.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    {
      auto hold = LogFileHold::Acquire(d.Join("tidewell.log"));
      ASSERT_TRUE(hold.ok()) << hold.error().Text();
      const int64_t seen = lines.load();
      while (lines.load() < seen + 8) std::this_thread::yield();
    }
    const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (fd == lowest) ++reused;
    // Every logger finishes the line it may have begun before the switch.
    const int64_t seen = lines.load();
    while (lines.load() < seen + 16) std::this_thread::yield();
    ::close(fd);
    const std::string got = ReadAll(victim);
    if (!got.empty()) {
      stop = true;
      for (auto& t : loggers) t.join();
      FAIL() << "round " << round << ": a log line reached another file: " << got.substr(0, 200);
    }
  }
  stop = true;
  for (auto& t : loggers) t.join();
  // The file opened after the release did get the number given up.
  EXPECT_GT(reused, rounds / 2);
  EXPECT_NE(ReadAll(d.Join("tidewell.log")).find("a logger line"), std::string::npos);
}

}  // namespace
}  // namespace mervox::files
