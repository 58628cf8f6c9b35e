// tarnwick/update_install: puts a checked build of the app in place.
//
// The app is installed as ROOT/bin/tarnwick with its agents in
// ROOT/lib/tidewell. A build's archive holds the same layout. InstallArchive
// unpacks it (tarnwick/unpack) into a new private folder beside the
// installed files, so that every rename stays on one file system, and then
// renames each file and link into place (only bin/tarnwick and what lies in
// lib/tidewell: the folder may be shared with other programs, such as
// /usr/local): a reader sees the old file or the
// new one, never half of one, and a running program keeps its old file.
// Only call it with an archive whose checks (tarnwick/update_verify) passed.
// Thread-safe; one install per root at a time.
#pragma once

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

// Unpacks and installs; the paths put in place, in archive order.
base::Result<std::vector<std::string>> InstallArchive(std::string_view archive,
                                                      const std::string& root);

}  // namespace tarnwick
