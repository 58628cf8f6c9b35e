// The engine entry and the run's loop of cycles.
#include "base/output.hpp"
#include "base/appexit.hpp"
#include "base/timer.hpp"
#include "mervox/confdir/confdir.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/files/engine.hpp"
#include "mervox/files/staletemps.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"
#include "rowsmith/dblocker/dblocker.hpp"

namespace mervox::files {

std::string ServiceErrorStatus(const base::Error& err) {
  if (network::IsConnectionError(err)) return "";
  // The innermost status error is the service's own answer; the errors
  // wrapped around it carry the caller's words.
  base::Error origin;
  for (base::Error e = err; e; e = e.Cause())
    if (e.Kind() == base::ErrorKind::Status) origin = e;
  if (!origin || !origin.Text().starts_with("bad status: 5")) return "";
  return "Service error - retrying: " + origin.Text();
}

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
  srv.runStartedAt = base::Time::SystemNow();
  srv.safePoints = opts.safePoints;
  srv.DB = *store;
  srv.DBStruct = FilesStruct();
  RunState st;
  st.conf = conf::New(routes.Get("host"));
  if (auto err = srv.createTable(ctx)) return err;
  if (auto err = srv.addIndexes(ctx)) return err;
  // What earlier runs could not place is asked for and counted again.
  if (auto err = srv.keepSkips(ctx)) return err;
  // The agent's own files are never synced, wherever the folder lies.
  confdir::AddOwn(opts.confDir.empty() ? confdir::ConfDirPath().value_or("") : opts.confDir);
  for (const char* side : {"", "-wal", "-shm", "-journal"}) confdir::AddOwn(dbPath + side);
  // 5. A folder that is missing, not a folder or cannot be read holds the
  // run, telling the user so, until it can be read (or the run is stopped).
  base::Clock& clock = opts.clock ? *opts.clock : ctx.clock();
  (void)network::HoldWhileUnreadable(base::WithClock(ctx, clock), statusCh, walkPath);
  if (opts.phases.runStart && !ctx.Err()) {
    if (auto err = opts.phases.runStart(walkPath)) base::Println("run start error:", err.Text());
  }
  // Rows are spooled in the agent's own folder, never in a folder of the
  // user's (staletemps.hpp).
  if (!opts.confDir.empty()) {
    const std::string spool = StagingDir(opts.confDir, walkPath);
    if (auto err = MakeStagingDir(spool))
      base::Println("spool folder error:", err.Text());
    else
      srv.spoolDir = spool;
  }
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
    if (opts.exitAfterCycle && opts.exitAfterCycle() && !ctx.Err()) {
      base::Println("executable replaced - exit after the cycle:", walkPath);
      const auto exitNow = [&opts] {
        if (opts.exit) {
          opts.exit(1);
        } else {
          base::Exit(1);
        }
      };
      // The other folders' runs finish the phases they are in first.
      if (opts.safePoints)
        (void)opts.safePoints->ExitWhenQuiet(ctx, exitNow);
      else
        exitNow();
      return {};
    }
    if (!err) continue;
    base::Println("startClient error:", walkPath, err.Text());
    network::PermissionsCheckLock(ctx, statusCh, walkPath, err);
    if (network::IsConnectionError(err)) {
      base::Println("No internet access");
      network::SetStringCh(statusCh, "Connecting ...");
    } else if (std::string text = ServiceErrorStatus(err); !text.empty()) {
      // The service failed the request (an upload, a list): the folder is
      // not in sync, and the status says why until the next cycle.
      network::SetStringCh(statusCh, text);
    }
    if (!SleepOn(ctx, clock, opts.intervals.failedCycleWait)) base::Println("Restarting:", walkPath);
  } while (!ctx.Err());
  return {};
}

}  // namespace mervox::files
