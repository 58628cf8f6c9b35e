// mervox/routes: the addresses of the web file service, asked for by route key.
//
// Every address the agent uses is formed from one route table: the service's
// host (with an optional port), a secure-scheme flag and the push-channel
// path. A route key that the table does not know is a programming error and
// ends the process with "unknown route type: <key>".
//
// The service's address is a build setting (TIDEWELL_SERVICE_SCHEME and
// TIDEWELL_SERVICE_HOST) with one start-up override, the environment variable
// TIDEWELL_SERVICE_URL ("scheme://host[:port]"). Plain http is accepted only
// for loopback hosts and for names under ".invalid".
//
// A table never changes after it is built: thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mervox::routes {

class Routes {
 public:
  virtual ~Routes() = default;
  // The address (or value) for the key; aborts on an unknown key.
  virtual std::string Get(std::string_view key) const = 0;
  virtual bool UsesSSL() const = 0;
};

class RoutesV1 final : public Routes {
 public:
  RoutesV1(std::string host, bool useSSL, std::string wsPath)
      : host_(std::move(host)), useSSL_(useSSL), wsPath_(std::move(wsPath)) {}
  std::string Get(std::string_view key) const override;
  bool UsesSSL() const override { return useSSL_; }

 private:
  std::string host_;
  bool useSSL_;
  std::string wsPath_;
};

std::shared_ptr<RoutesV1> NewV1(std::string host, bool useSSL, std::string wsPath);

// The push-channel path of this system.
inline constexpr std::string_view kWSPath = "/wswithtoken";

// Where the service is.
struct ServiceAddress {
  std::string host;  // host[:port], no scheme
  bool secure = true;
  bool overridden = false;  // from TIDEWELL_SERVICE_URL
  std::string url;          // scheme://host[:port]
};

// The build's setting (compile definitions TIDEWELL_SERVICE_SCHEME and
// TIDEWELL_SERVICE_HOST).
ServiceAddress BuildServiceAddress();

// Reads "scheme://host[:port]": scheme http or https, a host, an optional
// decimal port, nothing else (no user, path, query or fragment). Plain http
// only for a loopback host ("localhost", 127.0.0.0/8, [::1]) or a name under
// ".invalid".
base::Result<ServiceAddress> ParseServiceURL(std::string_view url);

// The override when TIDEWELL_SERVICE_URL is set and not empty, else the
// build's setting; an override that ParseServiceURL refuses is an error
// naming the variable.
base::Result<ServiceAddress> ServiceAddressFromEnvironment();

}  // namespace mervox::routes
