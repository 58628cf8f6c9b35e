// The folder watcher against `inotifywait -m -r` (inotify-tools) on the same
// tree in the same run:
//   - set-up: the time until a tree of 10,000 folders is watched (our Watch
//     returns; inotifywait prints "Watches established.");
//   - burst: events per second delivered from 100,000 writes spread over
//     1,000 files (round robin, so the kernel merges none of them), counted
//     at the subscriber's queue and at inotifywait's output; the process's
//     thread count is sampled during the burst.
//   - storm: folder trees renamed back and forth at full speed for a few
//     seconds while two threads create and append files inside them; gives
//     the renames per second and, once the watcher has settled, how many
//     folders have no watch (must be 0) and how many files' last writes were
//     not reported under their final paths (must be 0).
// Prints the ratios at the end, each with the way that is better.
// TIDEWELL_BENCH_WATCH_FOLDERS, TIDEWELL_BENCH_WATCH_WRITES and
// TIDEWELL_BENCH_WATCH_STORM_SECONDS change the sizes.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "bench/bench_util.hpp"
#include "notify/notify.hpp"
#include "platform/fsevents/fsevents.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string g_tree;   // the tree of folders
std::string g_burst;  // the folder of the burst's files
int64_t g_folders = 10000;
int64_t g_writes = 100000;
int64_t g_stormSeconds = 5;
std::string g_storm;  // the root of the storm's trees
// Burst indexes its descriptor list modulo this number, so OpenBurstFiles has to return exactly
// this many.
constexpr int kFiles = 1000;

// Reads the kernel's own count from /proc/self/status. substr(8) drops the eight characters of
// "Threads:" and stoul skips the blank space before the number. Gives 0 when the file or the line
// is not there.
size_t ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Makes exactly `folders` folders below root, which must already exist and is not counted. Each
// top folder counts as one of its group of `side`, so it gets side - 1 children: 10,000 gives side
// 100, thus 100 top folders with 99 children each. The count is checked in both loops, so 10 gives
// side 3, three full groups and a last top folder with no children.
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
    // The pointers lead into the strings of argv, so they are taken only once argv is complete; a
    // later push_back could move the strings.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child. The copies that adddup2 makes on
    // stdout and stderr do not carry the flag and stay open there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    // Taken before the spawn, so the set-up time includes starting the process.
    start_ = Clock::now();
    if (posix_spawnp(&pid_, "inotifywait", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With our copies of the write ends closed, the child's exit brings end of file on the pipes.
    // Without this the reader would never leave its loop and the join in the destructor would
    // hang.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (pid_ > 0) {
      // Drains stdout all the time, so that the child does not block on a full pipe, and counts
      // newlines, since one event is one line. A line split over two reads is counted once, when
      // its newline arrives.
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
  // The order matters: ending the child closes its end of the pipe, which ends the reader's loop,
  // which lets the join return. Only then is outFd_ closed, as the reader uses it until its end.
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
    // Collects all the output so far, because the message may arrive split over several reads.
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{errFd_, POLLIN, 0};
      // The 60 s limit starts again with each piece of output, so it bounds the silence and not
      // the whole set-up.
      if (poll(&p, 1, 60000) <= 0) return -1;
      ssize_t n = read(errFd_, buf, sizeof buf);
      // End of file here means that the process closed stderr, for instance by exiting early,
      // before it reported its watches.
      if (n <= 0) return -1;
      text.append(buf, static_cast<size_t>(n));
      if (text.find("Watches established.") != std::string::npos) {
        return std::chrono::duration<double>(Clock::now() - start_).count();
      }
    }
  }
  size_t Lines() const { return lines_.load(); }
  // Turns the stored ticks back into a time point. Until the first output has been read this is
  // the clock's epoch.
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  Clock::time_point start_;
  std::thread reader_;
  std::atomic<size_t> lines_{0};
  // Ticks of Clock rather than a time point, so that the reader can store them atomically while
  // the benchmark's thread reads them.
  std::atomic<Clock::rep> last_{0};
};

// Only the call to Watch lies between the two clock readings; creating the queue and Stop are
// outside the reported time.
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

