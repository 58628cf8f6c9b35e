// bench/bench_util: what the benchmarks share: a temporary folder, a file of
// a given size in the page cache, timing a child process, and a reporter
// that keeps every run's time so that the program can print ratios against
// the baselines it ran itself.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace tidewell::bench {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "twbench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes size bytes of pseudo-random data and reads them back once, so that
// the file sits in the page cache.
inline void MakeCachedFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 rng(1);
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// Runs a command (argument vector, no shell) with its output discarded;
// returns the wall time in seconds, or a negative number when it failed.
inline double TimeCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? secs : -1;
}

// Keeps the mean real time of every benchmark by its name (without the
// "/iterations:..." and similar suffixes).
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      seconds_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      counters_[name] = r.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }
  const benchmark::UserCounters* Counters(const std::string& name) const {
    auto it = counters_.find(name);
    return it == counters_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, benchmark::UserCounters> counters_;
};

inline int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = ::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

}  // namespace tidewell::bench
