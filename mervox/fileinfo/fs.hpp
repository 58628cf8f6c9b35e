// fileinfo/fs: what the package reads about an item on disk, and the small
// file-system layer it reads it through.
//
// FileInformation is a plain value. FileSystem is the one place where the
// package asks the operating system about a path; tests hand the stability
// check a scripted FileSystem to replay any sequence of readings. The real
// layer is stateless and thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/path.hpp"
#include "base/time.hpp"

namespace mervox::fileinfo {

// The mode word: the low 9 bits are the permission bits; the bits above use
// this layout, which reaches the database and the service.
inline constexpr uint32_t kModeDir = 0x80000000;
inline constexpr uint32_t kModeSymlink = 0x8000000;
inline constexpr uint32_t kModeDevice = 0x4000000;
inline constexpr uint32_t kModeNamedPipe = 0x2000000;
inline constexpr uint32_t kModeSocket = 0x1000000;
inline constexpr uint32_t kModeSetuid = 0x800000;
inline constexpr uint32_t kModeSetgid = 0x400000;
inline constexpr uint32_t kModeCharDevice = 0x200000;
inline constexpr uint32_t kModeSticky = 0x100000;
inline constexpr uint32_t kModeIrregular = 0x80000;
inline constexpr uint32_t kModePerm = 0777;
// Folder, symbolic link, device, named pipe, socket, character device, irregular.
inline constexpr uint32_t kModeType = 0x8F280000;

// The mode word of a stat mode.
uint32_t ModeWord(mode_t m);
// The stat permission bits (with set-user-id, set-group-id and sticky) of a mode word.
mode_t PermBits(uint32_t word);

struct FileInformation {
  std::string name;  // last element of the path that was read
  uint32_t mode = 0;
  int64_t size = 0;
  base::Time modTime;
  base::Time changeTime;
  bool hasChangeTime = false;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsRegular() const { return (mode & kModeType) == 0; }
};

FileInformation FromStat(const struct stat& st, std::string name);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Reads the item without following a final symbolic link. A missing path
  // gives an error whose Errnum() is ENOENT.
  virtual base::Result<FileInformation> Lstat(const std::string& path) = 0;
  // Reads the item, following symbolic links.
  virtual base::Result<FileInformation> Stat(const std::string& path) = 0;
};

// The operating system's file system.
FileSystem& RealFileSystem();

// Path helpers with the usual slash-separated semantics.
using base::AbsPath;
using base::BaseName;
using base::CleanPath;
using base::DirName;
using base::JoinPath;

}  // namespace mervox::fileinfo
