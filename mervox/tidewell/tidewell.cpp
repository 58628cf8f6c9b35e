/*
 * Connects the sync engine to the watcher, the walk, the download pass, the push client and the
 * updater through callbacks in one options object. DefaultOptions fills that object once per
 * process, and New copies it for each run to add an update phase that keeps state of its own. The
 * environment's time scale is applied separately to the intervals, the quiet time, the download
 * pass and the update timeout, so no single place scales them all. Stale temporary copies are
 * judged against a process start time taken when this code is loaded.
 */
#include "mervox/tidewell/tidewell.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "mervox/binary/binary.hpp"
#include "mervox/confdir/confdir.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/fileinfo/stability.hpp"
#include "mervox/pubsub/pubsub.hpp"
#include "mervox/server/pass.hpp"
#include "mervox/routes/routes.hpp"
#include "mervox/files/staletemps.hpp"
#include "mervox/ulimit/ulimit.hpp"
#include "mervox/walk/walk.hpp"
#include "mervox/watch/watch.hpp"

namespace mervox::tidewell {
namespace {

// Temporary copies last written before this moment belong to an ended agent.
const base::Time kProcessStart = base::Time::SystemNow();

}  // namespace

int64_t TimeScaleFromEnvironment() {
  const char* v = std::getenv("TIDEWELL_ENGINE_TIME_SCALE");
  if (!v || !*v) return 1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v, v + std::char_traits<char>::length(v), n);
  // The whole text must be used up: "5s" parses as 5 but stops at the s, so it gives 1. A number
  // too large for 64 bits sets ec and gives 1 as well. Reading *p is valid because the text ends
  // in a null byte.
  if (ec != std::errc() || *p != '\0' || n < 1) return 1;
  return n;
}

// Works on its own copy of the intervals. A scale of 1 or less returns them unchanged, which also
// keeps zero out of the division.
files::Intervals Scaled(files::Intervals iv, int64_t scale) {
  if (scale <= 1) return iv;
  // Integer division can reach zero for a large scale, so each wait is held at 1 ms or more and a
  // waiting loop never turns into a busy one.
  auto s = [scale](base::Duration& d) {
    d = std::max<base::Duration>(d / scale, base::milliseconds(1));
  };
  s(iv.failedCycleWait);
  s(iv.pushGrace);
  s(iv.pushRestartWait);
  // A tick is late when it comes the same 10 seconds after it was due as in
  // real time: a scaled margin would call a server check that merely took
  // half a second a sleep.
  const base::Duration lateMargin = iv.lateTick - iv.idleTick;
  // The margin has to be taken before this call changes idleTick. With a scale of 20, a 20 s tick
  // due late at 30 s becomes a 1 s tick due late at 11 s.
  s(iv.idleTick);
  iv.lateTick = iv.idleTick + lateMargin;
  s(iv.idleRescan);
  s(iv.messageWait);
  s(iv.eventWait);
  return iv;
}

