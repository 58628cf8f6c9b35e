// Downloads from devservice on loopback: one large file through the agent's
// downloader (ranged parts, the check of the temporary file, the copy into
// place and its check) against `curl -o` of the same address in the same
// run, and a download pass of many small files into an empty folder.
// Prints the ratios and where the downloader's time goes.
// TIDEWELL_BENCH_DOWNLOAD_MIB sets the large file's size (1024 by default),
// TIDEWELL_BENCH_SMALL_FILES the number of small files (1000).
#include <cstdio>

#include "base/json.hpp"
#include "bench/bench_util.hpp"
#include "mervox/download/downloader.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/conflict.hpp"
#include "mervox/files/server.hpp"
#include "mervox/network/http_client.hpp"
#include "mervox/server/pass.hpp"
#include "tests/support/child.hpp"

namespace {

using namespace mervox;
using tidewell::bench::TimeCommand;

// What the benchmarks need to reach the running service. The url is known only after the child has
// printed its port, and the token only after a request to that url, so main fills the fields in
// this order.
struct Service {
  std::unique_ptr<testsupport::Child> child;
  std::string url;
  std::string token;
};

// Benchmark functions receive nothing but a State, so main hands them its set-up through these
// globals. All are set before the first benchmark runs.
Service g_svc;
std::string g_big;      // the large file's local copy
std::string g_bigHash;  // its content hash
int64_t g_bigSize = 0;
std::string g_work;
int g_smallFiles = 0;

// Runs curl through the shell and returns what it printed, or an empty string if the shell could
// not be started. Each argument is wrapped in single quotes, so none may contain a single quote.
// The exit status is not passed on: callers judge success by the reply's text.
std::string Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

// Posts json to one of the service's /_dev/ addresses. Success means that the reply holds "OK" in
// quotes or the word true anywhere.
bool Control(const std::string& name, const std::string& json) {
  const std::string reply =
      Curl({"-X", "POST", "--data-binary", json, g_svc.url + "/_dev/" + name});
  return reply.find("\"OK\"") != std::string::npos || reply.find("true") != std::string::npos;
}

// The large file goes in as another device's upload: the record, then its content.
bool UploadBig() {
  // Group, path, size, hash and mode here must agree with the record that BM_Downloader builds,
  // because that one describes the same file to the downloader.
  fileinfo::File rec;
  rec.GroupID = 7;
  rec.Path = rec.Name = "big.bin";
  rec.Size = g_bigSize;
  rec.Hash = g_bigHash;
  rec.Mode = 0644;
  rec.ModTime = rec.ChangeTime = rec.LocalUpdatedAt = base::Time::SystemNow();
  auto json = fileinfo::ToJSON(rec);
  if (!json) return false;
  // --form-string sends a value literally, whereas -F would give a leading @ or < a special
  // meaning. Both requests share these fields.
  const std::vector<std::string> common = {"-H",
                                           "Authorization: Bearer " + g_svc.token,
                                           "--form-string",
                                           "json=" + *json,
                                           "--form-string",
                                           "filename=big.bin"};
  // The first request carries only the record. Its reply is not examined; the outcome is decided
  // by the second one.
  auto first = common;
  first.push_back(g_svc.url + "/api/v1/files/upload");
  Curl(first);
  auto second = common;
  // Here -F is wanted: the @ makes curl send the file's content as a form part.
  second.insert(second.end(), {"-F", "file=@" + g_big + ";type=application/octet-stream",
                               g_svc.url + "/api/v1/files/upload"});
  const std::string reply = Curl(second);
  if (reply.find("uploaded") == std::string::npos)
    std::fprintf(stderr, "upload: %s\n", reply.c_str());
  return reply.find("uploaded") != std::string::npos;
}

std::string BigURL() { return g_svc.url + "/api/v1/files/download/7/big.bin"; }

// Times the whole path of one download, including the creation of the client and its cancellation,
// since both happen while the timer runs.
void BM_Downloader(benchmark::State& state) {
  auto rec = std::make_shared<fileinfo::File>();
  rec->GroupID = 7;
  rec->Path = rec->Name = "big.bin";
  rec->Size = g_bigSize;
  rec->Hash = g_bigHash;
  rec->Mode = 0644;
  const std::string root = g_work + "/folder";
  std::filesystem::create_directories(root);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration must find the destination absent, or it would not measure a fresh download.
    // Removing a file that does not exist is no error, so the first iteration passes too.
    std::filesystem::remove(root + "/big.bin");
    state.ResumeTiming();
    auto made = download::Client::New(base::Context::Background(), base::Chan<std::string>(1),
                                      network::NetworkDownCh(1), g_svc.token,
                                      g_svc.url + "/api/v1/files/download");
    download::DownloaderFileInput in{nullptr, 7, root, root + "/big.bin", rec};
    base::Error err = made.client->downloadFile(base::Context::Background(), in);
    made.client->Cancel();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
}

// The steps of one download on their own.
void BM_Transfer(benchmark::State& state) {
  // Only the transfer in parts is timed. The result names a temporary folder that is left to the
  // caller, so it is removed with the timer paused; otherwise every iteration would leave another
  // copy of the large file on disk.
  for (auto _ : state) {
    auto d = download::downloadConcurrent(base::Context::Background(), g_svc.token, BigURL(),
                                          "bench", download::kPartSize, g_bigSize);
    if (!d) {
      state.SkipWithError(d.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    download::RemoveTempDir(d->tempDirPath);
    state.ResumeTiming();
  }
}
void BM_HashOnce(benchmark::State& state) {
  // Hashes the local copy, the same bytes that the service hands out, so the figure can be set
  // beside the downloader's total.
  for (auto _ : state) benchmark::DoNotOptimize(filehash::FileHash(g_big, "big.bin"));
}
void BM_CopyIntoPlace(benchmark::State& state) {
  const std::string dst = g_work + "/copy.bin";
  for (auto _ : state) {
    if (auto err = fileinfo::CopyFile(g_big, dst)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
}

void BM_CurlO(benchmark::State& state) {
  const std::string out = g_work + "/curl.bin";
  for (auto _ : state) {
    // The time is the wall time of the whole curl process, its start included. It reaches the
    // library through SetIterationTime, which is why this benchmark is registered with
    // UseManualTime.
    double s = TimeCommand(
        {"curl", "-s", "-o", out, "-H", "Authorization: Bearer " + g_svc.token, BigURL()});
    if (s < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(s);
  }
}

// ---- many small files in one pass ---------------------------------------------

void BM_SmallFilesPass(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder and a new database for each iteration (small0, then small1), so that a pass
    // never finds files or rows left by the one before.
    const std::string root = g_work + "/small" + std::to_string(n++);
    std::filesystem::create_directories(root);
    auto storeCtx = base::Context::Background();
    // The database lies beside the folder (small0.db next to small0), outside the path that the
    // pass walks.
    auto store = rowsmith::dblocker::Store::New(storeCtx, "sqlite3", root + ".db",
                                                base::seconds(120), false);
    if (!store) {
      state.SkipWithError(store.error().Text().c_str());
      return;
    }
    files::Server s;
    s.DB = *store;
    s.DBStruct = files::FilesStruct();
    (void)s.createTable(storeCtx);
    (void)s.addIndexes(storeCtx);
    server::PassInputs in;
    server::BindTable(in, s);
    in.downloadFileBaseURL = g_svc.url + "/api/v1/files/download";
    in.downloadListURL = g_svc.url + "/api/v1/files/downloadlist";
    in.authToken = g_svc.token;
    // Group 8 holds the small files that main puts in; the large file is in group 7 and so stays
    // out of this pass.
    in.groupID = 8;
    in.walkPath = root;
    state.ResumeTiming();
    server::PassResult r = server::Start(in);
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      return;
    }
  }
  state.counters["files"] = g_smallFiles;
}

}  // namespace

int main(int argc, char** argv) {
  tidewell::bench::TempDir dir;
  g_work = dir.path();
  // The shift turns MiB into bytes: 1024 << 20 is 1073741824.
  g_bigSize = tidewell::bench::EnvInt("TIDEWELL_BENCH_DOWNLOAD_MIB", 1024) << 20;
  g_smallFiles = static_cast<int>(tidewell::bench::EnvInt("TIDEWELL_BENCH_SMALL_FILES", 1000));

  testsupport::ChildOptions o;
  // Port 0 lets the system pick a free port, which is then read from the child's output. Groups 7
  // and 8 are the ones that the uploads and benchmarks name.
  o.args = {DEVSERVICE_BINARY,     "--listen", "127.0.0.1:0",           "--data",
            g_work + "/data",      "--user",   "b@example.com:pw",      "--group",
            "7:Big:b@example.com", "--group",  "8:Small:b@example.com", "--test-controls"};
  std::filesystem::create_directories(g_work + "/data");
  auto c = testsupport::Child::Start(o);
  // The first text may arrive before the digits of the port, hence the second wait for a line
  // break before the output is parsed.
  if (!c.ok() || !(*c)->WaitStdout("listening: 127.0.0.1:", base::seconds(20)) ||
      !(*c)->WaitStdout("\n", base::seconds(5))) {
    std::fprintf(stderr, "devservice did not start\n");
    return 1;
  }
  g_svc.child = std::move(*c);
  const std::string out = g_svc.child->Stdout();
  g_svc.url =
      "http://127.0.0.1:" + std::to_string(std::atoi(out.c_str() + out.find("127.0.0.1:") + 10));
  auto token = download::AuthToken(base::Context::Background(),
                                   g_svc.url + "/api/v1/users/verifylong", "pw");
  if (!token) {
    std::fprintf(stderr, "token: %s\n", token.error().Text().c_str());
    return 1;
  }
  g_svc.token = *token;

  std::printf("preparing a %lld MiB file and %d small files ...\n",
              static_cast<long long>(g_bigSize >> 20), g_smallFiles);
  g_big = g_work + "/big.bin";
  tidewell::bench::MakeCachedFile(g_big, g_bigSize);
  // The hash must exist before UploadBig, which writes it into the record.
  auto h = filehash::FileHash(g_big, "big.bin");
  if (h) g_bigHash = h->fileHash;
  if (!h || !UploadBig()) {
    std::fprintf(stderr, "the large file did not go in\n");
    return 1;
  }
  // Spreads the files over 20 folders: number 27 becomes d7/f27.txt, and 1000 files make 50 per
  // folder. Only numbers vary in the JSON, so nothing needs escaping.
  for (int i = 0; i < g_smallFiles; ++i) {
    const std::string json = "{\"group\":8,\"path\":\"d" + std::to_string(i % 20) + "/f" +
                             std::to_string(i) + ".txt\",\"content\":\"small file " +
                             std::to_string(i) + "\"}";
    if (!Control("put", json)) {
      std::fprintf(stderr, "put failed\n");
      return 1;
    }
  }

  // The names given here are the keys used for the report below. The reporter cuts a name at its
  // first slash, which drops suffixes such as "/iterations:3", so a name must not contain a slash
  // itself.
  benchmark::RegisterBenchmark("Downloader", BM_Downloader)
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("curl_o", BM_CurlO)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Transfer", BM_Transfer)
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HashOnce", BM_HashOnce)
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CopyIntoPlace", BM_CopyIntoPlace)
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SmallFilesPass", BM_SmallFilesPass)
      ->Iterations(2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // Flags such as --benchmark_filter are read only now, so all files are prepared whichever
  // benchmarks are chosen.
  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double ours = reporter.Seconds("Downloader"), curl = reporter.Seconds("curl_o");
  const double mib = static_cast<double>(g_bigSize) / (1 << 20);
  // The reporter answers 0 for a benchmark that did not run, so this check also prevents a
  // division by zero. Rates are the inverse of times, hence curl / ours: with 2 s for ours and 1.5
  // s for curl, the ratio is 0.75.
  if (ours > 0 && curl > 0) {
    std::printf("\ndownloader: %.0f MiB/s, curl -o: %.0f MiB/s, ratio %.2f of curl's rate\n",
                mib / ours, mib / curl, curl / ours);
    std::printf(
        "where the time goes: transfer in parts %.2f s, one hash %.2f s (two are made),"
        " a copy into place (only across file systems) %.2f s, of %.2f s\n",
        reporter.Seconds("Transfer"), reporter.Seconds("HashOnce"),
        reporter.Seconds("CopyIntoPlace"), ours);
  }
  // Seconds is the mean of one pass, so the count of files in one pass is the right numerator:
  // 1000 files in 4 s are 250 per second.
  if (double s = reporter.Seconds("SmallFilesPass"); s > 0)
    std::printf("small files: %d in %.2f s, %.0f files per second\n", g_smallFiles, s,
                g_smallFiles / s);
  benchmark::Shutdown();
  return 0;
}
