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
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace mervox::fileinfo {

// "Tue_5_Mar_2024_03_07_pm_CET": t in the machine's local zone (UTC when it
// cannot be loaded).
std::string HumanTime(base::Time t);

// True for a name of a conflict copy's form, "<base> (<HumanTime>[ - n])<ext>",
// whatever made it.
bool IsConflictCopyName(std::string_view name);

// Copies src to dst (replacing dst) and gives dst the permission bits of src,
// without set-user-id and set-group-id.
base::Error CopyFile(const std::string& src, const std::string& dst);

// The two halves of a copy into the folder open as dirFd (dir is its path,
// for messages): StageCopyAt writes and syncs the copy under a hidden
// temporary name there and gives that name; CommitStagedAt renames it onto
// leaf (removing it when that fails). Between the two the caller may set the
// copy's mode and times and look at the target once more.
base::Result<std::string> StageCopyAt(const std::string& src, int dirFd, const std::string& dir);
base::Error CommitStagedAt(int dirFd, const std::string& dir, const std::string& tmpName,
                           const std::string& leaf);

// The same into the folder open as dirFd (dir is its path, for messages):
// the temporary file and the rename are relative to that descriptor.
base::Error CopyFileAt(const std::string& src, int dirFd, const std::string& dir,
                       const std::string& leaf);

// Renames the folder leaf of the folder open as dirFd (dir is its path, for
// messages) to a free conflict copy name, "<leaf> (<HumanTime(t)>[ - n])",
// never over an existing item; gives the new full path.
base::Result<std::string> MoveFolderAsideAt(int dirFd, const std::string& dir,
                                            const std::string& leaf, base::Time t);

// True for the name of one of our hidden temporary copies:
// ".tidewell-copy-" and ten characters of a-z and 0-9, then "~".
bool IsTempCopyName(std::string_view name);

// How long a temporary copy may be left before it counts as left by a crash.
inline constexpr base::Duration kStaleTempCopyAge = base::hours(24);

struct [[nodiscard]] StaleCopies {
  int removed = 0;
  base::Error err;  // the first failure; the sweep goes on past it
};
// Removes the temporary copies that a crash left in the tree under root:
// regular files with our own name pattern whose modification time is more
// than kStaleTempCopyAge before now. Nothing else is touched: no other name,
// no folder, no symbolic link, nothing reached through a symbolic link or
// outside root. Each removal is printed.
StaleCopies RemoveStaleTempCopies(const std::string& root, base::Time now);

}  // namespace mervox::fileinfo
