// tarnwick/unpack: a careful unpacker of gzip-compressed tar archives.
//
// UnpackTarGz writes an archive's folders, regular files and symbolic links
// into an empty folder and nowhere else: member names that are absolute or
// hold "..", links whose target would lead outside the folder, hard links,
// devices, pipes and unknown member types are refused, and every write goes
// through folders opened without following links, to files created anew
// (never an existing one, so a link made earlier is never written through).
// Modes keep their permission bits but lose set-id and sticky bits and the
// write bits of group and others. Understands ustar, GNU long names and pax
// path records. On an error the folder may hold part of the archive; the
// caller removes it. Pure function over its arguments: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick {

struct UnpackLimits {
  int64_t maxBytes = int64_t{2} << 30;  // of all files' contents together
  int maxEntries = 20000;
};

struct UnpackedEntry {
  enum Kind { kFile, kDir, kSymlink } kind = kFile;
  std::string path;  // clean, relative, "/"-separated
  uint32_t mode = 0;
};

base::Result<std::vector<UnpackedEntry>> UnpackTarGz(std::string_view archive,
                                                     const std::string& intoDir,
                                                     const UnpackLimits& limits = {});

// The elements of a member name without empty and "." ones; an error for an
// absolute name or one with "..".
base::Result<std::vector<std::string>> CleanMemberPath(std::string_view name);
// Whether a link at path linkPath (clean elements) with this target stays
// inside the folder: relative, with ".." only at its start and no more of
// them than the link's depth.
bool LinkStaysInside(const std::vector<std::string>& linkPath, std::string_view target);

}  // namespace tarnwick
