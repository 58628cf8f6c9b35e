// platform/walk: the recursive directory walk of the sync engine.
//
// Walk visits a tree depth first: the root, then for each folder the folder
// itself before its entries, the entries of one folder in byte-wise order of
// their names. Folders are opened with openat(O_NOFOLLOW | O_DIRECTORY)
// relative to their parent's descriptor and listed with getdents64 into a
// buffer the walk reuses; every entry is read with fstatat(AT_SYMLINK_NOFOLLOW)
// relative to its folder's descriptor, so a symbolic link is reported as
// a link and never followed, and a folder swapped for a link between listing
// and opening is refused instead of entered. The root alone is followed when
// it is a link: a watched folder may be reached through one, and is then
// walked as the folder the link names (its visit reports that folder).
//
// The visit function is called as fn(path, info, err); path and info are the
// walk's own and valid only during the call (copy what is kept):
//   - info set, err empty: the entry was read;
//   - info set, err set: a folder that could not be opened or listed (called
//     once more after its first visit); returning SkipDir or nothing skips
//     its contents, any other error ends the walk;
//   - info empty, err set: the entry could not be read (it vanished, ...).
// Returning SkipDir from a folder's first visit skips its contents; from any
// other entry it skips the rest of its folder. Any other error ends the walk
// and is returned. Errors read "open /x: permission denied",
// "lstat /x: no such file or directory" (kind Permission, NotFound, ...).
//
// Stateless: each call uses its own descriptors (one per folder level) and
// buffers, and runs on the caller's thread. Names and paths live in buffers
// that are reused from folder to folder, so an entry costs its fstatat and
// its visit, and no allocation of its own.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.hpp"

namespace platform::walk {

struct Info {
  std::string name;  // the last element of the path
  struct stat st {};
  bool IsDir() const { return S_ISDIR(st.st_mode); }
  bool IsRegular() const { return S_ISREG(st.st_mode); }
};

// The marker a visit returns to skip a folder's contents. Compare with Is().
const base::Error& SkipDir();  // "skip this directory"

using WalkFunc =
    std::function<base::Error(const std::string& path, const Info* info, const base::Error& err)>;

// Walks the tree at root (its path is used as given, joined with "/").
base::Error Walk(const std::string& root, const WalkFunc& fn);

// True for an error that comes from a lack of access rights.
bool IsPermissionError(const base::Error& err);

}  // namespace platform::walk