// The time ends when the message is read; killing the process happens in the destructor, after the
// time has been set.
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
  // With the default sizes each file gets 100 writes, and write 1,000 goes to file 0 again. A
  // failed write aborts the run, because the callers wait for exactly g_writes events.
  for (int64_t i = 0; i < g_writes; i++) {
    if (write(fds[static_cast<size_t>(i % kFiles)], "x", 1) != 1) std::abort();
  }
}

// Called before a watch is set, so creating and opening the files adds nothing to the events
// counted. Existing files are not truncated and simply grow from one burst to the next.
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
  // Looks at the count every 5 ms, and each change restarts the one-second limit. The receiving
  // thread records the arrival times itself, so neither the polling step nor the final quiet
  // second enters the bursts' measured time.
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

// Three threads take part: this one writes, `reader` empties the queue and `sampler` watches the
// thread count. The time runs from the first write to the last event received.
void BM_WatchBurst(benchmark::State& state) {
  auto fds = OpenBurstFiles();
  double events = 0, threadsBefore = 0, threadsMax = 0;
  for (auto _ : state) {
    // Room for 262,144 events, more than the default 100,000 writes, so a reader that falls behind
    // for a while has slack.
    notify::EventChan q(1 << 18);
    if (base::Error err = notify::Watch(g_burst + "/...", q, {notify::All})) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    std::atomic<size_t> got{0};
    std::atomic<Clock::rep> last{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      // Ends when Recv gives nothing, which the q.Close() below brings about.
      while (auto ev = q.Recv()) {
        // Only Write events count towards g_writes, though the watch asks for all kinds; `last`
        // moves with each event of any kind.
        if ((*ev)->Event() == notify::Write) got++;
        last = Clock::now().time_since_epoch().count();
      }
    });
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
      while (!done) {
        // This thread alone stores to `most`, so a separate load and store lose no update.
        most = std::max(most.load(), ProcessThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Gives the reader and the sampler time to start, so that they are part of the count taken
    // before the burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threadsBefore = static_cast<double>(ProcessThreads());  // the sampler included
    auto start = Clock::now();
    Burst(fds);
    auto end = WaitDelivered([&] { return got.load(); },
                             [&] { return Clock::time_point(Clock::duration(last.load())); },
                             static_cast<size_t>(g_writes));
    // The sampler ends first. Then Stop detaches the queue from the watcher, and only after that
    // is it closed, which lets the reader finish and be joined.
    done = true;
    sampler.join();
    notify::Stop(q);
    q.Close();
    reader.join();
    double secs = std::chrono::duration<double>(end - start).count();
    // If no event came, `last` is still 0 and `end` lies before `start`; the tiny value keeps the
    // reported time positive.
    state.SetIterationTime(secs > 0 ? secs : 1e-9);
    events = static_cast<double>(got.load());
    threadsMax = static_cast<double>(most.load());
  }
  for (int fd : fds) close(fd);
  // The counters hold the values of the last iteration, not a sum over them.
  state.counters["events"] = events;
  state.counters["threads_before"] = threadsBefore;
  state.counters["threads_max"] = threadsMax;
}

void BM_InotifywaitBurst(benchmark::State& state) {
  auto fds = OpenBurstFiles();
  double events = 0;
  for (auto _ : state) {
    // Only modify events are asked for, one line each, so the line count can be compared with the
    // Write events counted in BM_WatchBurst.
    Inotifywait w({"-e", "modify", "--format", "%w%f"}, g_burst);
    // The writes may start only after the watches stand, or the first of them would go unseen.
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

size_t FolderCount(const std::string& root) {
  // Starts at 1 for the root itself, which the iterator does not yield.
  size_t n = 1;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) n++;
  return n;
}

// Runs in two parts. During the storm one thread renames the trees while two others write into
// them; once it is over and the events have stopped, the watch count is compared with the folders
// on disk, and each recorded file is written once more to see whether its event carries the path
// where it ended up.
void BM_WatchStorm(benchmark::State& state) {
  constexpr int kTrees = 6;
  double renamesPerSec = 0, lostFolders = 0, unreported = 0, files = 0;
  for (auto _ : state) {
    fs::remove_all(g_storm);
    // Made up front because rename does not create the parent of its target.
    fs::create_directories(g_storm + "/park");
    for (int t = 0; t < kTrees; t++) {
      fs::create_directories(g_storm + "/t" + std::to_string(t) + "/a/b");
      fs::create_directories(g_storm + "/t" + std::to_string(t) + "/c");
    }
    // The two places a tree moves between: for t = 2 they are t2 and park/p2 below g_storm.
    auto placeOf = [](int t, int which) {
      return which == 0 ? g_storm + "/t" + std::to_string(t)
                        : g_storm + "/park/p" + std::to_string(t);
    };
    notify::EventChan q(1 << 20);
    if (base::Error err = notify::Watch(g_storm + "/...", q, {notify::All})) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    std::mutex seenMu;
    std::set<std::string> written;  // paths with a Write event after the storm
    // Set once the storm has settled, so that `written` holds no paths from the storm itself,
    // which could be out of date by then.
    std::atomic<bool> after{false};
    std::atomic<Clock::rep> last{0};
    std::thread reader([&] {
      while (auto ev = q.Recv()) {
        last = Clock::now().time_since_epoch().count();
        if (after && (*ev)->Event() == notify::Write) {
          // The check further down reads `written` while this thread is still adding to it.
          std::lock_guard lk(seenMu);
          written.insert((*ev)->Path());
        }
      }
    });
    std::atomic<bool> stop{false};
    std::atomic<size_t> renames{0};
    std::thread renamer([&] {
      // The current place of each tree, 0 or 1. It flips only when the rename succeeded, so it
      // stays true to the disk, and only this thread moves trees.
      std::vector<int> where(kTrees, 0);
      while (!stop) {
        for (int t = 0; t < kTrees; t++) {
          if (rename(placeOf(t, where[t]).c_str(), placeOf(t, 1 - where[t]).c_str()) == 0) {
            where[t] = 1 - where[t];
            renames++;
          }
        }
      }
    });
    std::mutex filesMu;
    std::vector<std::pair<int, std::string>> made;
    // Seven successive values of i share the number i / 7, and only the first of them is recorded.
    // For id 1, i = 0 gives a/b/w1-0 in tree 1 and i = 7 gives a/w1-1 in tree 2; i = 6 comes back
    // to the file of i = 0 and appends to it. The id in the name keeps the two writers apart.
    auto writer = [&](int id) {
      const char* subs[] = {"a/b", "a", "c"};
      for (int i = 0; !stop; i++) {
        int t = (i + id) % kTrees;
        std::string rel =
            std::string(subs[i % 3]) + "/w" + std::to_string(id) + "-" + std::to_string(i / 7);
        // The writer does not know where the tree is, so it tries both places. A rename between
        // the tries can make both fail, and this i is then skipped. Once open, the descriptor
        // follows the file through later renames.
        for (int which = 0; which < 2; which++) {
          int fd =
              open((placeOf(t, which) + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          if (fd < 0) continue;
          bool ok = write(fd, "x", 1) == 1;
          close(fd);
          if (ok && i % 7 == 0) {
            std::lock_guard lk(filesMu);
            made.emplace_back(t, rel);
          }
          break;
        }
      }
    };
    std::thread w1(writer, 1), w2(writer, 2);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_stormSeconds));
    // After the three joins nothing moves or creates files any more, so the final paths hold still
    // and `made` can be read without its lock.
    stop = true;
    renamer.join();
    w1.join();
    w2.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    // Settled: nothing delivered for half a second.
    WaitDelivered([&] { return static_cast<size_t>(last.load()); }, [&] { return Clock::now(); },
                  SIZE_MAX);
    // Zero when the number of watches equals the number of folders on disk, g_storm and park
    // included.
    lostFolders =
        static_cast<double>(FolderCount(g_storm)) - static_cast<double>(::fsevents::WatchCount());
    // Looks up in which of its two places each recorded file ended, which depends on whether its
    // tree was renamed an even or odd number of times.
    std::vector<std::string> finals;
    for (auto& [t, rel] : made)
      for (int which = 0; which < 2; which++)
        if (fs::exists(placeOf(t, which) + "/" + rel))
          finals.push_back(placeOf(t, which) + "/" + rel);
    // Must be set before the writes below, or their events would not be recorded.
    after = true;
    for (auto& p : finals) std::ofstream(p, std::ios::app) << "last";
    auto end = Clock::now() + std::chrono::seconds(10);
    size_t missing = finals.size();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Held for one pass only and released before the next sleep, so the reader can go on adding
      // paths.
      std::lock_guard lk(seenMu);
      // Counted afresh in each pass; the loop ends early once every path was seen, and otherwise
      // after 10 s with the number still missing.
      missing = 0;
      for (auto& p : finals) missing += written.count(p) == 0;
      if (missing == 0) break;
    }
    notify::Stop(q);
    q.Close();
    reader.join();
    renamesPerSec = static_cast<double>(renames.load()) / secs;
    unreported = static_cast<double>(missing);
    files = static_cast<double>(finals.size());
  }
  state.counters["renames_per_s"] = renamesPerSec;
  state.counters["lost_folders"] = lostFolders;
  state.counters["unreported_files"] = unreported;
  state.counters["files"] = files;
}

}  // namespace

