#include "tarnwick/update_fetch.hpp"

#include "mervox/network/http_client.hpp"

namespace tarnwick {

namespace {

// The body of a 200 answer, at most limit bytes (more: an error naming it).
base::Result<std::string> Get(const base::Context& ctx, const std::string& url, int64_t limit,
                              base::Duration timeout, const char* what) {
  if (auto err = CheckUpdateURL(url)) return err.Prefix(what);
  mervox::network::Request req;
  req.url = url;
  req.timeout = timeout;
  auto resp = mervox::network::Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error().Prefix(what);
  auto& r = **resp;
  if (r.StatusCode() != 200) {
    (void)r.Close();
    return base::Error(base::ErrorKind::Status, std::string(what) + ": bad status: " + r.Status());
  }
  std::string body;
  char buf[65536];
  while (true) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) return n.error().Prefix(what);
    if (*n == 0) break;
    if (static_cast<int64_t>(body.size() + *n) > limit) {
      (void)r.Close();
      return base::Error(base::ErrorKind::Data,
                         std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
    }
    body.append(buf, *n);
  }
  return body;
}

}  // namespace

base::Result<UpdateFeedEntry> FetchUpdateFeed(const base::Context& ctx, const std::string& url) {
  auto body = Get(ctx, url, kMaxFeedBytes, base::seconds(60), "update feed");
  if (!body.ok()) return body.error();
  return ParseUpdateFeed(*body);
}

base::Result<std::string> FetchArchive(const base::Context& ctx, const UpdateFeedEntry& entry) {
  return Get(ctx, entry.url, entry.length, base::seconds(3600), "the download");
}

}  // namespace tarnwick
