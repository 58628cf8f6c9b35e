// files/staletemps: removes hidden temporary copies that an ended agent left
// in a watched folder.
//
// Copies and downloads are written beside their target under a hidden name
// ".tidewell-copy-" (copies) or ".tidewell-download-" (downloads) + ten
// letters or digits + "~" and renamed into place. An
// agent that was killed meanwhile leaves the temporary file behind. At the
// start of a folder's engine run no transfer of the folder is under way, so
// such a file is stale when it was last written before this process began, or
// more than a day ago. Only regular files with exactly that name form are
// removed; a watched folder given as a link is swept as the folder it points
// to, and no link below it is followed. Thread-safe (one run per folder).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace mervox::files {

// Whether name has the temporary copies' form.
bool IsTempCopyName(const std::string& name);

// Removes the stale temporary copies below root (see above); gives how many.
base::Result<int64_t> RemoveStaleTemps(const std::string& root, base::Time processStart,
                                       base::Time now);

// Downloads of a watched folder are assembled in a staging folder of its own
// inside the agent's configuration folder (owner-only, never synced), not in
// the shared temporary folder where a killed agent would leave copies of the
// user's files for good: confDir/staging/<a name made from the folder's path>.
std::string StagingDir(const std::string& confDir, const std::string& walkPath);
// The spool files of the stored-row check and of the download list go there
// too: made in a temporary folder that lies inside a watched folder, they
// would change that folder's times at every cycle, which would send it to
// the service again and start the next cycle on every device.
//
// Makes the folder and its parent (mode 0700) where they are missing.
base::Error MakeStagingDir(const std::string& dir);
// At the start of the folder's engine run no download of it is under way:
// everything in its staging folder is left over and goes. Makes the folder
// (mode 0700) when it is missing; gives how many entries were removed.
base::Result<int64_t> ResetStagingDir(const std::string& dir);

}  // namespace mervox::files
