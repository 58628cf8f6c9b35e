// The folder watcher against `inotifywait -m -r` (inotify-tools) on the same
// tree in the same run:
//   - set-up: the time until a tree of 10,000 folders is watched (our Watch
//     returns; inotifywait prints "Watches established.");
//   - burst: events per second delivered from 100,000 writes spread over
//     1,000 files (round robin, so the kernel merges none of them), counted
//     at the subscriber's queue and at inotifywait's output; the process's
//     thread count is sampled during the burst.
// Prints the ratios at the end. TIDEWELL_BENCH_WATCH_FOLDERS and
// TIDEWELL_BENCH_WATCH_WRITES change the sizes.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/bench_util.hpp"
#include "notify/notify.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string g_tree;   // the tree of folders
std::string g_burst;  // the folder of the burst's files
int64_t g_folders = 10000;
int64_t g_writes = 100000;
constexpr int kFiles = 1000;

size_t ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

void MakeTree(const std::string& root, int64_t folders) {
  const int64_t side = std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(double(folders))));
  int64_t made = 0;
  for (int64_t i = 0; made < folders; i++) {
    std::string top = root + "/d" + std::to_string(i);
    fs::create_directory(top);
    made++;
    for (int64_t j = 0; j + 1 < side && made < folders; j++, made++) {
      fs::create_directory(top + "/e" + std::to_string(j));
    }
  }
}

// inotifywait -m -r on a folder, its output read on a thread of our own.
class Inotifywait {
 public:
  explicit Inotifywait(const std::vector<std::string>& extra, const std::string& dir) {
    std::vector<std::string> argv = {"inotifywait", "-m", "-r"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    start_ = Clock::now();
    if (posix_spawnp(&pid_, "inotifywait", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (pid_ > 0) {
      reader_ = std::thread([this] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(outFd_, buf, sizeof buf)) > 0) {
          size_t lines = 0;
          for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
          lines_ += lines;
          last_ = Clock::now().time_since_epoch().count();
        }
      });
    }
  }
  ~Inotifywait() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
      reader_.join();
    }
    close(outFd_);
    close(errFd_);
  }
  bool ok() const { return pid_ > 0; }
  // Seconds from the start until "Watches established.", or -1.
  double WaitEstablished() {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{errFd_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return -1;
      ssize_t n = read(errFd_, buf, sizeof buf);
      if (n <= 0) return -1;
      text.append(buf, static_cast<size_t>(n));
      if (text.find("Watches established.") != std::string::npos) {
        return std::chrono::duration<double>(Clock::now() - start_).count();
      }
    }
  }
  size_t Lines() const { return lines_.load(); }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  Clock::time_point start_;
  std::thread reader_;
  std::atomic<size_t> lines_{0};
  std::atomic<Clock::rep> last_{0};
};

void BM_WatchSetup(benchmark::State& state) {
  for (auto _ : state) {
    notify::EventChan q(16);
    auto start = Clock::now();
    base::Error err = notify::Watch(g_tree + "/...", q, {notify::All});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    notify::Stop(q);
  }
  state.counters["folders"] = static_cast<double>(g_folders);
}

void BM_InotifywaitSetup(benchmark::State& state) {
  for (auto _ : state) {
    Inotifywait w({}, g_tree);
    double s = w.ok() ? w.WaitEstablished() : -1;
    if (s < 0) {
      state.SkipWithError("inotifywait did not start");
      return;
    }
    state.SetIterationTime(s);
  }
}

// The writes of one burst: g_writes single-byte writes over kFiles files.
void Burst(const std::vector<int>& fds) {
  for (int64_t i = 0; i < g_writes; i++) {
    if (write(fds[static_cast<size_t>(i % kFiles)], "x", 1) != 1) std::abort();
  }
}

