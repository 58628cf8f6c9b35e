/*
 * Carries out the folder requests and keeps the machine awake while folders are busy. The request
 * functions wait for a stored login through the Store, change the configuration file, and only
 * then exit or stop the engine, so a failed write leaves the running state as it was. KeepAwake is
 * a loop of its own that reads the status of the registered folders until its context ends.
 * InstallFolderHandlers binds these functions and their options into the Handlers table.
 */
#include "mervox/cmd/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "base/path.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/caf/caf.hpp"
#include "mervox/cmd/conf_write.hpp"
#include "mervox/cmd/registry.hpp"
#include "mervox/cmd/store.hpp"

namespace mervox::cmd {
namespace {

// The request's context ended during the login wait: nothing was changed.
base::Error Gone(const base::Context& ctx) {
  // The fallback matters: an empty error would count as success and the request would seem to have
  // been carried out.
  base::Error e = ctx.Err();
  return e ? e : base::Canceled();
}

base::Error AddWatchDir(Store& s, const FolderOptions& o, const base::Context& ctx,
                        const std::string& groupName, const std::string& path) {
  base::Println("Watch new directory:", groupName, path);
  // The path is made absolute and checked before the login wait, so a wrong path fails at once.
  // The absolute form is also what gets stored.
  auto abs = base::AbsPath(path);
  if (!abs.ok()) return abs.error();
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return base::Error::Errno(errno, "stat", *abs);
  // Only a folder can be watched; a file would fail in every sync cycle.
  if (!S_ISDIR(st.st_mode)) return base::Error(base::ErrorKind::Invalid, "not a folder: " + *abs);
  base::Println("Get conf:", groupName, path);
  auto conf = s.GetConfAndMonitorAuthRequest(ctx);
  if (!conf.ok()) return conf.error();
  if (!conf->has_value()) return Gone(ctx);
  base::Println("Add conf dir:", groupName, path);
  auto added = AddConfDir(s, groupName, *abs);
  if (!added.ok()) return added.error();
  // The options may hold an exit that returns, as in a test, so the function still ends with a
  // plain success.
  o.exit(1);
  return {};
}

base::Error StopWatching(Store& s, const base::Context& ctx, const std::string& path) {
  base::Println("Stop watching folder:", path);
  std::lock_guard storeLock(s.mu);
  auto conf = s.GetConfAndMonitorAuthRequest(ctx);
  if (!conf.ok()) return conf.error();
  if (!conf->has_value()) return Gone(ctx);
  auto it = s.m.find(path);
  if (it == s.m.end() || !it->second) return base::Error::Format("not watching: {}", path);
  // This copy keeps the record alive while Cancel and DeleteDB use it, independent of the map
  // entry that is erased at the end.
  std::shared_ptr<WatchDir> wd = it->second;
  // The file comes first: if this fails, the engine still runs and the folder stays registered, in
  // step with the configuration.
  auto removed = RemoveConfDir(s, wd->name, path);
  if (!removed.ok()) return removed.error();
  Cancel(s, *wd);
  DeleteDB(s, *wd, s.confDir);
  s.m.erase(path);
  return {};
}

base::Error LogoutAndExit(Store& s, const FolderOptions& o, const base::Context& ctx) {
  base::Println("Logout and exit");
  auto conf = s.GetConfAndMonitorAuthRequest(ctx);
  if (!conf.ok()) return conf.error();
  if (!conf->has_value()) return Gone(ctx);
  // Written through the one read-modify-write cycle, so a folder added a
  // moment ago is kept; the file stays owner-only (it holds the e-mail).
  auto cleared = UpdateConf(s, [](Conf& c) -> base::Result<bool> {
    c.Token.clear();
    return true;
  });
  if (!cleared.ok()) return cleared.error();
  o.exit(0);
  return {};
}

// Whether any enabled folder is busy. The Store's lock, then each record's.
bool AnyBusy(Store& s) {
  std::lock_guard storeLock(s.mu);
  for (const auto& [path, wd] : s.m) {
    if (!wd) continue;
    std::lock_guard lk(wd->mu);
    if (wd->enabled && wd->status != "Up to date") return true;
  }
  return false;
}

void KeepAwake(Store& s, const FolderOptions& o, const base::Context& ctx0) {
  const base::Context ctx = OnClock(s, ctx0);
  auto c = caf::Caf::New(ctx, o.keepAwakeCommand);
  if (!c.ok()) return;
  caf::Caf& caf = **c;
  // Started before the first status check, so the command is requested for the first interval even
  // if no folder is busy.
  caf.Start();
  while (true) {
    // Each round has a fresh timer on the Store's clock, so after an error from the command a full
    // interval passes before the next check decides whether to start it again.
    base::Timer round(o.keepAwakeInterval, s.clock());
    enum { kTick, kDone, kErr } what = kTick;
    base::Error err;
    base::Select()
        .Recv<base::Time>(round.C(), [&](std::optional<base::Time>) { what = kTick; })
        .Done(ctx, [&] { what = kDone; })
        .Recv<base::Error>(caf.ErrCh,
                           [&](std::optional<base::Error> e) {
                             what = kErr;
                             if (e) err = *e;
                           })
        .Wait();
    if (what == kDone) {
      // The loop ends here only, so this is where the pending timer and the running command have
      // to be stopped.
      round.Stop();
      caf.CancelCurrent();
      return;
    }
    if (what == kErr) {
      base::Println("caffeinate error:", err.Text());
      continue;
    }
    if (AnyBusy(s))
      caf.Start();
    else
      caf.Stop();
  }
}

}  // namespace

FolderOptions DefaultFolderOptions() {
  FolderOptions o;
  o.exit = [](int status) { base::Exit(status); };
  o.keepAwakeCommand = caf::DefaultCommand(::getpid());
  return o;
}

void InstallFolderHandlers(Handlers& h, FolderOptions opts) {
  // The handlers share one constant copy of the options, which lives as long as any of them and
  // can be read from several threads without a lock.
  auto o = std::make_shared<const FolderOptions>(std::move(opts));
  h.addWatchDir = [o](Store& s, const base::Context& ctx, const std::string& group,
                      const std::string& path) { return AddWatchDir(s, *o, ctx, group, path); };
  h.stopWatching = [](Store& s, const base::Context& ctx, const std::string& path) {
    return StopWatching(s, ctx, path);
  };
  h.logoutAndExit = [o](Store& s, const base::Context& ctx) { return LogoutAndExit(s, *o, ctx); };
  // Folders start only in a build that has an engine to run them.
  if (!h.newEngine) return;
  h.addWatchDirs = [](Store& s, const base::Context& ctx) { return AddWatchDirs(s, ctx); };
  h.keepAwake = [o](Store& s, const base::Context& ctx) { KeepAwake(s, *o, ctx); };
}

}  // namespace mervox::cmd
