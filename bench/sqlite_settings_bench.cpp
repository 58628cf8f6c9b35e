// Versioned writes of the table "files" per second on disk, with the folder
// database's settings (WAL, synchronous=NORMAL) against the former ones (a
// rollback journal synced at every commit): inserting new paths, then a new
// current version of each. The database lies in TIDEWELL_BENCH_DIR (the
// temporary folder by default), which should be a real disk. Row counts:
// TIDEWELL_BENCH_ROWS (20,000) with the settings, TIDEWELL_BENCH_LEGACY_ROWS
// (1,000) without them, since each of those commits waits for the disk.
#include <cstdio>

#include "bench/bench_util.hpp"
#include "mervox/files/server.hpp"

namespace {

using mervox::fileinfo::File;

// Builds row i from its number alone, apart from LocalUpdatedAt, so Update can rebuild the path
// that Insert wrote. Item(1234) is folder1/file1234.txt with size 2234.
File Item(int64_t i) {
  File f;
  f.GroupID = 1;
  f.Current = true;
  f.Dir = fmt::format("folder{}", i / 1000);
  f.Name = fmt::format("file{}.txt", i);
  f.Path = f.Dir + "/" + f.Name;
  f.Size = 1000 + i;
  f.Mode = 0644;
  // No content is read: i itself, zero-padded in hex, fills both digests, so they differ from row
  // to row. For i = 10 they end in "a" and the size part is 1010.
  f.Hash = fmt::format("v1_sha256_{:064x}_md5_{:032x}_{}_text_plain_charset_utf-8.txt", i, i, f.Size);
  f.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  f.ChangeTime = f.ModTime;
  f.LocalUpdatedAt = base::Time::SystemNow();
  return f;
}

// Members are destroyed in reverse order, so s lets go of its store before dir goes. The
// constructor cannot return a failure, so it leaves the text in error, which main checks before
// any run.
struct Table {
  std::unique_ptr<tidewell::bench::TempDir> dir = std::make_unique<tidewell::bench::TempDir>();
  base::Context ctx = base::Context::Background();
  mervox::files::Server s;
  int64_t rows = 0;
  std::string error;

  Table(const std::string& dsnSuffix, int64_t n) : rows(n) {
    const std::string path = dir->path() + "/bench.db";
    // An empty suffix passes the bare path and so keeps the store's own settings; otherwise the
    // "file:" form carries the suffix as URI parameters.
    const std::string dsn = dsnSuffix.empty() ? path : "file:" + path + dsnSuffix;
    auto store = rowsmith::dblocker::Store::New(ctx, "sqlite3", dsn, base::seconds(120), false);
    if (!store) {
      error = store.error().Text();
      return;
    }
    s.DB = *store;
    s.DBStruct = mervox::files::FilesStruct();
    if (auto err = s.createTable(ctx)) error = err.Text();
    if (auto err = s.addIndexes(ctx)) error = err.Text();
  }
};

void Insert(benchmark::State& state, Table* t) {
  for (auto _ : state) {
    for (int64_t i = 0; i < t->rows; ++i) {
      // Taken anew for each row and held for one pass, so the rate includes the locking.
      auto lock = t->s.DB->RWGetDB(0, t->ctx, "WalkItemUpdate", t->s.DB->DefaultTimeout());
      if (!lock) return state.SkipWithError(lock.error().Text().c_str());
      if (auto err = t->s.insertItemWithDB(t->ctx, *lock->DB(), Item(i)))
        return state.SkipWithError(err.Text().c_str());
    }
  }
  // kIsRate divides by the elapsed time: 1,000 rows in 4 s give 250. A failed run returns earlier
  // and leaves no counter.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(t->rows), benchmark::Counter::kIsRate);
}

void Update(benchmark::State& state, Table* t) {
  for (auto _ : state) {
    for (int64_t i = 0; i < t->rows; ++i) {
      File f = Item(i);
      // Relies on Insert having filled a fresh table in order, with ids counting from 1: Item(0)
      // is row 1.
      f.FileID = i + 1;
      f.Size += 1;
      if (auto err = t->s.updateItem(t->ctx, f)) return state.SkipWithError(err.Text().c_str());
    }
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(t->rows), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = ::getenv("TIDEWELL_BENCH_DIR");
  // Must precede the tables, whose constructors create the temporary folders.
  if (base && *base) ::setenv("TMPDIR", base, 1);
  Table legacy("?_journal_mode=DELETE&_synchronous=FULL",
               tidewell::bench::EnvInt("TIDEWELL_BENCH_LEGACY_ROWS", 1000));
  Table wal("", tidewell::bench::EnvInt("TIDEWELL_BENCH_ROWS", 20000));
  for (Table* t : {&legacy, &wal})
    if (!t->error.empty()) return std::fprintf(stderr, "%s\n", t->error.c_str()), 1;
  std::printf("databases in %s and %s\n", legacy.dir->path().c_str(), wal.dir->path().c_str());

  // Order matters: each update run needs the rows its insert run left in the same table.
  const std::pair<std::string, std::function<void(benchmark::State&)>> runs[] = {
      {"insert-synced-journal", [&](benchmark::State& s) { Insert(s, &legacy); }},
      {"update-synced-journal", [&](benchmark::State& s) { Update(s, &legacy); }},
      {"insert-wal-normal", [&](benchmark::State& s) { Insert(s, &wal); }},
      {"update-wal-normal", [&](benchmark::State& s) { Update(s, &wal); }},
  };
  // One iteration only, as a second would insert the same paths again. Real time counts the waits
  // for the disk, which CPU time would leave out.
  for (const auto& [name, fn] : runs)
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->UseRealTime()->Unit(
        benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  tidewell::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Gives 0 for a run that was filtered out or failed; the ratio below then avoids dividing by it.
  auto rate = [&](const std::string& name) {
    const auto* c = reporter.Counters(name);
    return c && c->count("rows_per_s") ? c->at("rows_per_s").value : 0.0;
  };
  std::printf("\n");
  for (const std::string op : {"insert", "update"}) {
    const double before = rate(op + "-synced-journal"), after = rate(op + "-wal-normal");
    std::printf("%s: %8.0f rows/s before, %8.0f rows/s after, ratio %.1f (target: 10,000 rows/s, %s)\n",
                op.c_str(), before, after, before > 0 ? after / before : 0.0,
                after >= 10000 ? "met" : "missed");
  }
  return 0;
}
