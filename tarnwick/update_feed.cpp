/*
 * Turns the JSON text of an update feed into an UpdateFeedEntry, or into an error that says what
 * is wrong with it. ParseUpdateFeed limits the size, reads the fields by type, and only then
 * checks their values, ending with both addresses through CheckUpdateURL. The signature is decoded
 * and measured here but not verified, so a parsed entry proves nothing about its origin.
 */
#include "tarnwick/update_feed.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "mervox/network/http_client.hpp"

namespace tarnwick {

namespace {

base::Error BadFeed(std::string why) {
  return base::Error(base::ErrorKind::Data, "update feed: " + std::move(why));
}

bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

base::Error CheckUpdateURL(std::string_view url) {
  // The cast keeps bytes from 0x80 up, negative where char is signed, from passing for control
  // characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return base::Error(base::ErrorKind::Invalid, "address holds a blank or control character");
  bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://"))
    return base::Error(base::ErrorKind::Invalid, "address is neither https nor http");
  std::string_view rest = url.substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without this, "localhost:1@other" would be cut at its colon below and pass as this machine.
  if (authority.find('@') != std::string_view::npos)
    return base::Error(base::ErrorKind::Invalid, "address carries a user name");
  std::string_view host = authority;
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    if (end == std::string_view::npos)
      return base::Error(base::ErrorKind::Invalid, "address has a bad host");
    // The brackets stay part of the host: "[::1]:80" gives "[::1]". Cutting at the first colon
    // would break such an address.
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return base::Error(base::ErrorKind::Invalid, "address has no host");
  if (!https && !mervox::network::IsLoopbackHost(host))
    return base::Error(base::ErrorKind::Invalid, "plain http is accepted only on this machine");
  return {};
}

base::Result<UpdateFeedEntry> ParseUpdateFeed(std::string_view json) {
  if (json.size() > kMaxFeedBytes)
    return BadFeed("larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok()) return BadFeed(parsed.error().Text());
  const base::Json& j = *parsed;
  if (!j.is_object()) return BadFeed("not a JSON object");
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return BadFeed(std::string(key) + " is missing or not text");
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, int64_t& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
      return BadFeed(std::string(key) + " is missing or not a whole number");
    // A larger unsigned value would turn negative in the conversion to int64_t.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX})
      return BadFeed(std::string(key) + " is out of range");
    out = it->get<int64_t>();
    return {};
  };
  UpdateFeedEntry e;
  std::string signature;
  // All eight fields are read, in this order, before the loop looks at the first result; the
  // earliest error is the one returned. Notes may be empty but must be present.
  for (auto err : {text("version", e.version), number("build", e.build), text("url", e.url),
                   number("length", e.length), text("sha256", e.sha256),
                   text("signature", signature), text("notes", e.notes), text("page", e.page)})
    if (err) return err;
  if (e.version.empty()) return BadFeed("version is empty");
  if (e.build < 1) return BadFeed("build is not a positive number");
  if (e.length < 1 || e.length > kMaxArchiveBytes)
    return BadFeed("length is outside 1 to " + std::to_string(kMaxArchiveBytes) + " bytes");
  // Upper-case digits are refused, not converted, so a digest has just one accepted spelling.
  if (e.sha256.size() != 64 || !IsLowerHex(e.sha256)) return BadFeed("sha256 is not 64 hex digits");
  auto sig = base::Base64Decode(signature);
  if (!sig.ok() || sig->size() != 64) return BadFeed("signature is not 64 bytes in base64");
  // The entry holds the 64 raw bytes, not the base64 text.
  e.signature = std::move(*sig);
  if (auto err = CheckUpdateURL(e.url)) return BadFeed("url: " + err.Text());
  if (auto err = CheckUpdateURL(e.page)) return BadFeed("page: " + err.Text());
  return e;
}

}  // namespace tarnwick
