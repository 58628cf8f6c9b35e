// tarnwick/update_fetch: the updater's two downloads, the feed and a
// build's archive, over the agent link's HTTP client (TLS always verified,
// no redirect followed, no proxy for loopback). Both refuse an address that
// is not https, or plain http on a loopback host. Blocking; the context
// cancels. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tarnwick/update_feed.hpp"

namespace tarnwick {

base::Result<UpdateFeedEntry> FetchUpdateFeed(const base::Context& ctx, const std::string& url);

// A downloaded archive in a file of its own (made owner-only in the
// temporary folder and nameless from the start, so it never outlives the
// object): an archive of hundreds of MB is never held in memory. Not
// thread-safe; one owner.
class ArchiveFile {
 public:
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  int64_t size() const { return size_; }
  // Lower-case hex of the SHA-256 of the whole file, read in pieces.
  base::Result<std::string> Sha256Hex() const;
  // The whole file, mapped read-only (for the unpacker, once the checks
  // passed); valid while the object lives.
  base::Result<std::string_view> Map();

 private:
  friend base::Result<std::unique_ptr<ArchiveFile>> FetchArchive(const base::Context&,
                                                                 const UpdateFeedEntry&);
  explicit ArchiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  int64_t size_ = 0;
  void* map_ = nullptr;
};

// The archive, streamed into an ArchiveFile. An answer whose Content-Length
// is not the feed's length is refused before its body is read, and no more
// than the feed's length is ever written (a longer download is refused as
// it comes).
base::Result<std::unique_ptr<ArchiveFile>> FetchArchive(const base::Context& ctx,
                                                        const UpdateFeedEntry& entry);

}  // namespace tarnwick
