// Versioned writes and reads of the table "files": rows per second for
// inserting TIDEWELL_BENCH_ROWS new paths (100,000 by default), updating each
// (a new current version per path), and spooling every folder's current rows
// with CrawlToJSON and replaying them. The database is a real SQLite file in
// TIDEWELL_BENCH_DIR (the temporary folder by default): SQLite syncs each
// commit, so the figures depend on that folder's storage.
#include <cstdio>

#include "bench/bench_util.hpp"
#include "mervox/files/server.hpp"
#include "mervox/rowscrawler/rowscrawler.hpp"

namespace {

using mervox::fileinfo::File;
using rowsmith::structs::Value;

// Item and Crawl both divide the rows by this number, so they must share it: 100000 rows make
// folder0 to folder99.
constexpr int64_t kPerFolder = 1000;

// Members are destroyed in reverse order, so the server lets go of its database before dir removes
// the folder that holds it.
struct Env {
  std::unique_ptr<tidewell::bench::TempDir> dir;
  base::Context ctx = base::Context::Background();
  mervox::files::Server s;
  int64_t rows = 0;
};
// Points to main's local Env and is valid only while main runs.
Env* g = nullptr;

// Builds row i from its number alone, except for LocalUpdatedAt, so BM_Update can rebuild the path
// that BM_Insert wrote. Row 2345 is folder2/file2345.txt with size 3345.
File Item(int64_t i) {
  File f;
  f.GroupID = 1;
  f.Current = true;
  f.Dir = fmt::format("folder{}", i / kPerFolder);
  f.Name = fmt::format("file{}.txt", i);
  f.Path = f.Dir + "/" + f.Name;
  f.Size = 1000 + i;
  f.Mode = 0644;
  // No content is hashed: i in hexadecimal, padded to 64 and 32 digits, fills the digest places,
  // which makes the value distinct for each row.
  f.Hash =
      fmt::format("v1_sha256_{:064x}_md5_{:032x}_{}_text_plain_charset_utf-8.txt", i, i, f.Size);
  f.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  f.ChangeTime = f.ModTime;
  f.LocalUpdatedAt = base::Time::SystemNow();
  return f;
}

void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    for (int64_t i = 0; i < g->rows; ++i) {
      // The lock is taken anew for every row, so its cost is part of the figure.
      auto lock = g->s.DB->RWGetDB(0, g->ctx, "WalkItemUpdate", g->s.DB->DefaultTimeout());
      if (!lock) return state.SkipWithError(lock.error().Text().c_str());
      if (auto err = g->s.insertItemWithDB(g->ctx, *lock->DB(), Item(i)))
        return state.SkipWithError(err.Text().c_str());
    }
  }
  // kIsRate divides by the elapsed time but does not multiply by iterations. The plain row count
  // is therefore right only because main registers a single iteration.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(g->rows), benchmark::Counter::kIsRate);
}

void BM_Update(benchmark::State& state) {
  for (auto _ : state) {
    for (int64_t i = 0; i < g->rows; ++i) {
      File f = Item(i);
      // Relies on BM_Insert having filled an empty table in order, with ids counted from 1. The
      // size then changes by one, so that the new version differs from the stored one.
      f.FileID = i + 1;
      f.Size += 1;
      if (auto err = g->s.updateItem(g->ctx, f)) return state.SkipWithError(err.Text().c_str());
    }
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(g->rows), benchmark::Counter::kIsRate);
}

