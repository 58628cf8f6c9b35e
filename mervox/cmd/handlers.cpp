/*
 * Builds the table of operations by combining the login handlers, the folder handlers and small
 * adapters for the engine and the sleep notices.
 */
#include "mervox/cmd/handlers.hpp"

#include "mervox/cmd/folders.hpp"
#include "mervox/cmd/login.hpp"
#include "mervox/cmd/store.hpp"
#include "mervox/tidewell/tidewell.hpp"

namespace mervox::cmd {

Handlers DefaultHandlers() {
  Handlers h;
  h.localConfHasCredentials = [](Store& s) { return cmd::LocalConfHasCredentials(s.confFile); };
  InstallLoginHandlers(h);
  h.sleepNotifier = [] { return platform::power::StartLogind(); };
  h.newEngine = [](const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
                   const std::string& authToken, const std::string& host, bool useSSL,
                   const std::string& wsPath, int64_t groupID, const std::string& dbPath,
                   const std::string& walkPath) {
    files::Queues q = tidewell::New(ctx, sleepWakeCh, authToken, host, useSSL, wsPath, groupID,
                                    dbPath, walkPath);
    // Only the status and error queues are handed on from what the engine returns.
    return EngineQueues{q.statusCh, q.errCh};
  };
  // Must come after newEngine is set: without it, InstallFolderHandlers leaves addWatchDirs and
  // keepAwake empty.
  InstallFolderHandlers(h, DefaultFolderOptions());
  return h;
}

base::Error NotAvailable(std::string_view name) {
  return base::Error::Format("{}: not available in this build", name);
}

}  // namespace mervox::cmd
