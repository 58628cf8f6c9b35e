// files/engine: one engine run of a watched folder and its sync cycles.
//
// New starts an engine run on a task of its own and returns its two queues:
// the status texts (capacity 1, newest kept) and the run's one result, after
// which both are closed (the result first). The run raises the open-files
// limit, opens the folder's database behind a lock store, makes the table
// "files", watches the folder and runs one sync cycle after the other: at
// once after a cycle that ended normally, 30 seconds after one that failed.
//
// A cycle (StartCycle) prepares itself (the log file, the push channel with
// its one-second grace, the statistics metadata and the self-update check),
// tidies the table, runs the phases that bring folder and service into
// agreement, and then idles on a 20-second tick until a push message, a file
// event, a sleep or wake, a late tick, 30 idle minutes or a statistics
// mismatch ends it. The phases are reached through the Phases table, so each
// plugs in where it is built; a missing one fails the cycle with
// "<name>: not available in this build", it never pretends to succeed.
//
// All waits go through the run context's clock, and every interval is a
// setting (Intervals), so tests run on a manual clock. Thread-safety: a run
// is owned by its task; the queues are safe for any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/conf/conf.hpp"
#include "mervox/fileinfo/stats.hpp"
#include "mervox/files/server.hpp"
#include "mervox/network/network_down.hpp"
#include "mervox/routes/routes.hpp"
#include "notify/event.hpp"

namespace mervox::files {

using StatusCh = base::Chan<std::string>;

// The calls a cycle makes into the other parts of the engine and the service.
struct Phases {
  // Phase 1 and the recheck of phase 4: (phase "1" or "4", the row count).
  std::function<base::Error(Server&, const base::Context&, bool zeroServerUpdatedAt,
                            const std::string& phase, int64_t total,
                            const network::NetworkDownCh&, const StatusCh&,
                            const std::string& authToken, const std::string& uploadURL,
                            const std::string& walkPath)>
      scanDirs;
  // Phases 2 and 3; true when directories were marked as changed.
  std::function<base::Result<bool>(Server&, const base::Context&, const network::NetworkDownCh&,
                                   const StatusCh&, const std::string& authToken,
                                   const std::string& uploadURL, int64_t groupID,
                                   const std::string& walkPath)>
      walk;
  // One pass of phases 5 and 6; true when the pass changed the folder.
  std::function<base::Result<bool>(
      Server&, const base::Context&, const network::NetworkDownCh&,
      const std::string& downloadFileURL, const std::string& downloadListURL, const StatusCh&,
      const std::string& authToken, int64_t groupID, const std::string& walkPath,
      base::Time dirsTS, base::Time filesTS)>
      server;
  std::function<base::Result<fileinfo::StatsV2>(const base::Context&, const std::string& authToken,
                                                const std::string& url, int64_t groupID)>
      statsV2;
  // The self-update check; may replace the executable and end the process.
  std::function<base::Error(const base::Context&, bool runBeta, const std::string& binBaseURL,
                            const fileinfo::StatsV2&)>
      update;
  // Runs the push channel until it ends (or ctx ends); calls onMessage for
  // each message, in order, waiting while it runs.
  std::function<base::Error(const base::Context&, const std::string& host,
                            const std::string& authToken, bool useTLS, const std::string& wsPath,
                            const std::string& room,
                            const std::function<void(std::string)>& onMessage)>
      push;
  // Called once when a run starts on a folder (the clean-up of stale hidden
  // temporary files); its error is printed and the run goes on.
  std::function<base::Error(const std::string& walkPath)> runStart;
};

// The waits of the engine.
struct Intervals {
  base::Duration failedCycleWait = base::seconds(30);
  base::Duration pushGrace = base::seconds(1);
  base::Duration pushRestartWait = base::seconds(2);
  base::Duration idleTick = base::seconds(20);
  base::Duration lateTick = base::seconds(30);
  base::Duration idleRescan = base::minutes(30);
  base::Duration messageWait = base::seconds(10);
  base::Duration eventWait = base::seconds(5);
};

struct Options {
  Phases phases;
  Intervals intervals;
  // The clock of the engine's own waits (the intervals above); nullptr: the
  // run context's. Database lock time-outs always use the context's clock.
  base::Clock* clock = nullptr;
  // The configuration folder ("tidewell.log", "mervox.log"); empty: the
  // agent's (confdir::ConfDirPath).
  std::string confDir;
  // Raises the open-files limit (ulimit::SetMax in the agent).
  std::function<base::Error()> setMaxOpenFiles;
  // Starts the folder watch and gives its event queue; the stop function is
  // called when the run ends.
  struct Watch {
    notify::EventChan events;
    std::function<void()> stop;
  };
  std::function<base::Result<Watch>(const std::string& walkPath)> startWatch;
  // True once the agent is to end when a cycle is over (its executable was
  // replaced on disk, so the app starts the new one): the cycle then ends
  // where it would idle, and the run ends the process with status 1 once
  // every other run that shares safePoints is at a safe point too (idle, or
  // between cycles), so that no folder's phases are cut short.
  std::function<bool()> exitAfterCycle;
  // Where the runs of this process may be ended; copies of the options
  // share it.
  std::shared_ptr<SafePoints> safePoints = std::make_shared<SafePoints>();
  // Ends the process (base::Exit when empty); tests catch it.
  std::function<void(int)> exit;
};

// What outlives one cycle inside a run.
struct RunState {
  conf::Config conf;
  int64_t statsCount = 0;
  int64_t downloadsCount = 0;
};

struct Queues {
  StatusCh statusCh;
  base::Chan<base::Error> errCh;
};

// Starts one engine run (see above). Never fails; errors come on errCh.
Queues New(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
           const std::string& authToken, std::shared_ptr<const routes::Routes> routes,
           int64_t groupID, const std::string& dbPath, const std::string& walkPath,
           std::shared_ptr<const Options> opts);

// The run itself, on the caller's task.
base::Error startRepeater(const base::Context& ctx, const StatusCh& statusCh,
                          const base::Chan<bool>& sleepWakeCh, const std::string& authToken,
                          const routes::Routes& routes, int64_t groupID,
                          const std::string& dbPath, const std::string& walkPath,
                          const Options& opts);

// One sync cycle. No error: the next one may start at once.
base::Error StartCycle(Server& srv, RunState& st, const Options& opts,
                       const base::Context& parentCtx, const network::NetworkDownCh& networkDownCh,
                       const notify::EventChan& events, const StatusCh& statusCh,
                       const base::Chan<bool>& sleepWakeCh, const routes::Routes& routes,
                       const std::string& authToken, int64_t groupID, const std::string& walkPath);

// The status a failed cycle leaves while the service answers with a server
// error (5xx, other than those taken for a network failure), for example
// "Service error - retrying: bad status: 503 Service Unavailable"; "" for
// other errors.
std::string ServiceErrorStatus(const base::Error& err);

// Waits d on the clock; ctx's error when it ends first.
base::Error SleepOn(const base::Context& ctx, base::Clock& clock, base::Duration d);

}  // namespace mervox::files