// Shared body of the two crawl benchmarks. Rows are summed from what each crawl reports, not taken
// from g->rows, so an empty table shows as a rate of 0.
void Crawl(benchmark::State& state, bool replay) {
  int64_t rows = 0;
  for (auto _ : state) {
    // The condition also covers a last folder that is not full: 2500 rows give folders 0, 1 and 2.
    for (int64_t folder = 0; folder * kPerFolder < g->rows; ++folder) {
      auto lock = g->s.DB->ReadGetDB(0, g->ctx, "updatedFilesToFile", base::hours(48));
      if (!lock) return state.SkipWithError(lock.error().Text().c_str());
      auto crawled = mervox::rowscrawler::CrawlToJSON(
          g->ctx, *lock->DB(),
          [](const base::Context& ctx, rowsmith::sqldb::Queryer& db, const std::string& id) {
            return g->s.selectCurrentDirsAtPathWithDB(ctx, db, id);
          },
          fmt::format("folder{}", folder),
          [](const base::Context&, const File& row) -> base::Result<mervox::rowscrawler::Filtered> {
            // Lets through rows that are current and not deleted, so the versions replaced by
            // BM_Update are not wanted here.
            return mervox::rowscrawler::Filtered{row.Current && !row.Deleted, row};
          });
      // Released before the replay, which works from the spool file and needs no database.
      lock->Release();
      if (!crawled) return state.SkipWithError(crawled.error().Text().c_str());
      rows += crawled->count;
      base::Error err;
      // The replay's callback does nothing, so the added time is that of reading and decoding.
      // Without a replay the spool file is deleted here, or one would stay behind for every
      // folder.
      if (replay) {
        err = mervox::rowscrawler::DecodeJSON(
            g->ctx, crawled->filePath,
            [](const base::Context&, const File&) { return base::Error(); });
      } else {
        ::unlink(crawled->filePath.c_str());
      }
      if (err) return state.SkipWithError(err.Text().c_str());
    }
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_CrawlToJSON(benchmark::State& state) { Crawl(state, false); }
void BM_CrawlAndDecodeJSON(benchmark::State& state) { Crawl(state, true); }

}  // namespace

int main(int argc, char** argv) {
  Env env;
  g = &env;
  const char* base = ::getenv("TIDEWELL_BENCH_DIR");
  // Must come before TempDir is built, because temp_directory_path reads TMPDIR. The 1 replaces a
  // value that is already set.
  if (base && *base) ::setenv("TMPDIR", base, 1);
  env.dir = std::make_unique<tidewell::bench::TempDir>();
  env.rows = tidewell::bench::EnvInt("TIDEWELL_BENCH_ROWS", 100000);
  auto store = rowsmith::dblocker::Store::New(env.ctx, "sqlite3", env.dir->path() + "/bench.db",
                                              base::seconds(120), false);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  env.s.DB = *store;
  env.s.DBStruct = mervox::files::FilesStruct();
  // The comma expression prints the error and then yields 1 as the exit status. The table has to
  // exist before the indexes are added to it.
  if (auto err = env.s.createTable(env.ctx))
    return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  if (auto err = env.s.addIndexes(env.ctx))
    return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  std::printf("%lld rows in %s\n", static_cast<long long>(env.rows), env.dir->path().c_str());

  using Fn = void (*)(benchmark::State&);
  // The order matters, since benchmarks run as registered: the insert fills the table, the update
  // needs those rows, and the crawls read the result. With a filter that leaves out the insert,
  // the others start from an empty table.
  const std::pair<const char*, Fn> runs[] = {{"insertItemWithDB", BM_Insert},
                                             {"updateItem", BM_Update},
                                             {"CrawlToJSON", BM_CrawlToJSON},
                                             {"CrawlToJSON+DecodeJSON", BM_CrawlAndDecodeJSON}};
  for (auto [name, fn] : runs) {
    // One iteration only, because a second would insert the same paths into a table that already
    // holds them.
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseRealTime()->Unit(
        benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  for (const char* name :
       {"insertItemWithDB", "updateItem", "CrawlToJSON", "CrawlToJSON+DecodeJSON"}) {
    const auto* c = reporter.Counters(name);
    // The pointer is null when the benchmark did not run, and the counter is absent when it
    // stopped early with an error, since it is set after the loop.
    if (c == nullptr || !c->count("rows_per_s")) {
      std::printf("%-24s no result\n", name);
      continue;
    }
    // The library has already divided the counter by the time, so the value is printed as it
    // stands.
    std::printf("%-24s %10.0f rows/s\n", name, c->at("rows_per_s").value);
  }
  return 0;
}
