// mervox/network/http_client: the agent's HTTP client, over libcurl.
//
// Do() sends one request and returns once the answer's status line and
// headers are in, whatever the status, and once the request's body has gone
// whole (a peer may answer before it has read the body; a body that then
// fails still fails the call, with its own error); the answer's body is then
// read through the Response as a stream. Each transfer has a multi handle of its own, so it is
// driven by whichever thread reads it and can be ended from any other thread:
// the request's Context cancels it (the pending call returns the context's
// error), and Response::Close() ends a blocked Read.
//
// Policy, the same for every request: no proxy for a loopback host, no
// redirect is followed (a 3xx is just a status, so no bearer header ever
// travels to another address), TLS peers and host names are always verified
// (TIDEWELL_SERVICE_CA may name a further CA file, for tests), names under
// ".invalid" never resolve (RFC 6761). Failures carry the texts of errors.hpp.
//
// Thread-safety: Do() may be called from many threads at once. A Response is
// read by one thread at a time; Close() may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/network/io.hpp"

namespace mervox::network {

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive, as in "Range: bytes=first-last"
};

struct Request {
  std::string method = "GET";
  std::string url;
  // The address as error texts may show it; empty shows `url`. Requests that
  // carry a secret in their path set this to the address without it.
  std::string shownURL;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed body of exactly contentLength bytes (nullptr with length 0:
  // no body). A source that gives fewer or more bytes fails the request with
  // "http: ContentLength=N with Body length M"; a source error is returned as
  // it is.
  std::shared_ptr<Reader> body;
  int64_t contentLength = 0;
  std::optional<ByteRange> range;
  // A limit for the whole exchange, until the body is read or closed; 0 is
  // none. Measured on the context's clock; running out gives "i/o timeout".
  base::Duration timeout{0};
  // Called on the transfer's thread with the size of every piece of the
  // answer's body as it arrives (the stall watchdog and progress use it).
  std::function<void(int64_t)> onBytes;
};

class Transfer;

class Response : public ReadCloser {
 public:
  explicit Response(std::shared_ptr<Transfer> t);
  ~Response() override;

  int StatusCode() const { return status_; }
  // "200 OK", from the fixed reason table (the peer's phrase is ignored).
  std::string Status() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // The declared body length, -1 when none was declared.
  int64_t ContentLength() const { return contentLength_; }

  base::Result<size_t> Read(std::span<char> p) override;
  base::Error Close() override;

 private:
  std::shared_ptr<Transfer> t_;
  int status_ = 0;
  int64_t contentLength_ = -1;
  std::vector<std::pair<std::string, std::string>> headers_;
};

base::Result<std::shared_ptr<Response>> Do(const base::Context& ctx, Request req);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// Escapes text as one URL path segment: everything but A-Z a-z 0-9 - . _ ~ @
// becomes %XX, so "/" "?" "#" "%" "+" and blanks can never change the address.
std::string PathSegmentEscape(std::string_view s);

}  // namespace mervox::network
