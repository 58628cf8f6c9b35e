// Two real agents and devservice, each agent a child process driven over the
// local channel as the tray app drives it, with the engine's real waits:
//
//  - first-sync: TIDEWELL_BENCH_SYNC_FILES (10,000) files of 1 KiB, 100 to a
//    folder, on device A, while device B already watches its empty folder.
//    Timed from the "addWatchDir" request to A until B's tree equals A's
//    (paths, sizes and contents), against the floor that the stability check
//    sets (see kFloorText; target: within 1.3 of it). With
//    TIDEWELL_BENCH_SYNC_UP_TO_DATE=1 it also waits until both folders report
//    "Up to date" and prints that time.
//  - unchanged-cycle: TIDEWELL_BENCH_CYCLE_FILES (100,000) files, 1,000 to a
//    folder, whose rows a finished sync left (written straight into the
//    agent's table while the agent was stopped). A push message starts a
//    cycle that finds nothing to do; timed from the cycle's first line to its
//    "Up to date:" line, TIDEWELL_BENCH_CYCLES (3) times, against
//    `find DIR -printf '%s %T@\n'` on the same tree in the same run (target:
//    at most 10 times). Also printed: the cost per row, the cycle less the
//    push channel's one-second grace over the number of files.
//    TIDEWELL_BENCH_CYCLE_WRAPPER (words separated by blanks) starts that
//    agent under a command, e.g. "valgrind --tool=callgrind
//    --callgrind-out-file=cycle.%p"; with TIDEWELL_BENCH_CALLGRIND=1 the
//    counters are zeroed before each push message and dumped once the cycle
//    is up to date (callgrind_control), so each dump holds one unchanged
//    cycle.
//  - idle: an agent with one synced folder of TIDEWELL_BENCH_IDLE_FILES
//    (10,000) files of 100 bytes, 1,000 to a folder, that another device put
//    on the service and the agent downloaded, left alone once it has been up
//    to date for half a minute, for TIDEWELL_BENCH_IDLE_SECS (60) seconds: its
//    CPU time as a share of one core, its resident and peak memory at the end,
//    and the cycles that started meanwhile (none when idle).
//
// TIDEWELL_BENCH_DIR puts the temporary folders elsewhere than TMPDIR.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "bench/bench_util.hpp"
#include "bench/rows_util.hpp"
#include "rowsmith/dblocker/dblocker.hpp"
#include "tests/e2e/sync_device.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kEmail[] = "bench@example.com";
constexpr char kPassword[] = "pw-bench";
constexpr int64_t kGroup = 1;

// The per-file wait of a first walk, as the engine has it: the walk's rule
// reads each new file through the stability check with no stored row, so the
// start size (-1) matches no reading and the size must be read twice more,
// 25 ms apart, before the file counts as settled: two waits of 25 ms. The
// rule holds the table's exclusive lock across that check, so new files are
// taken one after the other and their waits add up; folders have no wait.
constexpr double kWaitPerNewFile = 0.050;
constexpr char kFloorText[] =
    "floor = new files x 50 ms: the stability check's two 25 ms size readings per new file in "
    "A's walk, taken one file after the other under the table's exclusive lock (folders: none)";

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> ServiceArgs() {
  return {"--user", std::string(kEmail) + ":" + kPassword, "--group",
          std::to_string(kGroup) + ":Bench:" + kEmail};
}

// n files of exactly `size` bytes, perFolder to a folder (d0000, d0001, ...),
// each with content of its own, so that the service stores each one.
void MakeTree(const std::string& root, int64_t n, int64_t size, int64_t perFolder) {
  std::mt19937_64 rng(7);
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < n; ++i) {
    const std::string d = fmt::format("{}/d{:04}", root, i / perFolder);
    if (i % perFolder == 0) fs::create_directories(d);
    for (auto& c : content) c = static_cast<char>('a' + rng() % 26);
    const std::string tag = std::to_string(i);
    content.replace(content.size() - std::min(content.size(), tag.size()), tag.size(), tag);
    e2e::WriteWholeFile(fmt::format("{}/f{:06}.txt", d, i), content);
  }
}

