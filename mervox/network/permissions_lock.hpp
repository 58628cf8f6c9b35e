// mervox/network/permissions_lock: holds an engine while its folder cannot
// be read, telling the user so every 5 seconds.
//
// CheckLock blocks its caller until ctx ends; every 5 seconds (on the
// context's clock) it prints the permissions line and puts the same text
// into the status queue. PermissionsCheckLock does that only for the file
// record's permissions error (also when wrapped) and returns at once for any
// other error. Thread-safe; each call runs on its caller's task.
#pragma once

#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace mervox::network {

void CheckLock(const base::Context& ctx, const base::Chan<std::string>& statusCh,
               const std::string& filePath);

void PermissionsCheckLock(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                          const std::string& filePath, const base::Error& err);

// "Permissions error.  Cannot access (<path>).  Please fix this issue and then restart."
std::string PermissionsText(const std::string& filePath);

}  // namespace mervox::network
