// mervox/cmd/login: the login with the service and the refresh of the
// account's groups.
//
// GetConf reads "conf.yaml"; with a stored login it fetches the account's
// group list and reconciles the configured groups with it (renames follow
// the service, dropped groups go with their folders, new groups come without
// folders), clearing the token when the service refuses it ("401
// Unauthorized", "403 Forbidden", "500 Internal Server Error"); without one,
// given an e-mail
// address and a request token, it exchanges the token for a service token,
// stores both and then refreshes the groups. A failed name lookup prints
// "No internet access.  Retrying ..." and tries again after 2 seconds, in a
// loop, for as long as the context lasts.
//
// No lock is held across a service request: the file is read under the
// Store's confMu, the request runs without it, and the change is applied to
// the file as it is when the lock is taken again. Tokens are never printed.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/cmd/conf.hpp"
#include "mervox/cmd/handlers.hpp"
#include "mervox/download/service_requests.hpp"

namespace mervox::cmd {

class Store;

inline constexpr base::Duration kNoInternetRetry = base::seconds(2);
inline constexpr base::Duration kLoginCheckInterval = base::seconds(2);

// Reconciles c's groups with the service's list; true when anything changed.
// A service group listed twice is added once.
bool ReconcileGroups(Conf& c, const std::vector<download::ServerGroup>& server);

// Whether "conf.yaml" holds a stored login; a missing file is created empty.
base::Result<bool> LocalConfHasCredentials(Store& s);

base::Result<ConfResult> GetConf(Store& s, const base::Context& ctx, const std::string& email,
                                 const std::string& requestToken);

// Waits for a stored login that the service accepts: the first look 2
// seconds after the call, each later one 2 seconds after the previous ended.
// nullopt when the context ended first.
base::Result<std::optional<Conf>> GetConfAndMonitorAuthRequest(Store& s, const base::Context& ctx);

// Puts the entries above into a handler table.
void InstallLoginHandlers(Handlers& h);

}  // namespace mervox::cmd
