/*
 * Decides which host the web service is on and forms its addresses. ServiceAddressFromEnvironment
 * picks the override or the build's setting and passes either one through ParseServiceURL, so both
 * obey the same rules. The host and secure flag that come out have the form NewV1 takes, and
 * RoutesV1::Get joins scheme, host and a fixed path by key. A refused address comes back as an
 * error for the caller to handle, while an unknown key ends the process.
 */
#include "mervox/routes/routes.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/output.hpp"
#include "base/strings.hpp"

#ifndef TIDEWELL_SERVICE_HOST
#error "TIDEWELL_SERVICE_HOST must be defined by the build"
#endif
#ifndef TIDEWELL_SERVICE_SCHEME
#error "TIDEWELL_SERVICE_SCHEME must be defined by the build"
#endif

namespace mervox::routes {

std::string RoutesV1::Get(std::string_view key) const {
  std::string base = (useSSL_ ? "https://" : "http://") + host_;
  if (key == "host") return host_;
  if (key == "wsPath") return wsPath_;
  if (key == "baseURL") return base;
  if (key == "logoutURL") return base + "/logout";
  if (key == "uploadURL") return base + "/api/v1/files/upload";
  // The executables of this platform's builds, on both channels.
  if (key == "binBaseURL") return base + "/assets/releases/linux";
  if (key == "binBaseURL-beta") return base + "/assets/betas/linux";
  if (key == "statsURLV2") return base + "/api/v1/files/stats";
  if (key == "statsMetadataURL") return base + "/api/v1/files/statsmetadata";
  if (key == "downloadListURL") return base + "/api/v1/files/downloadlist";
  if (key == "downloadFileBaseURL") return base + "/api/v1/files/download";
  if (key == "listBaseURL") return base + "/list";
  if (key == "listGroupsBaseURL") return base + "/listgroups";
  if (key == "downloadTokenBaseURL") return base + "/api/v1/users/verifylong";
  // A programming error: no request or service answer can name a route key.
  base::Stderr().Write(fmt::format("unknown route type: {}", key));
  std::abort();
}

std::shared_ptr<RoutesV1> NewV1(std::string host, bool useSSL, std::string wsPath) {
  return std::make_shared<RoutesV1>(std::move(host), useSSL, std::move(wsPath));
}

ServiceAddress BuildServiceAddress() {
  ServiceAddress a;
  a.host = TIDEWELL_SERVICE_HOST;
  // The scheme is not checked here. ServiceAddressFromEnvironment takes only url from this result
  // and lets ParseServiceURL work out secure again.
  a.secure = std::string_view(TIDEWELL_SERVICE_SCHEME) != "http";
  a.url = std::string(TIDEWELL_SERVICE_SCHEME) + "://" + a.host;
  return a;
}

namespace {

bool IsLoopbackOrInvalid(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // The suffix is 8 characters long, so a longer name has at least one character before the dot.
  if (h.size() > 8 && h.ends_with(".invalid")) return true;
  if (h == "invalid") return true;
  // 127.0.0.0/8 in dotted decimal, four parts of 0..255.
  auto parts = base::Split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    // Three digits at most, checked before std::stoi, keep its value at 999 or below, so it cannot
    // throw.
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

base::Result<ServiceAddress> ParseServiceURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("service address {}: {}", base::Quote(url), why));
  };
  ServiceAddress a;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("want scheme://host[:port]");
  std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme == "https") {
    a.secure = true;
  } else if (scheme == "http") {
    a.secure = false;
  } else {
    return bad("the scheme must be http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  // Just one slash goes. A path or a second slash stays in rest and is refused by the host or port
  // character checks.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // a bare trailing slash
  if (rest.empty()) return bad("no host");
  std::string_view host = rest, port;
  // An IPv6 host has colons of its own, so its port is looked for after the bracket.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("want scheme://host[:port]");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
    if (base::ToLower(host) != "[::1]") return bad("the only IPv6 host accepted is [::1]");
  } else {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return bad("empty port");
    }
    if (host.empty()) return bad("no host");
    for (char c : host)
      if (!ValidHostChar(c)) return bad("the host may hold only letters, digits, '-' and '.'");
  }
  if (!port.empty()) {
    // Five digits fit an int, so std::stoi cannot overflow; 99999 is then refused by the range.
    if (port.size() > 5) return bad("bad port");
    for (char c : port)
      if (c < '0' || c > '9') return bad("bad port");
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return bad("bad port");
  }
  if (!a.secure && !IsLoopbackOrInvalid(host))
    return bad("plain http only for loopback hosts and names under .invalid");
  a.host = std::string(rest);
  a.url = std::string(scheme) + "://" + a.host;
  return a;
}

base::Result<ServiceAddress> ServiceAddressFromEnvironment() {
  const char* env = std::getenv("TIDEWELL_SERVICE_URL");
  if (env == nullptr || *env == '\0') {
    ServiceAddress built = BuildServiceAddress();
    auto checked = ParseServiceURL(built.url);
    if (!checked.ok()) return checked.error().Prefix("build setting");
    return checked;
  }
  auto a = ParseServiceURL(env);
  if (!a.ok()) return a.error().Prefix("TIDEWELL_SERVICE_URL");
  a->overridden = true;
  return a;
}

}  // namespace mervox::routes
