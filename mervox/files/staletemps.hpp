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
// removed; links are never followed. Thread-safe (one run per folder).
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

}  // namespace mervox::files
