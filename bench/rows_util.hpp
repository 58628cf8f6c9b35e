// bench/rows_util: a folder's table as a finished sync leaves it, written
// straight from what is on disk, so that a benchmark of an unchanged folder
// does not first have to sync it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "mervox/files/server.hpp"

namespace tidewell::bench {

// One current row for every item below root, confirmed by the service at
// `at` (no pending local change). withHash adds each file's content hash, as
// a synced row carries it. An error text, empty when all rows were written.
inline std::string RecordTree(const base::Context& ctx, mervox::files::Server& s,
                              const std::string& root, int64_t groupID, base::Time at,
                              bool withHash) {
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string full = it->path().string();
    const std::string rel = full.substr(root.size() + 1);
    std::string dir = mervox::fileinfo::DirName(rel);
    if (dir == ".") dir.clear();
    // Read directly: the stability check's waits belong to what is measured,
    // not to this set-up.
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return "lstat " + full;
    const auto fi = mervox::fileinfo::FromStat(st, it->path().filename().string());
    mervox::fileinfo::File f;
    f.IsDir = fi.IsDir();
    f.Name = fi.name;
    f.Path = rel;
    f.Dir = dir;
    f.Size = f.IsDir ? 0 : fi.size;
    f.ModTime = fi.modTime;
    f.ChangeTime = fi.changeTime;
    f.Mode = fi.mode;
    f.LocalUpdatedAt = at;
    f.GroupID = groupID;
    f.Current = true;
    f.ServerUpdatedAt = at;
    if (withHash && !f.IsDir)
      if (auto err = f.AddHash(full)) return err.Text();
    auto lock = s.DB->RWGetDB(0, ctx, "bench insert", std::nullopt);
    if (!lock) return lock.error().Text();
    if (auto err = s.insertItemWithDB(ctx, *lock->DB(), f)) return err.Text();
  }
  return "";
}

}  // namespace tidewell::bench