// The static is initialized once even when several threads call this together, and each caller
// shares the same constant object. The intervals keep the scale read at that first call.
std::shared_ptr<const files::Options> DefaultOptions() {
  static const std::shared_ptr<const files::Options> opts = [] {
    auto o = std::make_shared<files::Options>();
    int64_t scale = TimeScaleFromEnvironment();
    if (scale > 1) base::Println("engine time scale:", scale);
    o->intervals = Scaled(files::Intervals{}, scale);
    // The quiet time is not among the engine's intervals, so it gets the scale through its own
    // setter.
    fileinfo::SetQuietTimeScale(scale);
    // The agent's configuration folder, named by the one function both use.
    o->confDir = confdir::ConfDirPath().value_or("");
    o->exitAfterCycle = [] { return binary::ReplacedOnDisk(); };
    o->setMaxOpenFiles = [] { return ulimit::SetMax(); };
    // The stop function shares ownership of the client, so the client stays alive for as long as
    // the engine holds that function, even after this callback has returned.
    o->startWatch = [](const std::string& walkPath) -> base::Result<files::Options::Watch> {
      auto c = watch::Client::Start(walkPath);
      if (!c) return c.error();
      std::shared_ptr<watch::Client> client(std::move(*c));
      return files::Options::Watch{client->Events(), [client] { client->Stop(); }};
    };
    // Captures a copy of the folder name and not o itself: a callback stored in o that owned o
    // would form a cycle and keep it from being freed. Both cleanups run before either result is
    // looked at, so a failure to remove temporary copies does not prevent the staging reset. If
    // both fail, the first error is the one returned.
    o->phases.runStart = [confDir = o->confDir](const std::string& walkPath) -> base::Error {
      auto n = files::RemoveStaleTemps(walkPath, kProcessStart, base::Time::SystemNow());
      auto staged = files::ResetStagingDir(files::StagingDir(confDir, walkPath));
      if (!n.ok()) return n.error();
      return staged.ok() ? base::Error() : staged.error();
    };
    o->phases.statsV2 = [](const base::Context& ctx, const std::string& token,
                           const std::string& url, int64_t groupID) {
      return download::StatsV2(ctx, token, url, groupID);
    };
    o->phases.push = [](const base::Context& ctx, const std::string& host,
                        const std::string& token, bool useTLS, const std::string& wsPath,
                        const std::string& room,
                        const std::function<void(std::string)>& onMessage) {
      auto c = pubsub::Client::NewClientWithBearerToken(host, token, useTLS, wsPath, room);
      // The handler refers to the caller's onMessage, so it may run only while this call lasts.
      // Each message is copied into a string before it is passed on, and the handler reports
      // success whatever onMessage did with it.
      return c->Start(ctx, [&onMessage](std::string_view m) {
        onMessage(std::string(m));
        return base::Error();
      });
    };
    o->phases.scanDirs = [](files::Server& srv, const base::Context& ctx, bool zero,
                            const std::string& phase, int64_t total,
                            const network::NetworkDownCh& networkDownCh,
                            const files::StatusCh& statusCh, const std::string& token,
                            const std::string& uploadURL, const std::string& walkPath) {
      return srv.scanDirs(ctx, zero, phase, total, networkDownCh, statusCh, token, uploadURL,
                          walkPath);
    };
    o->phases.walk = [](files::Server& srv, const base::Context& ctx,
                        const network::NetworkDownCh& networkDownCh,
                        const files::StatusCh& statusCh, const std::string& token,
                        const std::string& uploadURL, int64_t groupID,
                        const std::string& walkPath) -> base::Result<bool> {
      // The walk's callbacks reach the tables through this pointer, so srv must outlive the walk.
      // The pointer is captured by value, which leaves the callbacks independent of this
      // function's parameters.
      files::Server* s = &srv;
      walk::Result r = walk::Start(
          ctx,
          [s](const base::Context& c, const base::Chan<std::string>& st, upload::Client& up,
              const walk::DirUpdateCh& dirs, int64_t g, const std::string& full,
              const std::string& dir, const std::string& item) {
            return s->updateWalkItem(c, st, up, dirs, g, full, dir, item);
          },
          [s](const base::Context& c, const std::string& p) { return s->deletePath(c, p); },
          [s](const base::Context& c, int64_t g, const std::string& d) {
            return s->setNowDirParentsLocalUpdatedAt(c, g, d);
          },
          networkDownCh, statusCh, token, uploadURL, groupID, walkPath);
      // A failed walk reports just its error; whether it had already updated rows is not passed
      // on.
      if (r.err) return r.err;
      return r.isDBUpdated;
    };
    o->phases.server = [confDir = o->confDir](files::Server& srv, const base::Context& ctx,
                          const network::NetworkDownCh& networkDownCh,
                          const std::string& downloadFileURL, const std::string& downloadListURL,
                          const files::StatusCh& statusCh, const std::string& token,
                          int64_t groupID, const std::string& walkPath, base::Time dirsTS,
                          base::Time filesTS) -> base::Result<bool> {
      // Built anew for each pass, so nothing set here carries over to the next one or to another
      // folder.
      server::PassInputs in;
      in.ctx = ctx;
      server::BindTable(in, srv);
      in.networkDownCh = networkDownCh;
      in.downloadFileBaseURL = downloadFileURL;
      in.downloadListURL = downloadListURL;
      in.statusCh = statusCh;
      in.authToken = token;
      in.groupID = groupID;
      in.walkPath = walkPath;
      in.dirsTS = dirsTS;
      in.filesTS = filesTS;
      // Must name the same folder that runStart resets. Both derive it from confDir and walkPath,
      // so a change to one has to be made to the other.
      in.downloadOptions.stagingDir = files::StagingDir(confDir, walkPath);
      in.downloadOptions.timeScale = TimeScaleFromEnvironment();
      server::PassResult r = server::Start(in);
      if (r.err) return r.err;
      return r.rescanRequired;
    };
    return o;
  }();
  return opts;
}

files::Queues New(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
                  const std::string& authToken, const std::string& host, bool useSSL,
                  const std::string& wsPath, int64_t groupID, const std::string& dbPath,
                  const std::string& walkPath) {
  auto table = routes::NewV1(host, useSSL, wsPath);
  // The self-update check says "no update" and "not possible" once per run.
  auto opts = std::make_shared<files::Options>(*DefaultOptions());
  // The update callback below shares ownership of this object, so it lives as long as the run's
  // options, and the raw pointer handed to the updater stays valid during the call.
  auto notices = std::make_shared<binary::RunNotices>();
  // One attempt per published executable for the whole process, whichever
  // folder's cycle meets it first; what an interrupted one left goes first.
  static binary::UpdateAttempts attempts;
  static std::once_flag leftovers;
  // Runs before the first engine run is started, so it cannot remove files of an update begun by a
  // run from here. Failure is ignored, and an unknown executable path also counts as done: later
  // calls do not try again.
  std::call_once(leftovers, [] {
    if (auto exe = binary::ExecutablePath()) (void)binary::RemoveLeftoverUpdates(*exe);
  });
  // Copying the options copies the pointer to the safe points, not what it points to, so the exit
  // below waits on the object that other runs use too.
  opts->phases.update = [notices, points = opts->safePoints](const base::Context& ctx, bool runBeta,
                                                             const std::string& binBaseURL,
                                                             const fileinfo::StatsV2& stats) {
    binary::UpdateOptions uo;
    uo.notices = notices.get();
    uo.attempts = &attempts;
    // The floor here is a full second, unlike the 1 ms of the intervals, since an update still
    // needs real time however large the scale.
    uo.timeout = std::max<base::Duration>(binary::kUpdateTimeout / TimeScaleFromEnvironment(),
                                          base::seconds(1));
    // The new executable is in place: the process ends as soon as the
    // other folders' runs are at a safe point (this one is: it checks for
    // updates only before its phases and while it idles).
    uo.exit = [points, ctx](int status) {
      (void)points->ExitWhenQuiet(ctx, [status] { base::Exit(status); });
    };
    return binary::Update(ctx, runBeta, binBaseURL, stats, uo);
  };
  return files::New(ctx, sleepWakeCh, authToken, table, groupID, dbPath, walkPath, opts);
}

}  // namespace mervox::tidewell
