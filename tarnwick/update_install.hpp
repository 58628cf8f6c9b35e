// tarnwick/update_install: puts a checked build of the app in place.
//
// The app is installed as ROOT/bin/tarnwick with its agents in
// ROOT/lib/tidewell. A build's archive holds the same layout. InstallArchive
// unpacks it (tarnwick/unpack) into a new private folder beside the
// installed files, so that every rename stays on one file system. Only
// bin/tarnwick and what lies in lib/tidewell are the app's (the folder may
// be shared with other programs, such as /usr/local). The app is renamed
// into place: a reader sees the old file or the new one, never half of one,
// and the running program keeps its old file. The agents are not: the
// running app starts its agent again after every exit, and must never run
// the agent of another build. They wait in lib/tidewell/.pending-build-N
// until the app of build N starts and FinishInstall, before its first agent
// runs, renames them into place.
// Only call InstallArchive with an archive whose checks
// (tarnwick/update_verify) passed.
// Thread-safe; one install per root at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick {

// The folder above the one that holds the executable at exePath.
std::string InstallRootOf(const std::string& exePath);

// Whether this user may replace the installed files: ROOT and those of
// ROOT/bin and ROOT/lib/tidewell that exist are writable.
bool InstallWritable(const std::string& root);

// The folder in which the agents of build wait beside those in agentsDir.
std::string PendingAgentsDir(const std::string& agentsDir, int64_t build);

// Unpacks and installs build: the paths set waiting, then those put in
// place, relative to root.
base::Result<std::vector<std::string>> InstallArchive(std::string_view archive,
                                                      const std::string& root, int64_t build);

// For the app of build, before it starts an agent from agentsDir: renames
// the agents that wait for this build into place, and removes those that
// wait for any other (an install that stopped before the app was renamed,
// or an app that was replaced by other means). The names put in place; on
// an error, what was not moved still waits for the next start.
base::Result<std::vector<std::string>> FinishInstall(const std::string& agentsDir, int64_t build);

}  // namespace tarnwick
