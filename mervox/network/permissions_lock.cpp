#include "mervox/network/permissions_lock.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/status_queue.hpp"

namespace mervox::network {

std::string PermissionsText(const std::string& filePath) {
  return fmt::format(
      "Permissions error.  Cannot access ({}).  Please fix this issue and then restart.", filePath);
}

bool HoldUntil(const base::Context& ctx, const std::function<bool()>& over,
               const std::function<void()>& notice) {
  if (!ctx.Err().ok()) return false;
  base::Ticker ticker(kHoldTick, ctx.clock());
  while (true) {
    bool tick = false;
    base::Select()
        .Recv<base::Time>(ticker.C(), [&](std::optional<base::Time>) { tick = true; })
        .Done(ctx)
        .Wait();
    if (!tick || !ctx.Err().ok()) return false;
    if (over()) return true;
    notice();
  }
}

void CheckLock(const base::Context& ctx, const base::Chan<std::string>& statusCh,
               const std::string& filePath) {
  HoldUntil(
      ctx, [] { return false; },
      [&] {
        // The line ends with a blank before the line feed, as users have seen it.
        base::Stdout().Write(PermissionsText(filePath) + " ");
        SetStringCh(statusCh, PermissionsText(filePath));
      });
}

bool FolderReadable(const std::string& folderPath) {
  DIR* d = ::opendir(folderPath.c_str());
  if (d == nullptr) return false;
  errno = 0;
  const bool listed = ::readdir(d) != nullptr || errno == 0;
  ::closedir(d);
  return listed;
}

std::string UnreadableFolderText(const std::string& folderPath) {
  struct stat st;
  if (::stat(folderPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return NotAFolderText(folderPath);
  return PermissionsText(folderPath);
}

std::string NotAFolderText(const std::string& folderPath) {
  return fmt::format(
      "Not a folder.  ({}) is a file now.  Please put the folder back or stop watching it.",
      folderPath);
}

bool HoldWhileUnreadable(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                         const std::string& folderPath) {
  if (FolderReadable(folderPath)) return true;
  if (!HoldUntil(
          ctx, [&] { return FolderReadable(folderPath); },
          [&] {
            const std::string text = UnreadableFolderText(folderPath);
            base::Stdout().Write(text + " ");
            SetStringCh(statusCh, text);
          }))
    return false;
  base::Println("folder can be read again:", folderPath);
  return true;
}

void PermissionsCheckLock(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                          const std::string& filePath, const base::Error& err) {
  if (!err.Is(fileinfo::ErrPermissions())) return;
  CheckLock(ctx, statusCh, filePath);
}

}  // namespace mervox::network