int main(int argc, char** argv) {
  g_folders = tidewell::bench::EnvInt("TIDEWELL_BENCH_WATCH_FOLDERS", g_folders);
  g_writes = tidewell::bench::EnvInt("TIDEWELL_BENCH_WATCH_WRITES", g_writes);
  g_stormSeconds = tidewell::bench::EnvInt("TIDEWELL_BENCH_WATCH_STORM_SECONDS", g_stormSeconds);
  tidewell::bench::TempDir dir;
  g_storm = dir.path() + "/storm";
  g_tree = dir.path() + "/tree";
  g_burst = dir.path() + "/burst";
  // Only the tree and the burst folder are made here; BM_WatchStorm clears and creates its own
  // root.
  fs::create_directory(g_tree);
  fs::create_directory(g_burst);
  std::printf("preparing a tree of %lld folders ...\n", static_cast<long long>(g_folders));
  MakeTree(g_tree, g_folders);

  // With manual time the report uses what SetIterationTime was given, so starting helper threads
  // and cleaning up stay out of it.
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

  // One iteration is enough, as it lasts g_stormSeconds by itself.
  benchmark::RegisterBenchmark("WatchStorm", BM_WatchStorm)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Gives 0 when the benchmark has no kept result or lacks the counter, for instance because a
  // filter on the command line left it out.
  auto counter = [&](const char* name, const char* key) {
    const auto* c = reporter.Counters(name);
    if (c == nullptr) return 0.0;
    auto it = c->find(key);
    return it == c->end() ? 0.0 : static_cast<double>(it->second);
  };
  const double setup = reporter.Seconds("WatchSetup");
  const double setupBase = reporter.Seconds("inotifywait_setup");
  std::printf(
      "\nset-up of %lld folders: %.1f ms, inotifywait -m -r %.1f ms, ratio %.2f (ours / "
      "inotifywait, lower is better)\n",
      static_cast<long long>(g_folders), setup * 1e3, setupBase * 1e3,
      setupBase > 0 ? setup / setupBase : 0.0);
  const double burst = reporter.Seconds("WatchBurst");
  const double burstBase = reporter.Seconds("inotifywait_burst");
  // Events over seconds: 100,000 events in 0.5 s give 200,000 per second. A missing time gives 0
  // instead of a division by zero.
  const double ours = burst > 0 ? counter("WatchBurst", "events") / burst : 0;
  const double theirs = burstBase > 0 ? counter("inotifywait_burst", "events") / burstBase : 0;
  std::printf(
      "burst of %lld writes: %.0f events in %.1f ms = %.0f events/s; inotifywait %.0f "
      "events in %.1f ms = %.0f events/s; ratio %.2f (ours / inotifywait, higher is better)\n",
      static_cast<long long>(g_writes), counter("WatchBurst", "events"), burst * 1e3, ours,
      counter("inotifywait_burst", "events"), burstBase * 1e3, theirs,
      theirs > 0 ? ours / theirs : 0.0);
  std::printf("threads during the burst: %.0f before, at most %.0f\n",
              counter("WatchBurst", "threads_before"), counter("WatchBurst", "threads_max"));
  std::printf(
      "storm of %lld s: %.0f folder renames/s (higher is better) with %.0f folders left "
      "unwatched and %.0f of %.0f files' last writes unreported (both must be 0)\n",
      static_cast<long long>(g_stormSeconds), counter("WatchStorm", "renames_per_s"),
      counter("WatchStorm", "lost_folders"), counter("WatchStorm", "unreported_files"),
      counter("WatchStorm", "files"));
  benchmark::Shutdown();
  // The watcher's threads run for the life of the process: end without
  // running static destructors under them.
  std::fflush(stdout);
  _exit(0);
}