std::vector<int> OpenBurstFiles() {
  std::vector<int> fds;
  for (int i = 0; i < kFiles; i++) {
    fds.push_back(
        open((g_burst + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  return fds;
}

// Waits until `count` reaches `want` or nothing came for a second; gives the
// time of the last arrival.
template <typename Count, typename Last>
Clock::time_point WaitDelivered(Count count, Last last, size_t want) {
  size_t seen = count();
  auto quietSince = Clock::now();
  while (count() < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (count() != seen) {
      seen = count();
      quietSince = Clock::now();
    } else if (Clock::now() - quietSince > std::chrono::seconds(1)) {
      break;
    }
  }
  return last();
}

void BM_WatchBurst(benchmark::State& state) {
  auto fds = OpenBurstFiles();
  double events = 0, threadsBefore = 0, threadsMax = 0;
  for (auto _ : state) {
    notify::EventChan q(1 << 18);
    if (base::Error err = notify::Watch(g_burst + "/...", q, {notify::All})) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    std::atomic<size_t> got{0};
    std::atomic<Clock::rep> last{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (auto ev = q.Recv()) {
        if ((*ev)->Event() == notify::Write) got++;
        last = Clock::now().time_since_epoch().count();
      }
    });
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
      while (!done) {
        most = std::max(most.load(), ProcessThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threadsBefore = static_cast<double>(ProcessThreads());  // the sampler included
    auto start = Clock::now();
    Burst(fds);
    auto end = WaitDelivered([&] { return got.load(); },
                             [&] { return Clock::time_point(Clock::duration(last.load())); },
                             static_cast<size_t>(g_writes));
    done = true;
    sampler.join();
    notify::Stop(q);
    q.Close();
    reader.join();
    double secs = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(secs > 0 ? secs : 1e-9);
    events = static_cast<double>(got.load());
    threadsMax = static_cast<double>(most.load());
  }
  for (int fd : fds) close(fd);
  state.counters["events"] = events;
  state.counters["threads_before"] = threadsBefore;
  state.counters["threads_max"] = threadsMax;
}

void BM_InotifywaitBurst(benchmark::State& state) {
  auto fds = OpenBurstFiles();
  double events = 0;
  for (auto _ : state) {
    Inotifywait w({"-e", "modify", "--format", "%w%f"}, g_burst);
    if (!w.ok() || w.WaitEstablished() < 0) {
      state.SkipWithError("inotifywait did not start");
      return;
    }
    auto start = Clock::now();
    Burst(fds);
    auto end = WaitDelivered([&] { return w.Lines(); }, [&] { return w.Last(); },
                             static_cast<size_t>(g_writes));
    double secs = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(secs > 0 ? secs : 1e-9);
    events = static_cast<double>(w.Lines());
  }
  for (int fd : fds) close(fd);
  state.counters["events"] = events;
}

}  // namespace

int main(int argc, char** argv) {
  g_folders = tidewell::bench::EnvInt("TIDEWELL_BENCH_WATCH_FOLDERS", g_folders);
  g_writes = tidewell::bench::EnvInt("TIDEWELL_BENCH_WATCH_WRITES", g_writes);
  tidewell::bench::TempDir dir;
  g_tree = dir.path() + "/tree";
  g_burst = dir.path() + "/burst";
  fs::create_directory(g_tree);
  fs::create_directory(g_burst);
  std::printf("preparing a tree of %lld folders ...\n", static_cast<long long>(g_folders));
  MakeTree(g_tree, g_folders);

  benchmark::RegisterBenchmark("WatchSetup", BM_WatchSetup)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("inotifywait_setup", BM_InotifywaitSetup)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WatchBurst", BM_WatchBurst)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("inotifywait_burst", BM_InotifywaitBurst)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto counter = [&](const char* name, const char* key) {
    const auto* c = reporter.Counters(name);
    if (c == nullptr) return 0.0;
    auto it = c->find(key);
    return it == c->end() ? 0.0 : static_cast<double>(it->second);
  };
  const double setup = reporter.Seconds("WatchSetup");
  const double setupBase = reporter.Seconds("inotifywait_setup");
  std::printf("\nset-up of %lld folders: %.1f ms, inotifywait -m -r %.1f ms, ratio %.2f\n",
              static_cast<long long>(g_folders), setup * 1e3, setupBase * 1e3,
              setupBase > 0 ? setup / setupBase : 0.0);
  const double burst = reporter.Seconds("WatchBurst");
  const double burstBase = reporter.Seconds("inotifywait_burst");
  const double ours = burst > 0 ? counter("WatchBurst", "events") / burst : 0;
  const double theirs = burstBase > 0 ? counter("inotifywait_burst", "events") / burstBase : 0;
  std::printf(
      "burst of %lld writes: %.0f events in %.1f ms = %.0f events/s; inotifywait %.0f "
      "events in %.1f ms = %.0f events/s; ratio %.2f\n",
      static_cast<long long>(g_writes), counter("WatchBurst", "events"), burst * 1e3, ours,
      counter("inotifywait_burst", "events"), burstBase * 1e3, theirs,
      theirs > 0 ? ours / theirs : 0.0);
  std::printf("threads during the burst: %.0f before, at most %.0f\n",
              counter("WatchBurst", "threads_before"), counter("WatchBurst", "threads_max"));
  benchmark::Shutdown();
  // The watcher's threads run for the life of the process: end without
  // running static destructors under them.
  std::fflush(stdout);
  _exit(0);
}
