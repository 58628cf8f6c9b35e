// tarnwick/update_feed: the app update feed's one record, read strictly.
//
// The feed names the newest published build: its version text, build
// number, the archive's address, length, SHA-256 and Ed25519 signature, the
// release notes and the release's web page. Every key must be there with a
// value of the right type; addresses must be https, or plain http on a
// loopback host (the tests' service). Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick {

struct UpdateFeedEntry {
  std::string version;
  int64_t build = 0;
  std::string url;
  int64_t length = 0;
  std::string sha256;     // 64 lower-case hex digits
  std::string signature;  // the raw 64 bytes
  std::string notes;
  std::string page;
};

// The feed JSON, at most this large.
inline constexpr size_t kMaxFeedBytes = 64 << 10;
// The largest archive the updater accepts (it waits in a temporary file
// while it is checked).
inline constexpr int64_t kMaxArchiveBytes = int64_t{512} << 20;

base::Result<UpdateFeedEntry> ParseUpdateFeed(std::string_view json);

// Empty when url may be fetched or opened: https with a host, or http with a
// loopback host; no user part, no blanks or control characters.
base::Error CheckUpdateURL(std::string_view url);

}  // namespace tarnwick
