// The sync cycle and its idle loop.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/output.hpp"
#include "base/path.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/confdir/confdir.hpp"
#include "mervox/files/engine.hpp"
#include "mervox/files/logsink.hpp"
#include "mervox/files/staletemps.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"

namespace mervox::files {
namespace {

using network::SetStringCh;

base::Error Missing(const char* name) {
  return base::Error::Format("{}: not available in this build", name);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The push channel of one cycle: its task hands messages and then its end
// result over, one at a time, and gives either up when the cycle ends.
struct Push {
  base::Chan<std::string> msgCh{0};
  base::Chan<base::Error> endCh{0};
  base::Chan<base::Unit> ended{0};  // closed when the task is done
};

// How long a cycle that ends waits for its push task to close its
// connection; a task that takes longer is left to finish on its own.
constexpr base::Duration kPushJoinLimit = base::seconds(5);

// Ends the cycle's context and waits (bounded) for the push task.
struct EndCycle {
  base::CancelFunc cancel;
  std::shared_ptr<Push> push;
  ~EndCycle() {
    cancel();
    if (!push) return;
    bool late = false;
    base::Select()
        .Recv<base::Unit>(push->ended)
        .Recv<base::Time>(base::After(kPushJoinLimit, base::RealClock()),
                          [&](auto) { late = true; })
        .Wait();
    if (late) base::Println("push channel still closing after the cycle ended");
  }
};

std::shared_ptr<Push> StartPush(const base::Context& ctx, const Phases& phases,
                                const routes::Routes& routes, const std::string& authToken,
                                int64_t groupID) {
  auto p = std::make_shared<Push>();
  auto run = phases.push;
  std::string host = routes.Get("host"), wsPath = routes.Get("wsPath");
  bool tls = routes.UsesSSL();
  std::string room = std::to_string(groupID);
  base::Go("push", [p, run, ctx, host, wsPath, tls, room, authToken] {
    base::Error err = run ? run(ctx, host, authToken, tls, wsPath, room,
                                [p, ctx](std::string m) { base::SendCtx(ctx, p->msgCh, m); })
                          : Missing("push channel");
    base::SendCtx(ctx, p->endCh, err);
    p->endCh.Close();
    p->msgCh.Close();
    p->ended.Close();
  });
  return p;
}

struct Cycle {
  Server& srv;
  RunState& st;
  const Options& opts;
  const Intervals& iv;
  const base::Context& ctx;
  const network::NetworkDownCh& networkDownCh;
  const notify::EventChan& events;
  const StatusCh& statusCh;
  const base::Chan<bool>& sleepWakeCh;
  const routes::Routes& routes;
  const std::string& authToken;
  int64_t groupID;
  const std::string& walkPath;
  Push& push;
  bool runBeta = false;
  std::string binBaseURL;

  base::Clock& clock() const { return opts.clock ? *opts.clock : ctx.clock(); }

  base::Result<fileinfo::StatsV2> Stats(const std::string& key) {
    if (!opts.phases.statsV2) return Missing("statistics");
    return opts.phases.statsV2(ctx, authToken, routes.Get(key), groupID);
  }
  base::Error Update(const fileinfo::StatsV2& s) {
    if (!opts.phases.update) return Missing("self-update");
    return opts.phases.update(ctx, runBeta, binBaseURL, s);
  }
  base::Error ScanDirs(bool zero, const std::string& phase, int64_t total) {
    if (!opts.phases.scanDirs) return Missing("stored-row check");
    return opts.phases.scanDirs(srv, ctx, zero, phase, total, networkDownCh, statusCh, authToken,
                                routes.Get("uploadURL"), walkPath);
  }

  void PrintAndLog(const std::string& line) {
    base::Stdout().Write(line);
    TW_LOG("{}", line);
  }

  // Prints the mismatch, the two records, and logs the same three lines.
  void Mismatch(const std::string& first, const fileinfo::StatsV2& server,
                const fileinfo::StatsV2& local) {
    auto describe = [](const char* label, const fileinfo::StatsV2& s) {
      return fmt::format(
          "{} files.StatsV2{{ItemsCount:{}, DirsCount:{}, ItemsSizeSum:{}, ServerUpdatedAt:{}, "
          "LastUpdated:{}}} \n",
          label, s.ItemsCount, s.DirsCount, s.ItemsSizeSum, s.ServerUpdatedAt.FormatRFC3339Nano(),
          s.LastUpdated.FormatRFC3339Nano());
    };
    PrintAndLog(first);
    PrintAndLog(describe("server stats:", server));
    PrintAndLog(describe("local stats:", local));
  }

  // Marks the cycle's phases as work that the end of the process waits for.
  struct Busy {
    SafePoints* points = nullptr;
    const void* who = nullptr;
    ~Busy() { Release(); }
    void Release() {
      if (points) points->Leave(who);
      points = nullptr;
    }
  } busy;

  base::Error Run() {
    // 9.
    base::Println("1 of 6 - Check for changes to local dirs and files:", walkPath);
    // A folder that cannot be read holds the cycle until it can.
    (void)network::HoldWhileUnreadable(base::WithClock(ctx, clock()), statusCh, walkPath);
    if (opts.safePoints) {
      if (!opts.safePoints->Enter(&srv)) {
        // The process ends once the other runs are at a safe point; this
        // one begins nothing more.
        base::Println("process ending - no new cycle:", walkPath);
        base::Select().Done(ctx).Wait();
        return ctx.Err();
      }
      busy.points = opts.safePoints.get();
      busy.who = &srv;
    }
    // 10.
    if (auto err = srv.deleteAllNotCurrent(ctx)) {
      base::Println("start deleteAllNotCurrent error:", err.Text());
      return err;
    }
    // 11. Rows without a service time: the previous cycles did not finish.
    auto zero = srv.selectAnyZeroServerUpdatedAt(ctx);
    if (!zero) return zero.error();
    if (*zero) {
      if (++st.downloadsCount >= 3) {
        PrintAndLog(fmt::format(
            "First walk not done - server - remove all files and sync again ({}): {} \n",
            st.downloadsCount, walkPath));
        if (auto err = srv.deleteAll(ctx)) {
          base::Println("start deleteAll error:", walkPath, err.Text());
          return err;
        }
        st.downloadsCount = 0;
      } else {
        PrintAndLog(fmt::format(
            "First walk not done - server - redownload all server file information count ({}): "
            "{} \n",
            st.downloadsCount, walkPath));
        if (auto err = srv.setAllNowLocalAndNilServerUpdatedAt(ctx))
          return err.Wrap("setAllNowLocalAndNilServerUpdatedAt error: " + err.Text());
      }
    } else {
      base::Stdout().Write(
          fmt::format("First walk done - server ({}): {} \n", st.downloadsCount, walkPath));
      st.downloadsCount = 0;
    }
    // 12.
    auto total = srv.selectCurrentItemsCount(ctx);
    if (!total) {
      base::Println("startClient UpdateLocalCount error:", total.error().Text());
      return total.error();
    }
    base::Println("file items count (including deleted):", walkPath, *total);

    // The files this cycle's checks let through, kept from phase 1 to
    // phase 4: the rescan does not read again the sizes of what the walk has
    // just read and not changed since.
    if (srv.settled) srv.settled->Clear();
    struct ForgetSettled {
      fileinfo::SettledFiles* settled;
      ~ForgetSettled() {
        if (settled) settled->Clear();
      }
    } forgetSettled{srv.settled.get()};
    // Phase 1.
    if (auto err = ScanDirs(*zero, "1", *total)) {
      base::Println("startClient checkLocal error:", err.Text());
      return err;
    }
    // Phases 2 and 3.
    if (!opts.phases.walk) return Missing("walk");
    auto dirsChanged = opts.phases.walk(srv, ctx, networkDownCh, statusCh, authToken,
                                        routes.Get("uploadURL"), groupID, walkPath);
    if (!dirsChanged) {
      base::Println("startClient checkWalk error:", dirsChanged.error().Text());
      return dirsChanged.error();
    }
    // Phase 4.
    SetStringCh(statusCh, "4 of 6 - Rescan - Check for changes to local files ...");
    base::Println("4 of 6 - Rescan - Check for changes to local files:", walkPath);
    if (*dirsChanged) {
      auto again = srv.selectCurrentItemsCount(ctx);
      if (!again) {
        base::Println("startClient UpdateLocalCount error:", again.error().Text());
        return again.error();
      }
      base::Println("Recheck - file items count (including deleted):", walkPath, *again);
      // The walk has just stored its new items and handed them to the upload
      // pool; they have no service time yet. Taken as the cycle's flag found
      // before the walk, the recheck would hash and send each of them again
      // (in a first cycle: the whole folder), one after the other. Rows
      // without a service time make it leave unchanged rows alone, as
      // phase 1 does while the first walk is not done.
      auto zeroNow = srv.selectAnyZeroServerUpdatedAt(ctx);
      if (!zeroNow) return zeroNow.error();
      if (auto err = ScanDirs(*zero || *zeroNow, "4", *again)) {
        base::Println("startClient checkLocal recheck error:", err.Text());
        return err;
      }
    }
    if (srv.settled) srv.settled->Clear();
    // Phases 5 and 6.
    auto ts = srv.serverTimestamps(ctx);
    if (!ts) return ts.error();
    base::Time dirsTS = ts->dirsTS, filesTS = ts->filesTS;
    if (srv.TakeWholeListNeeded()) {
      base::Println("whole download list requested:", walkPath);
      dirsTS = filesTS = base::Time();
    }
    int zeroServerRescanCount = 0;
    bool rescanAll = false;
    if (!opts.phases.server) return Missing("server changes");
    while (true) {
      if (auto err = ctx.Err()) return err;
      auto changed = opts.phases.server(srv, ctx, networkDownCh,
                                        routes.Get("downloadFileBaseURL"),
                                        routes.Get("downloadListURL"), statusCh, authToken,
                                        groupID, walkPath, dirsTS, filesTS);
      if (!changed) {
        // The rows keep their service times: they are the versions the
        // folder's local changes were made on, and the uploads name them.
        // What the pass did not apply is asked for again, in the whole list,
        // after the failed cycle's wait.
        PrintAndLog("startClient checkServer error: " + changed.error().Text());
        srv.NeedWholeList();
        return changed.error();
      }
      auto remain = srv.selectAnyZeroServerUpdatedAt(ctx);
      if (!remain) return remain.error();
      if (*changed) rescanAll = true;
      if (!*remain) break;
      if (zeroServerRescanCount >= 4) {
        base::Println("error: server recheck did not update all zero server items:", walkPath);
        return {};
      }
      base::Println("warning: server recheck required:", walkPath);
      dirsTS = base::Time();
      filesTS = base::Time();
      ++zeroServerRescanCount;
    }
    if (rescanAll) {
      base::Println("startClient server file change - rescan:", walkPath);
      (void)srv.TakeWalkAgainNeeded();
      return {};
    }
    if (srv.TakeWalkAgainNeeded()) {
      base::Println("startClient a file became a folder after the walk - rescan:", walkPath);
      return {};
    }
    return Idle();
  }

  // Waits d; the cancellation error when the cycle ends first.
  base::Error Wait(base::Duration d) { return SleepOn(ctx, clock(), d); }

  bool ExitDue() const { return opts.exitAfterCycle && opts.exitAfterCycle(); }

  // "Up to date", or why it is not while files wait for free space.
  std::string IdleStatus() const {
    std::string waiting = srv.spaceWaits ? srv.spaceWaits->Status(walkPath) : std::string();
    return waiting.empty() ? std::string("Up to date") : waiting;
  }
  void SayIdleStatus() {
    const std::string text = IdleStatus();
    SetStringCh(statusCh, text);
    if (text == "Up to date")
      base::Println("Up to date:", walkPath);
    else
      base::Println("files wait for free space:", walkPath, srv.spaceWaits->Count());
  }

  base::Error Idle() {
    // Idle is a safe point: the process may end here.
    busy.Release();
    if (ExitDue()) return {};
    SayIdleStatus();
    const base::Time upToDateAt = clock().Now();
    base::Time resetTime = upToDateAt;
    int64_t skipCount = 0, currentCount = 0;
    while (true) {
      // A fresh timer per wait: it is armed exactly once, and stopped when
      // the wait ends however it ends.
      base::Timer idleDelay(iv.idleTick, clock());
      enum { kEnd, kMsg, kEvent, kSleep, kDone, kTick } what = kTick;
      base::Error endErr;
      std::string msg;
      base::Select()
          .Recv<base::Error>(push.endCh,
                             [&](std::optional<base::Error> e) {
                               what = kEnd;
                               if (e) endErr = *e;
                             })
          .Recv<std::string>(push.msgCh,
                             [&](std::optional<std::string> m) {
                               if (!m) {
                                 what = kEnd;  // the channel's task is gone
                                 return;
                               }
                               what = kMsg;
                               msg = std::move(*m);
                             })
          .Recv<notify::EventInfoPtr>(events, [&](auto) { what = kEvent; })
          .Recv<bool>(sleepWakeCh, [&](auto) { what = kSleep; })
          .Done(ctx, [&] { what = kDone; })
          .Recv<base::Time>(idleDelay.C(), [&](auto) { what = kTick; })
          .Wait();
      idleDelay.Stop();
      switch (what) {
        case kEnd:
          if (endErr)
            base::Println("startClient Server websocket restart error:", walkPath, endErr.Text());
          base::Println("Restart websocket client:", walkPath);
          SetStringCh(statusCh, "Connecting ...");
          return endErr;
        case kMsg:
          if (auto err = Wait(iv.messageWait)) return err;
          base::Println("websocket client ping - groupID:", groupID, walkPath, " - message:", msg);
          return {};
        case kEvent:
          base::Println("local ping:", walkPath);
          return Wait(iv.eventWait);
        case kSleep:
          base::Println("macOS sleep or wake detected:", walkPath);
          return Wait(iv.eventWait);
        case kDone:
          base::Println("startClient context cancelled:", walkPath, ctx.Err().Text());
          return ctx.Err();
        case kTick:
          break;
      }
      // The tick rules.
      base::Time now = clock().Now();
      if (now.Sub(resetTime) >= iv.lateTick) {
        base::Println("timer reset issue:", walkPath);
        return {};
      }
      resetTime = now;
      if (now.Sub(upToDateAt) >= iv.idleRescan) {
        base::Println("start 30 min rescan:", walkPath);
        return {};
      }
      // Files that wait for space are fetched as soon as there is room.
      if (srv.spaceWaits && srv.spaceWaits->RoomAgain(walkPath)) {
        base::Println("free space again - fetch the waiting files:", walkPath);
        return {};
      }
      if (currentCount >= 0) {
        --currentCount;
        continue;
      }
      ++skipCount;
      if (skipCount <= 5) SayIdleStatus();
      SetStringCh(statusCh, "Server status check ...");
      // The server status check.
      auto server = Stats("statsURLV2");
      if (!server) return server.error();
      auto local = srv.SelectGroupStats(ctx);
      if (!local) {
        base::Println("startClient SelectGroupStats error:", walkPath, local.error().Text());
        return local.error();
      }
      if (auto err = Update(*server)) return err;
      if (ExitDue()) return {};
      fileinfo::StatsV2 localV2 = local->ToStatsV2();
      if (server->StatsEqual(localV2)) {
        st.statsCount = 0;
        SetStringCh(statusCh, IdleStatus());
        currentCount = skipCount;
        continue;
      }
      // Not equal: a change on its way explains it; look before acting.
      enum { kNone, kPEnd, kPMsg, kPEvent, kPDone } pending = kNone;
      base::Error pendingErr;
      base::Select()
          .Recv<base::Error>(push.endCh,
                             [&](std::optional<base::Error> e) {
                               pending = kPEnd;
                               if (e) pendingErr = *e;
                             })
          .Recv<std::string>(push.msgCh, [&](auto) { pending = kPMsg; })
          .Recv<notify::EventInfoPtr>(events, [&](auto) { pending = kPEvent; })
          .Done(ctx, [&] { pending = kPDone; })
          .Default()
          .Wait();
      switch (pending) {
        case kPEnd:
          return pendingErr;
        case kPMsg:
        case kPEvent:
          return {};
        case kPDone:
          base::Println("startClient update context cancelled:", walkPath, ctx.Err().Text());
          return ctx.Err();
        case kNone:
          break;
      }
      int64_t before = st.statsCount++;
      if (before == 0) {
        base::Println("local and server stats are not equal - retry:", walkPath);
      } else if (before == 1) {
        Mismatch(fmt::format("local and server stats are not equal - redownload all server file "
                             "information {}",
                             walkPath),
                 *server, localV2);
        if (auto err = srv.setAllNowLocalAndNilServerUpdatedAt(ctx))
          return err.Wrap("setAllNowLocalAndNilServerUpdatedAt error: " + err.Text());
      } else {
        Mismatch(fmt::format(
                     "local and server stats are not equal - remove all file items and sync "
                     "again: {}",
                     walkPath),
                 *server, localV2);
        if (auto err = srv.deleteAll(ctx)) {
          base::Println("start deleteAll error:", walkPath, err.Text());
          return err;
        }
        st.statsCount = 0;
      }
      return {};
    }
  }
};

}  // namespace

base::Error SleepOn(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  base::Timer t(d, clock);
  bool done = false;
  base::Select().Recv<base::Time>(t.C()).Done(ctx, [&] { done = true; }).Wait();
  return done ? ctx.Err() : base::Error();
}

base::Error StartCycle(Server& srv, RunState& st, const Options& opts,
                       const base::Context& parentCtx, const network::NetworkDownCh& networkDownCh,
                       const notify::EventChan& events, const StatusCh& statusCh,
                       const base::Chan<bool>& sleepWakeCh, const routes::Routes& routes,
                       const std::string& authToken, int64_t groupID,
                       const std::string& walkPath) {
  // 1. The cycle's context; its end also ends the push channel.
  auto [ctx, cancel] = base::WithCancel(parentCtx);
  EndCycle endCycle{cancel, nullptr};
  // 2.
  SetStringCh(statusCh, "1 of 6 - Check for changes to local dirs and files ...");
  base::Println("0 of 6 - Setup and binary check:", walkPath);
  // 3. The configuration folder stays owner-only.
  std::string confDir = opts.confDir;
  if (confDir.empty()) {
    auto agents = confdir::ConfDirPath();
    if (!agents) return agents.error();
    confDir = *agents;
  }
  if (auto err = confdir::MakeDirs(confDir)) return err;
  // The folder's staging folder, made again when something removed it (the
  // spool files and downloads of every cycle need it).
  if (!srv.spoolDir.empty())
    if (auto err = MakeStagingDir(srv.spoolDir)) base::Println("spool folder error:", err.Text());
  // 4. The log file, held for the cycle's life.
  bool runBeta = false;
  std::unique_ptr<LogFileHold> logHold;
  const std::string logPath = base::JoinPath(confDir, "tidewell.log");
  if (Exists(logPath)) {
    auto hold = LogFileHold::Acquire(logPath);
    if (!hold) return hold.error();
    logHold = std::move(*hold);
    runBeta = true;
  } else {
    runBeta = Exists(base::JoinPath(confDir, "mervox.log"));
  }
  base::Log().SetFlags(base::Logger::kDate | base::Logger::kTime | base::Logger::kShortFile);
  // 5. The push channel.
  auto push = StartPush(ctx, opts.phases, routes, authToken, groupID);
  endCycle.push = push;
  // 6. Its grace second.
  {
    enum { kGrace, kEnd, kDone } what = kGrace;
    base::Error result;
    base::Clock& clock = opts.clock ? *opts.clock : ctx.clock();
    base::Timer grace(opts.intervals.pushGrace, clock);
    base::Select()
        .Recv<base::Time>(grace.C(), [&](auto) { what = kGrace; })
        .Recv<base::Error>(push->endCh,
                           [&](std::optional<base::Error> e) {
                             what = kEnd;
                             if (e) result = *e;
                           })
        .Done(ctx, [&] { what = kDone; })
        .Wait();
    grace.Stop();
    if (what == kEnd) {
      if (result) base::Println("startClient inital websocket error:", result.Text());
      base::Println("Restart websocket client:", walkPath);
      SetStringCh(statusCh, "Connecting ...");
      if (auto err = SleepOn(ctx, clock, opts.intervals.pushRestartWait)) return err;
      return result;
    }
    if (what == kDone) {
      base::Println("startClient context cancelled:", walkPath, ctx.Err().Text());
      return ctx.Err();
    }
  }
  Cycle c{srv,      st,          opts,   opts.intervals, ctx,     networkDownCh, events,
          statusCh, sleepWakeCh, routes, authToken,      groupID, walkPath,      *push,
          false,    "",          {}};
  c.runBeta = runBeta;
  // 7. The statistics metadata.
  auto meta = c.Stats("statsMetadataURL");
  if (!meta) return meta.error();
  srv.announcedItems->store(meta->ItemsCount);
  // 8. The self-update check.
  c.binBaseURL = routes.Get(runBeta ? "binBaseURL-beta" : "binBaseURL");
  if (runBeta) base::Println("Running beta:", c.binBaseURL);
  if (auto err = c.Update(*meta)) return err;
  return c.Run();
}

}  // namespace mervox::files
