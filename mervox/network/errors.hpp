// mervox/network/errors: the texts of the engine's network failures.
//
// Every network failure of the agent's service client is produced here, so
// that the texts callers classify by ("no such host", "read: connection reset
// by peer", "unexpected EOF", "i/o timeout", "connect: connection refused",
// "bad status: 404 Not Found") come from one tested table and never from the
// wire. Reason phrases are fixed; a peer's own reason phrase is ignored.
// Thread-safe: plain functions and immutable values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mervox::network {

// The walk's quiet-end marker (an entry vanished while it was examined).
const base::Error& ErrConnection();  // "network error"

// The standard reason phrase of an HTTP status code, "" for an unknown one.
std::string_view StatusText(int code);
// "404 Not Found"; a code without a known phrase gives "599 status code 599".
std::string StatusLine(int code);
// "bad status: 404 Not Found", of kind Status.
base::Error BadStatus(int code);

// What went wrong on the wire, independent of the HTTP library.
enum class Fault {
  NoSuchHost,      // the name did not resolve
  ConnectRefused,  // connect: connection refused
  ConnectFailed,   // another connect errno
  Read,            // reading failed: "read: connection reset by peer" (errnum)
  Write,           // writing failed: "write: broken pipe" (errnum)
  UnexpectedEOF,   // the body ended before its declared length
  EmptyReply,      // the connection closed before any answer
  Timeout,         // the request's time limit ran out
  TLSVerify,       // the peer's certificate was refused
  TLS,             // another TLS failure
  Other,           // anything else; `detail` says what
};

// The facts an error text is made of.
struct FaultInfo {
  Fault fault = Fault::Other;
  std::string method;  // "GET", "POST"
  std::string url;     // as it may be shown (secrets already removed)
  std::string host;    // the host name of the URL
  std::string local;   // "127.0.0.1:50000" when a connection existed
  std::string remote;  // "127.0.0.1:8080" when a connection existed
  int errnum = 0;      // the socket errno when known
  std::string detail;  // extra words for Other / TLS
};

// Builds the error in Go's wording, for example
//   Get "http://h/x": dial tcp: lookup h: no such host
//   Get "http://h/x": read tcp 127.0.0.1:5->127.0.0.1:6: read: connection reset by peer
// of kind Transport (Cancelled is never made here).
base::Error TransportError(const FaultInfo& info);

// "Get", "Post": the method as Go's client writes it in an error.
std::string MethodWord(std::string_view method);

}  // namespace mervox::network
