// Runs the walk (phases 2 and 3) of one folder in a process of its own, so
// that a test can run it without privileges:
//   local_walk_helper DB FOLDER UPLOAD_URL TOKEN GROUP
// prints "walk: <isDBUpdated 0|1> <error text>" and exits 0.
#include <cstdlib>
#include <string>

#include "base/output.hpp"
#include "mervox/files/server.hpp"
#include "tests/e2e/ahead_clock.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    base::Eprintf("usage: local_walk_helper DB FOLDER UPLOAD_URL TOKEN GROUP");
    return 2;
  }
  static e2e::AheadClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  auto store = rowsmith::dblocker::Store::New(ctx, "sqlite3", argv[1], base::seconds(120), false);
  if (!store) {
    base::Eprintf("store: {}", store.error().Text());
    return 1;
  }
  mervox::files::Server s;
  s.DB = *store;
  s.DBStruct = mervox::files::FilesStruct();
  mervox::network::NetworkDownCh down(1);
  base::Chan<std::string> status(1);
  const int64_t group = std::atoll(argv[5]);
  auto r = mervox::walk::Start(
      ctx,
      [&](const base::Context& c, const base::Chan<std::string>& st, mervox::upload::Client& up,
          const mervox::walk::DirUpdateCh& dirs, int64_t g, const std::string& full,
          const std::string& dir, const std::string& item) {
        return s.updateWalkItem(c, st, up, dirs, g, full, dir, item);
      },
      [&](const base::Context& c, const std::string& p) { return s.deletePath(c, p); },
      [&](const base::Context& c, int64_t g, const std::string& d) {
        return s.setNowDirParentsLocalUpdatedAt(c, g, d);
      },
      down, status, argv[4], argv[3], group, argv[2]);
  base::Println("walk:", r.isDBUpdated ? 1 : 0, r.err.Text());
  return 0;
}
