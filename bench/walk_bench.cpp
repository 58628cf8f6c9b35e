// The local phases of a sync cycle on a real folder:
//  - phase 1 over TIDEWELL_BENCH_FILES (100,000) unchanged files and their
//    rows, against `find DIR -printf '%s %T@\n'` on the same tree (target:
//    at most 10 times find's time);
//  - phases 2 and 3 over the same unchanged tree (the walk and its counter
//    of every folder), against the same find;
//  - phases 2 and 3, the first walk of TIDEWELL_BENCH_NEW_FILES (10,000)
//    files of 1 KiB against devservice, against the floor that the stability
//    check's two 25 ms waits per new file set (target: within 1.2 of it).
// The files were written a moment ago, so the engine runs on a clock one
// hour ahead: to the stability check they have long been quiet, as files
// found by a walk usually are; its waits keep their real length.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/output.hpp"
#include "bench/bench_util.hpp"
#include "bench/rows_util.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/files/server.hpp"
#include "mervox/walk/walk.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace {

using mervox::fileinfo::File;

class AheadClock : public base::Clock {
 public:
  base::Time Now() override { return base::RealClock().Now().Add(base::hours(1)); }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return base::RealClock().AfterFunc(d, std::move(fn));
  }
};

AheadClock aheadClock;

struct Folder {
  std::unique_ptr<tidewell::bench::TempDir> dir = std::make_unique<tidewell::bench::TempDir>();
  base::Context ctx = base::WithClock(base::Context::Background(), aheadClock);
  mervox::files::Server s;
  std::string root;
  std::string error;