// The newest modification or change time below root, in seconds since the epoch.
double NewestTime(const std::string& root) {
  double newest = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    newest = std::max({newest, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9,
                       st.st_ctim.tv_sec + st.st_ctim.tv_nsec / 1e9});
  }
  return newest;
}

// Waits until every item below root has been quiet longer than the engine's
// quiet time for small files (10 s), as files found by a first walk usually
// have: the quiet-time waits are not what this measures.
void WaitQuiet(const std::string& root) {
  const double until = NewestTime(root) + 11;
  for (;;) {
    const double now = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (now >= until) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(until - now));
  }
}

// Waits until the agent's output after `from` holds text; its position, or
// npos after the limit.
size_t WaitOutputAfter(e2e::AgentProcess& agent, size_t from, const std::string& text,
                       double limitSecs) {
  const auto start = Clock::now();
  for (;;) {
    const std::string out = agent.child().StdoutFrom(from);
    if (size_t at = out.find(text); at != std::string::npos) return from + at;
    if (Since(start) > limitSecs || !agent.child().Running()) return std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Tail(const std::string& s, size_t n = 3000) {
  return s.substr(s.size() > n ? s.size() - n : 0);
}

// With TIDEWELL_BENCH_TRACE=1: an agent's phase lines (2: all its lines) (the cycle's steps,
// what ended each idle loop, the end of the walk), each with the time it was
// first seen (polled every 10 ms), printed to standard error at the end:
// where the time of a run goes.
class LineTimes {
 public:
  LineTimes(const char* label, e2e::AgentProcess& agent, Clock::time_point start, int64_t mode)
      : label_(label), agent_(agent), start_(start), all_(mode >= 2) {
    const bool on = mode > 0;
    if (on) thread_ = std::thread([this] { Run(); });
  }
  ~LineTimes() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (const auto& [t, line] : seen_)
      std::fprintf(stderr, "%s %9.3f %s\n", label_, t, line.c_str());
  }

 private:
  void Run() {
    static const char* const kMarks[] = {" of 6 - ",       "Up to date:", "websocket client ping",
                                         "local ping:",    "walk finished:", "Restart",
                                         "timer reset",    "stats are not equal"};
    size_t taken = 0;  // bytes of output looked at
    while (!stop_) {
      const std::string out = agent_.child().StdoutFrom(taken);
      size_t done = 0;
      for (size_t nl; (nl = out.find('\n', done)) != std::string::npos; done = nl + 1) {
        const std::string line = out.substr(done, nl - done);
        for (const char* m : kMarks)
          if (all_ || line.find(m) != std::string::npos) {
            seen_.emplace_back(Since(start_), line.substr(0, 160));
            break;
          }
      }
      taken += done;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const char* label_;
  e2e::AgentProcess& agent_;
  Clock::time_point start_;
  bool all_;  // every line, not only the phase lines
  std::atomic<bool> stop_{false};
  std::vector<std::pair<double, std::string>> seen_;
  std::thread thread_;
};

// What an agent printed last, and how it ended when it did, to standard error.
void Report(const char* label, e2e::AgentProcess& agent) {
  std::string how = "still running";
  if (!agent.child().Running()) {
    auto st = agent.child().Wait(base::seconds(1));
    how = st ? testsupport::Describe(*st) : "ended";
  }
  std::fprintf(stderr, "---- agent %s (%s): standard output, last part ----\n%s\n"
               "---- standard error, last part ----\n%s\n",
               label, how.c_str(), Tail(agent.child().Stdout()).c_str(),
               Tail(agent.child().Stderr()).c_str());
}

struct FirstSyncResult {
  int64_t files = 0;
  double equalSecs = 0;
  double upToDateSecs = -1;  // not measured
  std::vector<std::pair<std::string, double>> milestones;  // A's phases, first seen
  double restartSecs = 0;  // "addWatchDir" until the restarted agent listens
};
FirstSyncResult firstSync;

void FirstSync(benchmark::State& state) {
  const int64_t files = tidewell::bench::EnvInt("TIDEWELL_BENCH_SYNC_FILES", 10000);
  const bool untilUpToDate = tidewell::bench::EnvInt("TIDEWELL_BENCH_SYNC_UP_TO_DATE", 0) != 0;
  const double floor = static_cast<double>(files) * kWaitPerNewFile;
  const double limit = std::max(3 * floor, floor + 600);
  const int64_t trace = tidewell::bench::EnvInt("TIDEWELL_BENCH_TRACE", 0);
  for (auto _ : state) {
    e2e::DevService svc(ServiceArgs());
    if (!svc.ok()) return state.SkipWithError("devservice did not start");
    e2e::Device a(svc, "bench-a"), b(svc, "bench-b");
    MakeTree(a.folder(), files, 1024, 100);
    const e2e::Tree want = e2e::Snapshot(a.folder());

    // B watches its empty folder and is idle.
    if (std::string err = b.Start(); !err.empty()) return state.SkipWithError(err.c_str());
    if (std::string err = b.Join(kEmail, kPassword, "Bench"); !err.empty())
      return state.SkipWithError(err.c_str());
    for (auto t = Clock::now(); b.Status() != "Up to date";) {
      if (Since(t) > 120) return state.SkipWithError("B never became up to date");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (std::string err = a.Start(); !err.empty()) return state.SkipWithError(err.c_str());
    if (std::string err = a.Login(kEmail, kPassword); !err.empty())
      return state.SkipWithError(err.c_str());
    WaitQuiet(a.folder());

    const auto start = Clock::now();
    if (std::string err = a.AddFolder("Bench"); !err.empty())
      return state.SkipWithError(err.c_str());
    firstSync.restartSecs = Since(start);
    LineTimes traceA("A", a.agent(), start, trace), traceB("B", b.agent(), start, trace);
    const std::vector<std::string> marks = {
        "2 of 6 - Scan local filesystem:", "walk finished:", "3 of 6 - Wait for uploads to finish:",
        "4 of 6 - Rescan", "5 of 6 - Check for files to download", "Up to date:"};
    std::vector<double> seen(marks.size(), -1);
    auto note = [&] {
      const std::string out = a.agent().child().Stdout();
      for (size_t i = 0; i < marks.size(); ++i)
        if (seen[i] < 0 && out.find(marks[i]) != std::string::npos) seen[i] = Since(start);
    };
    double equalAt = -1;
    while (Since(start) < limit) {
      note();
      if (e2e::CountEntries(b.folder()) == want.size() && e2e::Snapshot(b.folder()) == want) {
        equalAt = Since(start);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (equalAt < 0) {
      Report("A", a.agent());
      Report("B", b.agent());
      return state.SkipWithError("B's tree did not become equal to A's in time");
    }
    state.SetIterationTime(equalAt);
    firstSync.files = files;
    firstSync.equalSecs = equalAt;
    if (untilUpToDate) {
      while (Since(start) < limit && a.agent().child().Running() &&
             b.agent().child().Running() &&
             !(a.Status() == "Up to date" && b.Status() == "Up to date")) {
        note();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      note();
      if (a.Status() == "Up to date" && b.Status() == "Up to date") {
        firstSync.upToDateSecs = Since(start);
      } else {
        Report("A", a.agent());
        Report("B", b.agent());
        return state.SkipWithError("the folders did not both become up to date");
      }
    }
    note();
    for (size_t i = 0; i < marks.size(); ++i) firstSync.milestones.emplace_back(marks[i], seen[i]);
    if (e2e::Snapshot(a.folder()) != want) return state.SkipWithError("A's tree changed");
    if (!b.DuplicateRows().empty()) return state.SkipWithError("B has duplicate current rows");
  }
}

constexpr char kFirst[] = "0 of 6 - Setup and binary check:";
constexpr char kDone[] = "Up to date:";

// An agent watching a folder of n files, 1,000 to a folder, whose rows a
// finished sync left (written straight into the agent's table while the
// agent was stopped), started again and through its first cycle: at is the
// position of that cycle's "Up to date:" line in the agent's output,
// firstSecs the cycle's time. An error text when a step failed.
std::string StartSynced(e2e::Device& c, int64_t n, size_t& at, double& firstSecs) {
  if (std::string err = c.Start(); !err.empty()) return err;
  if (std::string err = c.Join(kEmail, kPassword, "Bench"); !err.empty()) return err;
  for (auto t = Clock::now(); c.Status() != "Up to date";) {
    if (Since(t) > 120) return "the empty folder never became up to date";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The tree and the rows a finished sync leaves, made while the agent is
  // stopped.
  c.Kill();
  MakeTree(c.folder(), n, 100, 1000);
  {
    base::Context ctx = base::Context::Background();
    auto store = rowsmith::dblocker::Store::New(ctx, "sqlite3", c.DBPath(), base::seconds(120),
                                                false);
    if (!store) return store.error().Text();
    mervox::files::Server s;
    s.DB = *store;
    s.DBStruct = mervox::files::FilesStruct();
    if (auto err = s.createTable(ctx)) return err.Text();
    std::string err = tidewell::bench::RecordTree(ctx, s, c.folder(), kGroup,
                                                  base::RealClock().Now(), true);
    if (!err.empty()) return err;
  }
  WaitQuiet(c.folder());

  if (const char* w = ::getenv("TIDEWELL_BENCH_CYCLE_WRAPPER"); w && *w) {
    std::vector<std::string> words;
    std::istringstream in(w);
    for (std::string word; in >> word;) words.push_back(word);
    c.UseWrapper(words);
  }
  if (std::string err = c.Start(); !err.empty()) return err;
  e2e::AgentProcess& agent = c.agent();
  at = WaitOutputAfter(agent, 0, kFirst, 600);
  auto t0 = Clock::now();
  if (at != std::string::npos) at = WaitOutputAfter(agent, at, kDone, 600);
  if (at == std::string::npos) {
    Report("cycle", agent);
    return "the first cycle did not end up to date";
  }
  firstSecs = Since(t0);
  return "";
}

struct CycleResult {
  int64_t files = 0;
  std::vector<double> cycles, finds;
  double firstCycle = 0;
  int64_t uploads = -1;
};
CycleResult cycle;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void UnchangedCycle(benchmark::State& state) {
  const int64_t files = tidewell::bench::EnvInt("TIDEWELL_BENCH_CYCLE_FILES", 100000);
  const int64_t cycles = std::max<int64_t>(1, tidewell::bench::EnvInt("TIDEWELL_BENCH_CYCLES", 3));
  for (auto _ : state) {
    e2e::DevService svc(ServiceArgs());
    if (!svc.ok()) return state.SkipWithError("devservice did not start");
    e2e::Device c(svc, "bench-cycle");
    size_t at = 0;
    double first = 0;
    if (std::string err = StartSynced(c, files, at, first); !err.empty())
      return state.SkipWithError(err.c_str());
    e2e::AgentProcess& agent = c.agent();
    cycle.firstCycle = first;
    const bool callgrind = tidewell::bench::EnvInt("TIDEWELL_BENCH_CALLGRIND", 0) != 0;
    const std::string agentPid = std::to_string(agent.child().Pid());
    for (int64_t i = 0; i < cycles; ++i) {
      const double f = tidewell::bench::TimeCommand({"find", c.folder(), "-printf", "%s %T@\n"});
      if (f < 0) return state.SkipWithError("find failed");
      cycle.finds.push_back(f);
      // A push message ends the idle loop (after its 10 s wait) and the next
      // cycle begins.
      const size_t from = agent.child().Stdout().size();
      if (callgrind && tidewell::bench::TimeCommand({"callgrind_control", "-z", agentPid}) < 0)
        return state.SkipWithError("callgrind_control -z failed");
      if (!svc.Control("push", fmt::format("{{\"group\":{},\"message\":\"bench\"}}", kGroup)))
        return state.SkipWithError("push control failed");
      at = WaitOutputAfter(agent, from, kFirst, 120);
      const auto start = Clock::now();
      if (at != std::string::npos) at = WaitOutputAfter(agent, at, kDone, 600);
      if (at == std::string::npos) {
        Report("cycle", agent);
        return state.SkipWithError("a cycle did not end up to date");
      }
      cycle.cycles.push_back(Since(start));
      if (callgrind && tidewell::bench::TimeCommand({"callgrind_control", "-d", agentPid}) < 0)
        return state.SkipWithError("callgrind_control -d failed");
    }
    state.SetIterationTime(Median(cycle.cycles));
    // An unchanged cycle sends nothing.
    int64_t uploads = 0;
    for (const auto& e : svc.Journal())
      if (e.value("Path", "").find("/files/upload") != std::string::npos) ++uploads;
    cycle.uploads = uploads;
    cycle.files = files;
  }
}


struct IdleResult {
  int64_t files = 0;
  double secs = 0, cpuSecs = 0;
  int64_t rssKB = 0, peakKB = 0, cycles = 0;
};
IdleResult idle;

// The CPU time (user and system, in seconds) a process has used so far.
double CPUSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  // After the name: state is field 3, utime 14 and stime 15.
  if (fields.size() < 13) return -1;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS"-style line of /proc/PID/status, in kB; -1 when missing.
int64_t StatusKB(pid_t pid, const std::string& name) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

// An agent whose folder and the service hold the same n files of 100 bytes,
// 1,000 to a folder: another device put them on the service, the agent
// downloaded them, and it has stayed up to date for half a minute since (its
// server status check, which compares the statistics, ran meanwhile). An
// error text when a step failed.
std::string StartDownloaded(e2e::DevService& svc, e2e::Device& c, int64_t n) {
  if (std::string err = c.Start(); !err.empty()) return err;
  if (std::string err = c.Join(kEmail, kPassword, "Bench"); !err.empty()) return err;
  for (auto t = Clock::now(); c.Status() != "Up to date";) {
    if (Since(t) > 120) return "the empty folder never became up to date";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::mt19937_64 rng(7);
  std::string content(100, '\0');
  const int64_t dirs = (n + 999) / 1000;
  for (int64_t d = 0; d < dirs; ++d)
    if (!svc.Control("put", base::Json{{"group", kGroup},
                                       {"path", fmt::format("d{:04}", d)},
                                       {"isDir", true}}
                                .dump()))
      return "putting a folder on the service failed";
  for (int64_t i = 0; i < n; ++i) {
    for (auto& ch : content) ch = static_cast<char>('a' + rng() % 26);
    const std::string tag = std::to_string(i);
    content.replace(content.size() - tag.size(), tag.size(), tag);
    if (!svc.Control("put", base::Json{{"group", kGroup},
                                       {"path", fmt::format("d{:04}/f{:06}.txt", i / 1000, i)},
                                       {"content", content}}
                                .dump()))
      return "putting a file on the service failed";
  }
  const size_t want = static_cast<size_t>(n + dirs);
  for (auto t = Clock::now();;) {
    if (e2e::CountEntries(c.folder()) == want && c.Status() == "Up to date") break;
    if (Since(t) > 1800 || !c.agent().child().Running()) {
      Report("idle", c.agent());
      return "the agent did not download the folder";
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (auto t = Clock::now(); Since(t) < 30;) {
    if (c.Status() != "Up to date" && c.Status() != "Server status check ...") {
      // Still settling: wait for another quiet half minute.
      t = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return "";
}

void Idle(benchmark::State& state) {
  const int64_t files = tidewell::bench::EnvInt("TIDEWELL_BENCH_IDLE_FILES", 10000);
  const double secs =
      static_cast<double>(std::max<int64_t>(1, tidewell::bench::EnvInt("TIDEWELL_BENCH_IDLE_SECS", 60)));
  for (auto _ : state) {
    e2e::DevService svc(ServiceArgs());
    if (!svc.ok()) return state.SkipWithError("devservice did not start");
    e2e::Device c(svc, "bench-idle");
    if (std::string err = StartDownloaded(svc, c, files); !err.empty())
      return state.SkipWithError(err.c_str());
    e2e::AgentProcess& agent = c.agent();
    const pid_t pid = agent.child().Pid();
    const size_t from = agent.child().Stdout().size();
    const double cpu0 = CPUSeconds(pid);
    const auto start = Clock::now();
    {
      LineTimes trace("idle", agent, start, tidewell::bench::EnvInt("TIDEWELL_BENCH_TRACE", 0));
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    }
    const double cpu1 = CPUSeconds(pid);
    idle.secs = Since(start);
    if (cpu0 < 0 || cpu1 < 0 || !agent.child().Running())
      return state.SkipWithError("the agent's CPU time could not be read");
    idle.cpuSecs = cpu1 - cpu0;
    idle.rssKB = StatusKB(pid, "VmRSS");
    idle.peakKB = StatusKB(pid, "VmHWM");
    const std::string out = agent.child().StdoutFrom(from);
    for (size_t p = out.find(kFirst); p != std::string::npos; p = out.find(kFirst, p + 1))
      ++idle.cycles;
    state.SetIterationTime(idle.secs);
    idle.files = files;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = ::getenv("TIDEWELL_BENCH_DIR");
  if (base && *base) ::setenv("TMPDIR", base, 1);

  benchmark::RegisterBenchmark("first-sync", FirstSync)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("unchanged-cycle", UnchangedCycle)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("idle", Idle)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kSecond);

  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (firstSync.files > 0) {
    const double floor = static_cast<double>(firstSync.files) * kWaitPerNewFile;
    std::printf("\nfirst sync, %lld files of 1 KiB from A to B through devservice: %.1f s from "
                "\"addWatchDir\" to equal trees; %s: %.1f s; ratio %.2f (target <= 1.3)\n",
                static_cast<long long>(firstSync.files), firstSync.equalSecs, kFloorText, floor,
                firstSync.equalSecs / floor);
    if (firstSync.upToDateSecs >= 0)
      std::printf("  both folders \"Up to date\" after %.1f s (ratio to the floor %.2f)\n",
                  firstSync.upToDateSecs, firstSync.upToDateSecs / floor);
    std::printf("  A's agent restarted and listening %.1f s after \"addWatchDir\"\n",
                firstSync.restartSecs);
    for (const auto& [mark, secs] : firstSync.milestones)
      if (secs >= 0) std::printf("  A: \"%s\" first seen after %.1f s\n", mark.c_str(), secs);
  }
  if (cycle.files > 0) {
    const double c = Median(cycle.cycles), f = Median(cycle.finds);
    std::printf("\nunchanged cycle over %lld files (median of %zu): %.3f s; find on the same tree: "
                "%.3f s (median); ratio %.2f (target <= 8)\n",
                static_cast<long long>(cycle.files), cycle.cycles.size(), c, f,
                f > 0 ? c / f : 0.0);
    std::printf("  cycles:");
    for (double x : cycle.cycles) std::printf(" %.3f", x);
    std::printf(" s; find:");
    for (double x : cycle.finds) std::printf(" %.3f", x);
    std::printf(" s; the run's first cycle: %.3f s; uploads during the run: %lld\n",
                cycle.firstCycle, static_cast<long long>(cycle.uploads));
    std::printf("  each cycle holds the push channel's fixed one-second grace; without it %.1f us "
                "per row (find: %.1f us per entry)\n",
                (c - 1) * 1e6 / static_cast<double>(cycle.files),
                f * 1e6 / static_cast<double>(cycle.files));
  }
  if (idle.files > 0)
    std::printf("\nidle agent, one synced folder of %lld files: %.2f s of CPU over %.1f s, %.2f %% "
                "of one core (target < 0.5); RSS %lld kB, peak %lld kB (target < 100 MB); cycles "
                "started meanwhile: %lld\n",
                static_cast<long long>(idle.files), idle.cpuSecs, idle.secs,
                idle.secs > 0 ? idle.cpuSecs * 100 / idle.secs : 0.0,
                static_cast<long long>(idle.rssKB), static_cast<long long>(idle.peakKB),
                static_cast<long long>(idle.cycles));
  return 0;
}
