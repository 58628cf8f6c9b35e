// The engine entry and the run's loop of cycles.
#include <sys/stat.h>

#include "base/output.hpp"
#include "base/timer.hpp"
#include "mervox/files/engine.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"
#include "rowsmith/dblocker/dblocker.hpp"

namespace mervox::files {

Queues New(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
           const std::string& authToken, std::shared_ptr<const routes::Routes> routes,
           int64_t groupID, const std::string& dbPath, const std::string& walkPath,
           std::shared_ptr<const Options> opts) {
  Queues q{StatusCh(1), base::Chan<base::Error>(0)};
  base::Go("engine", [=] {
    base::Error err = startRepeater(ctx, q.statusCh, sleepWakeCh, authToken, *routes, groupID,
                                    dbPath, walkPath, *opts);
    q.errCh.Send(err);  // waits for the registry
    q.errCh.Close();
    q.statusCh.Close();
  });
  return q;
}

base::Error startRepeater(const base::Context& ctx, const StatusCh& statusCh,
                          const base::Chan<bool>& sleepWakeCh, const std::string& authToken,
                          const routes::Routes& routes, int64_t groupID,
                          const std::string& dbPath, const std::string& walkPath,
                          const Options& opts) {
  // 1.
  network::SetStringCh(statusCh, "Starting ...");
  base::Println("Starting:", walkPath);
  // 2.
  if (opts.setMaxOpenFiles) {
    if (auto err = opts.setMaxOpenFiles()) return err;
  }
  // 3. The folder's database behind its lock store, closed with the run.
  auto store = rowsmith::dblocker::Store::New(ctx, "sqlite3", dbPath, base::seconds(120), false);
  if (!store) return store.error();
  // 4.
  Server srv;
  srv.DB = *store;
  srv.DBStruct = FilesStruct();
  RunState st;
  st.conf = conf::New(routes.Get("host"));
  if (auto err = srv.createTable(ctx)) return err;
  if (auto err = srv.addIndexes(ctx)) return err;
  if (opts.phases.runStart) {
    if (auto err = opts.phases.runStart(walkPath)) base::Println("run start error:", err.Text());
  }
  // 5. A folder that cannot be read holds the run until it is cancelled.
  struct stat sb;
  if (::stat(walkPath.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    network::CheckLock(ctx, statusCh, walkPath);
  // 6.
  if (!opts.startWatch) return base::Error::New("folder watch: not available in this build");
  auto watch = opts.startWatch(walkPath);
  if (!watch) return watch.error();
  struct StopWatch {
    std::function<void()> stop;
    ~StopWatch() {
      if (stop) stop();
    }
  } stopWatch{watch->stop};
  // 7.
  network::NetworkDownCh networkDownCh(1);
  // 8.
  do {
    base::Error err = StartCycle(srv, st, opts, ctx, networkDownCh, watch->events, statusCh,
                                 sleepWakeCh, routes, authToken, groupID, walkPath);
    if (!err) continue;
    base::Println("startClient error:", walkPath, err.Text());
    network::PermissionsCheckLock(ctx, statusCh, walkPath, err);
    if (network::IsConnectionError(err)) {
      base::Println("No internet access");
      network::SetStringCh(statusCh, "Connecting ...");
    }
    base::Clock& clock = opts.clock ? *opts.clock : ctx.clock();
    if (!SleepOn(ctx, clock, opts.intervals.failedCycleWait)) base::Println("Restarting:", walkPath);
  } while (!ctx.Err());
  return {};
}

}  // namespace mervox::files
