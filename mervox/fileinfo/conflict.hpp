// fileinfo/conflict: conflict copies and the plain file copy.
//
// Both write beside their target under a hidden temporary name that
// CheckSkipFile skips (created with O_EXCL|O_NOFOLLOW, mode 0600), sync it,
// check its size and rename it into place, then sync the folder: a crash
// leaves either the old state or the whole new file, never half of one. A
// conflict copy never replaces an existing file; CopyFile replaces its target.
// Set-user-id and set-group-id bits are never given to a copy. Stateless,
// thread-safe. File::CreateConflictCopy is declared with the record.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace mervox::fileinfo {

// "Tue_5_Mar_2024_03_07_pm_CET": t in the machine's local zone (UTC when it
// cannot be loaded).
std::string HumanTime(base::Time t);

// Copies src to dst (replacing dst) and gives dst the permission bits of src,
// without set-user-id and set-group-id.
base::Error CopyFile(const std::string& src, const std::string& dst);

}  // namespace mervox::fileinfo
