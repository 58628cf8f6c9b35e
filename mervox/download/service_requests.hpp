// mervox/download/service_requests: the engine's requests to the service
// other than file transfers.
//
// AuthToken exchanges the request token (the password the user typed) for
// the long-lived service token, without a bearer header; Groups lists the
// account's groups; StatsV2 fetches a group's statistics; ItemList posts for
// the download list and hands its body over unread, retrying connection
// errors every 10 seconds for as long as its context lasts.
//
// The e-mail address and the request token are each escaped as one URL path
// segment, and neither the request token nor the service token ever appears
// in an error text or a printed line. AuthToken and Groups give up after
// kLoginRequestTimeout, so a silent service cannot hold a login for ever;
// StatsV2 after kStatsRequestTimeout, so a reply that stops coming ends the
// cycle with an error (the next cycle asks again) instead of holding it.
// Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/fileinfo/stats.hpp"
#include "mervox/network/io.hpp"
#include "mervox/network/network_down.hpp"

namespace mervox::download {

inline constexpr base::Duration kLoginRequestTimeout = base::seconds(60);
// The statistics reply is small: a minute is plenty, as for the stall limits
// of the longer transfers.
inline constexpr base::Duration kStatsRequestTimeout = base::seconds(60);
inline constexpr base::Duration kItemListRetry = base::seconds(10);

// One group as the service lists it.
struct ServerGroup {
  int64_t GroupID = 0;
  std::string Name;
  friend bool operator==(const ServerGroup&, const ServerGroup&) = default;
};

// The body of the statistics and download-list requests:
// {"GroupID":7,"DirsTS":"...","FilesTS":"..."}, times in RFC 3339 UTC.
struct DownloadPostRequest {
  int64_t GroupID = 0;
  base::Time DirsTS;
  base::Time FilesTS;
  std::string ToJSON() const;
};

// GET downloadTokenBaseURL/<request token>. The token of the answer, or an
// error: a transport failure as it is, "bad status: ..." for a status other
// than 200, the reader's error for a body that does not read (an "error"
// that is not null included), and an error for a body without a token.
base::Result<std::string> AuthToken(const base::Context& ctx,
                                    const std::string& downloadTokenBaseURL,
                                    const std::string& requestAuthToken);

// GET groupURL/<email> with the bearer. "[]" and "null" are empty lists.
base::Result<std::vector<ServerGroup>> Groups(const base::Context& ctx, const std::string& groupURL,
                                              const std::string& email,
                                              const std::string& authToken);
// Reads the group list body (exposed for tests).
base::Result<std::vector<ServerGroup>> ParseServerGroups(std::string_view body);

// The statistics of a group: a form with "json" = {GroupID, zero times}.
base::Result<fileinfo::StatsV2> StatsV2(const base::Context& ctx, const std::string& authToken,
                                        const std::string& statsURL, int64_t groupID);

// The two queues of ItemList: exactly one value arrives on one of them, then
// both are closed. The receiver owns (and must close) the body.
struct ItemListResult {
  base::Chan<std::shared_ptr<network::ReadCloser>> body;
  base::Chan<base::Error> err;
};

// Starts the download-list request on a task of its own and returns at once.
// A connection error is printed, offered to networkDownCh without waiting and
// retried after `retry` (on the context's clock); when the context ends during
// that wait the last connection error is delivered. A receiver that stops
// listening releases the task by ending ctx.
ItemListResult ItemList(const base::Context& ctx, network::NetworkDownCh networkDownCh,
                        const std::string& authToken, const std::string& itemURL, int64_t groupID,
                        base::Time dirsTS, base::Time filesTS,
                        base::Duration retry = kItemListRetry);

}  // namespace mervox::download