  explicit Folder() {
    root = dir->path() + "/watched";
    std::filesystem::create_directories(root);
    auto store = rowsmith::dblocker::Store::New(ctx, "sqlite3", dir->path() + "/folder.db",
                                                base::seconds(120), false);
    if (!store) {
      error = store.error().Text();
      return;
    }
    s.DB = *store;
    s.DBStruct = mervox::files::FilesStruct();
    if (auto err = s.createTable(ctx)) error = err.Text();
    if (auto err = s.addIndexes(ctx)) error = err.Text();
  }
  // n files of `size` bytes, 1,000 (or `perFolder`) to a folder.
  void MakeFiles(int64_t n, int64_t size, int64_t perFolder) {
    const std::string content(static_cast<size_t>(size), 'x');
    for (int64_t i = 0; i < n; ++i) {
      const std::string d = fmt::format("{}/d{:04}", root, i / perFolder);
      if (i % perFolder == 0) std::filesystem::create_directories(d);
      std::ofstream(fmt::format("{}/f{:06}.txt", d, i), std::ios::binary) << content << i;
    }
  }
  // Rows for everything on disk, as a finished sync leaves them.
  bool RecordAll() {
    return tidewell::bench::RecordTree(ctx, s, root, 1, ctx.clock().Now(), false).empty();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* base = ::getenv("TIDEWELL_BENCH_DIR");
  if (base && *base) ::setenv("TMPDIR", base, 1);
  const int64_t files = tidewell::bench::EnvInt("TIDEWELL_BENCH_FILES", 100000);
  const int64_t newFiles = tidewell::bench::EnvInt("TIDEWELL_BENCH_NEW_FILES", 10000);

  Folder unchanged;
  if (!unchanged.error.empty()) return std::fprintf(stderr, "%s\n", unchanged.error.c_str()), 1;
  unchanged.MakeFiles(files, 100, 1000);
  if (!unchanged.RecordAll()) return std::fprintf(stderr, "recording the rows failed\n"), 1;
  std::printf("%lld unchanged files and rows in %s\n", static_cast<long long>(files),
              unchanged.root.c_str());
  std::fflush(stdout);

  e2e::DevService svc({"--user", "bench@example.com:pw", "--group", "1:Bench:bench@example.com"});
  if (!svc.ok()) return std::fprintf(stderr, "devservice did not start\n"), 1;
  auto token = mervox::download::AuthToken(base::Context::Background(),
                                           svc.URL() + "/api/v1/users/verifylong", "pw");
  if (!token) return std::fprintf(stderr, "%s\n", token.error().Text().c_str()), 1;
  const std::string uploadURL = svc.URL() + "/api/v1/files/upload";
  Folder fresh;
  if (!fresh.error.empty()) return std::fprintf(stderr, "%s\n", fresh.error.c_str()), 1;
  fresh.MakeFiles(newFiles, 1024, 100);

  mervox::network::NetworkDownCh down(1);
  base::Chan<std::string> status(1);
  double findSecs = 0;

  benchmark::RegisterBenchmark("find", [&](benchmark::State& state) {
    for (auto _ : state) findSecs = tidewell::bench::TimeCommand({"find", unchanged.root, "-printf", "%s %T@\n"});
    if (findSecs < 0) state.SkipWithError("find failed");
  })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("phase1-unchanged", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto total = unchanged.s.selectCurrentItemsCount(unchanged.ctx);
      if (!total) return state.SkipWithError(total.error().Text().c_str());
      if (auto err = unchanged.s.scanDirs(unchanged.ctx, false, "1", *total, down, status, "none",
                                          "http://127.0.0.1:9/unused", unchanged.root))
        return state.SkipWithError(err.Text().c_str());
    }
  })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  // Phases 2 and 3 of a folder's walk with its table's rule.
  auto walkFolder = [&](Folder& folder) {
    return mervox::walk::Start(
        folder.ctx,
        [&](const base::Context& c, const base::Chan<std::string>& st, mervox::upload::Client& up,
            const mervox::walk::DirUpdateCh& dirs, int64_t g, const std::string& full,
            const std::string& dir, const std::string& item) {
          return folder.s.updateWalkItem(c, st, up, dirs, g, full, dir, item);
        },
        [&](const base::Context& c, const std::string& p) { return folder.s.deletePath(c, p); },
        [&](const base::Context& c, int64_t g, const std::string& d) {
          return folder.s.setNowDirParentsLocalUpdatedAt(c, g, d);
        },
        down, status, *token, uploadURL, 1, folder.root);
  };
  benchmark::RegisterBenchmark("phase2-3-unchanged", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = walkFolder(unchanged);
      if (r.err) return state.SkipWithError(r.err.Text().c_str());
      if (r.isDBUpdated) return state.SkipWithError("the unchanged walk changed the table");
    }
  })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("phase2-3-first-walk", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = walkFolder(fresh);
      if (r.err) return state.SkipWithError(r.err.Text().c_str());
    }
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(newFiles), benchmark::Counter::kIsRate);
  })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

  // The walk's own lines would drown the report.
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) base::Stdout().SetFd(null);
  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double phase1 = reporter.Seconds("phase1-unchanged");
  const double unchangedWalk = reporter.Seconds("phase2-3-unchanged");
  const double walk = reporter.Seconds("phase2-3-first-walk");
  const double floor = static_cast<double>(newFiles) * 0.050;
  std::printf("\nphase 1, %lld unchanged files: %.3f s, find: %.3f s, ratio %.2f (target <= 10)\n",
              static_cast<long long>(files), phase1, findSecs, findSecs > 0 ? phase1 / findSecs : 0.0);
  std::printf("phases 2-3, %lld unchanged files: %.3f s, find: %.3f s, ratio %.2f\n",
              static_cast<long long>(files), unchangedWalk, findSecs,
              findSecs > 0 ? unchangedWalk / findSecs : 0.0);
  std::printf("phases 2-3, first walk of %lld files of 1 KiB: %.1f s (%.1f files/s), floor %.1f s "
              "(%.1f files/s), ratio %.2f (target <= 1.2)\n",
              static_cast<long long>(newFiles), walk, walk > 0 ? newFiles / walk : 0.0, floor,
              newFiles / floor, walk / floor);
  return 0;
}
