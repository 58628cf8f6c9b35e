// tarnwick/update_fetch: the updater's two downloads, the feed and a
// build's archive, over the agent link's HTTP client (TLS always verified,
// no redirect followed, no proxy for loopback). Both refuse an address that
// is not https, or plain http on a loopback host. Blocking; the context
// cancels. Thread-safe.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tarnwick/update_feed.hpp"

namespace tarnwick {

base::Result<UpdateFeedEntry> FetchUpdateFeed(const base::Context& ctx, const std::string& url);

// The archive's bytes, never more than the feed's length (a longer download
// is refused as it comes).
base::Result<std::string> FetchArchive(const base::Context& ctx, const UpdateFeedEntry& entry);

}  // namespace tarnwick
