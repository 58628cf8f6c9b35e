// mervox/network/permissions_lock: holds an engine while its folder cannot
// be read, telling the user so every 5 seconds.
//
// HoldUntil is the engine's one hold loop (these holds and the stored-row
// check's hold for an unmounted folder use it). CheckLock blocks its caller until ctx ends; every 5 seconds (on the
// context's clock) it prints the permissions line and puts the same text
// into the status queue. PermissionsCheckLock does that only for the file
// record's permissions error (also when wrapped) and returns at once for any
// other error. HoldWhileUnreadable reports the same way while a folder cannot
// be read, and returns as soon as it can be read again. Thread-safe; each call
// runs on its caller's task.
#pragma once

#include <functional>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace mervox::network {

inline constexpr base::Duration kHoldTick = base::seconds(5);

// Holds its caller: every kHoldTick of the context's clock it asks `over`;
// true ends the hold with true, false has `notice` say (print, put into the
// status queue) why the hold goes on. False as soon as ctx ends, also when it
// had ended before the call. Both run on the caller's task.
bool HoldUntil(const base::Context& ctx, const std::function<bool()>& over,
               const std::function<void()>& notice);

void CheckLock(const base::Context& ctx, const base::Chan<std::string>& statusCh,
               const std::string& filePath);

void PermissionsCheckLock(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                          const std::string& filePath, const base::Error& err);

// True when the folder exists (symbolic links followed), is a folder, and
// can be opened and listed.
bool FolderReadable(const std::string& folderPath);

// Holds while FolderReadable is false: every 5 seconds the permissions text,
// as CheckLock gives it (or, where a file stands in the folder's place, the
// not-a-folder text), then a new look. True once the folder can be read,
// false when ctx ended first.
bool HoldWhileUnreadable(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                         const std::string& folderPath);

// "Permissions error.  Cannot access (<path>).  Please fix this issue and then restart."
std::string PermissionsText(const std::string& filePath);
// "Not a folder.  (<path>) is a file now.  Please put the folder back or stop
// watching it."
std::string NotAFolderText(const std::string& folderPath);
// The text for a folder that cannot be read: the not-a-folder text when
// something other than a folder stands at the path, else the permissions text.
std::string UnreadableFolderText(const std::string& folderPath);

}  // namespace mervox::network
