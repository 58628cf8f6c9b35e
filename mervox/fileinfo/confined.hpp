// fileinfo/confined: changes below a watched folder that a path from the
// service cannot lead outside it.
//
// A path that comes from the service is relative and clean: not empty, not
// absolute, no empty, "." or ".." element, no NUL (CheckServicePath). Every
// change is made relative to a descriptor of the folder: each element of the
// path is opened with openat(O_NOFOLLOW | O_DIRECTORY) from the one before,
// so a symbolic link planted anywhere in the path fails the step ("refused")
// instead of redirecting it, and the last element is changed with the *at
// call of its parent's descriptor. Set-user-id and set-group-id bits are
// never given to anything made or changed here. Stateless; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace mervox::fileinfo {

// An owned descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Why a service path is refused, "" when it is acceptable.
std::string CheckServicePath(std::string_view path);

// The refusal of a path that would leave the folder (kind Invalid).
base::Error RefusedPath(std::string_view path, std::string_view why);

// The parent folder of an item below the root, open, and the item's name.
struct Parent {
  UniqueFd fd;
  std::string dir;  // the parent's full path, for messages
  std::string leaf;
  std::string Full() const;
};

// Opens the parent of rel (a clean relative path) below root without
// following links. With createMode >= 0 missing folders on the way are made
// with those permission bits (set-id bits dropped). A link or a non-folder on
// the way gives an error of kind Invalid ("... is a symbolic link"; for a
// non-folder that is no link, "... is not a folder" with Errnum() ENOTDIR); a
// missing folder, without createMode, one whose Errnum() is ENOENT.
base::Result<Parent> OpenParent(const std::string& root, std::string_view rel, int createMode = -1);

// The permission bits (with sticky, never set-id) of a mode word.
mode_t SafePermBits(uint32_t modeWord);
// The bits a mode from the service is applied with to a file or folder of
// this user: SafePermBits through the process's file-creation mask (so 0777
// gives what a file made here would get), and never without the owner's own
// read and write (files) or read, write and search (folders) rights, which
// would lock the agent out of the user's own files.
mode_t ServicePermBits(uint32_t modeWord, bool isDir);
// The process's file-creation mask, read without changing it.
mode_t CurrentUmask();

// lstat of the item, relative to its parent.
base::Error LstatAt(const Parent& p, struct stat& st);

// Makes rel and its missing parents as folders with the mode word's
// permission bits (the process's file-creation mask applies, as for mkdir).
// An existing folder is no error.
base::Error MkdirAllAt(const std::string& root, std::string_view rel, uint32_t modeWord);

// Sets the permission bits of a service mode (ServicePermBits) on the item
// itself, never on what a link points to.
base::Error ChmodAt(const Parent& p, uint32_t modeWord);

// Sets the access and modification times of the item itself.
base::Error UtimesAt(const Parent& p, base::Time atime, base::Time mtime);

// Removes a file (or an empty folder) named by the parent and leaf.
base::Error RemoveAt(const Parent& p);

// Removes rel with everything below it, without following links, but only
// what keep() does not claim: keep is asked for every file (with its
// relative path and open descriptor) and may refuse its removal; a folder
// that still holds something afterwards stays. Symbolic links and other
// special files below rel are never removed (the folder keeps them). Gives
// whether rel is gone; a missing rel is gone.
// A folder for which keepDir (given its relative path) is true is neither
// entered nor removed: it stays with everything it holds.
using MayRemove = std::function<bool(const std::string& rel, int fd, const struct stat& st)>;
using KeepDir = std::function<bool(const std::string& rel)>;
base::Result<bool> RemoveTreeAt(const std::string& root, std::string_view rel,
                                const MayRemove& mayRemove, const KeepDir& keepDir = {});

}  // namespace mervox::fileinfo
