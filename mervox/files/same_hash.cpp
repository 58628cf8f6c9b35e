// A stored row whose content the service confirms: the service's times, mode
// and deletion are taken onto it.
#include <fmt/format.h>

#include "base/output.hpp"
#include "mervox/fileinfo/confined.hpp"
#include "mervox/fileinfo/fs.hpp"
#include "mervox/files/server.hpp"

namespace mervox::files {

std::string PermText(uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string s = "-";
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? kLetters[i] : '-';
  return s;
}

base::Error Server::updateSameHashServerItem(const base::Context& ctx, const std::string& fullPath,
                                             const File& dbItem, const File& f) {
  if (f.Path.empty())
    return base::Error::Format("error - empty path: {} {} {}", fullPath, dbItem.Path, f.Path);
  File row = dbItem;
  bool changed = false;

  if (row.ServerUpdatedAt.IsZero() && row.Path == f.Path && row.Size == f.Size &&
      row.Mode == f.Mode && row.Hash == f.Hash && !row.IsDir && !f.IsDir && f.Deleted &&
      !row.Deleted) {
    base::Println(
        " updateSameHashServerItem - first run and file with this hash has been deleted on the "
        "server:",
        fullPath);
    row.Deleted = true;
    changed = true;
  }

  // Set-user-id and set-group-id bits from the service are never applied,
  // and its permission bits only through the user's file-creation mask and
  // with the owner's own rights (fileinfo::ServicePermBits): the row keeps
  // the mode the disk will have.
  const uint32_t mode =
      (f.Mode & ~(fileinfo::kModeSetuid | fileinfo::kModeSetgid | fileinfo::kModePerm)) |
      (static_cast<uint32_t>(fileinfo::ServicePermBits(f.Mode, row.IsDir)) & fileinfo::kModePerm);
  if (row.Mode != mode && !row.ServerUpdatedAt.IsZero()) {
    base::Println("updateSameHashServerItem - update dbItem to new mode:", fullPath,
                  PermText(row.Mode), PermText(mode));
    if (!f.Deleted) {
      // The root is what fullPath holds before the service's path.
      const std::string suffix = "/" + f.Path;
      if (std::string why = fileinfo::CheckServicePath(f.Path); !why.empty())
        return fileinfo::RefusedPath(f.Path, why);
      if (fullPath.size() <= suffix.size() ||
          fullPath.compare(fullPath.size() - suffix.size(), suffix.size(), suffix) != 0)
        return base::Error::Format("updateSameHashServerItem: {} is not below its folder",
                                   fullPath);
      const std::string root = fullPath.substr(0, fullPath.size() - suffix.size());
      auto p = fileinfo::OpenParent(root, f.Path);
      if (!p) return p.error();
      if (auto err = fileinfo::ChmodAt(*p, mode)) return err;
      if (auto err = fileinfo::UtimesAt(*p, row.ChangeTime, row.ModTime)) return err;
    }
    row.Mode = mode;
    changed = true;
  }

  if (row.LocalUpdatedAt.After(f.ServerUpdatedAt)) {
    base::Println("updateSameHashServerItem - update LocalUpdatedAt to ServerUpdatedAt:", fullPath);
    row.LocalUpdatedAt = f.ServerUpdatedAt;
    changed = true;
  }
  if (!(row.ServerUpdatedAt == f.ServerUpdatedAt)) {
    base::Println("updateSameHashServerItem - update ServerUpdatedAt:", fullPath,
                  f.ServerUpdatedAt.FormatRFC3339Nano());
    row.ServerUpdatedAt = f.ServerUpdatedAt;
    changed = true;
  }
  if (row.ServerUpdatedAt.IsZero())
    base::Println("updateSameHashServerItem error: zero serverUpdatedAt:", fullPath);
  if (changed) return updateItem(ctx, row);
  return {};
}

}  // namespace mervox::files
