// The content hash of a large file in the page cache against the system's
// digest tools on the same file: `openssl dgst -sha256` (one digest at the
// best speed of the machine), `sha256sum`, and `sha256sum` followed by
// `md5sum`. Prints the ratios at the end. TIDEWELL_BENCH_HASH_MIB sets the
// file size (1024 MiB by default).
#include <cstdio>

#include "bench/bench_util.hpp"
#include "mervox/filehash/filehash.hpp"

namespace {

using tidewell::bench::TimeCommand;

// Set by main before any benchmark runs; the functions below all read this one file.
std::string g_path;

// Runs inside this process, so unlike the tools' figures its time includes no process start.
void BM_FileHash(benchmark::State& state) {
  for (auto _ : state) {
    auto h = mervox::filehash::FileHash(g_path, "big.bin");
    if (!h) {
      state.SkipWithError(h.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(h->fileHash);
  }
}

// Runs argv once per iteration and reports the child's wall time, so it must be registered with
// UseManualTime. A negative time means that the tool could not be started or did not exit with 0;
// the benchmark is then skipped and main finds no time for it.
void Command(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    double s = TimeCommand(argv);
    if (s < 0) {
      state.SkipWithError(("command failed: " + argv[0]).c_str());
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_OpensslDgstSha256(benchmark::State& state) {
  Command(state, {"openssl", "dgst", "-sha256", g_path});
}
void BM_Sha256sum(benchmark::State& state) { Command(state, {"sha256sum", g_path}); }
void BM_Md5sum(benchmark::State& state) { Command(state, {"md5sum", g_path}); }

}  // namespace

int main(int argc, char** argv) {
  tidewell::bench::TempDir dir;
  g_path = dir.path() + "/big.bin";
  const int64_t mib = tidewell::bench::EnvInt("TIDEWELL_BENCH_HASH_MIB", 1024);
  std::printf("preparing a %lld MiB file in the page cache ...\n", static_cast<long long>(mib));
  // Written and read back before timing starts, so that the first benchmark does not pay for a
  // cold cache.
  tidewell::bench::MakeCachedFile(g_path, mib << 20);

  constexpr int kIterations = 5;
  benchmark::RegisterBenchmark("FileHash", BM_FileHash)
      ->Iterations(kIterations)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // The names must match those passed to Seconds below and hold no slash, where the reporter cuts
  // them.
  benchmark::RegisterBenchmark("openssl_dgst_sha256", BM_OpensslDgstSha256)
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sha256sum", BM_Sha256sum)
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("md5sum", BM_Md5sum)
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.Seconds("FileHash");
  const double openssl = reporter.Seconds("openssl_dgst_sha256");
  const double sha = reporter.Seconds("sha256sum");
  const double md5 = reporter.Seconds("md5sum");
  // A run that was filtered out or failed reads as 0. All four are needed as terms of the ratios,
  // so leaving out even one benchmark ends with status 1.
  if (ours <= 0 || openssl <= 0 || sha <= 0 || md5 <= 0) {
    std::printf("ratios: missing a run\n");
    return 1;
  }
  // Seconds become milliseconds, and MiB / seconds gives the rate: 1024 MiB in 0.8 s prints 800.0
  // ms and 1280 MiB/s.
  std::printf("\nFileHash of %lld MiB: %.1f ms (%.0f MiB/s)\n", static_cast<long long>(mib),
              ours * 1e3, static_cast<double>(mib) / ours);
  // These are ratios of times, so below 1 means that FileHash is faster. The target is only
  // printed and does not affect the exit status.
  std::printf("ratio FileHash / openssl dgst -sha256:  %.2f (target at most 1.15)\n",
              ours / openssl);
  std::printf("ratio FileHash / sha256sum:             %.2f\n", ours / sha);
  // The two tools are timed apart and added: 2 s + 1.5 s against 2.1 s gives 0.60.
  std::printf("ratio FileHash / (sha256sum + md5sum):  %.2f\n", ours / (sha + md5));
  return 0;
}
