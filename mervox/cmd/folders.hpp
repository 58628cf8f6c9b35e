// mervox/cmd/folders: the folder requests "addWatchDir", "stopWatching" and
// "logoutAndExit", and the keep-awake loop.
//
// addWatchDir adds an existing folder (made absolute; anything else is
// refused with "not a folder: <path>") to a group in
// "conf.yaml" and ends the agent with status 1, so the restarted agent starts
// an engine for it. stopWatching removes a registered folder from
// "conf.yaml", stops its engine and deletes its database, holding the Store's
// lock throughout (about 8 seconds); a path the registry does not hold is
// refused with "not watching: <path>" and nothing changes. logoutAndExit
// clears the service token (the e-mail address and the groups stay) and ends
// the agent with status 0. Each waits for a stored login first; a request
// that ends during that wait changes nothing.
//
// keepAwake runs the keep-awake command while any enabled folder's status is
// other than exactly "Up to date", checking every 10 seconds.
//
// The process exit and the keep-awake command are settings, so tests run
// them in-process. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "mervox/cmd/handlers.hpp"

namespace mervox::cmd {

struct FolderOptions {
  // Ends the process (base::Exit in the agent).
  std::function<void(int)> exit;
  // The keep-awake command and its check interval.
  std::vector<std::string> keepAwakeCommand;
  base::Duration keepAwakeInterval = base::seconds(10);
};

// The options of the agent: base::Exit and the systemd-inhibit command.
FolderOptions DefaultFolderOptions();

// Sets addWatchDir, stopWatching and logoutAndExit; addWatchDirs and
// keepAwake too when h.newEngine is set (set it first).
void InstallFolderHandlers(Handlers& h, FolderOptions opts);

}  // namespace mervox::cmd
