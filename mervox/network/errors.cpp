/*
 * Turns a failed request into an error whose text is put together here from fixed words and the
 * request's own method, URL, addresses and details. The caller fills a FaultInfo; TransportError
 * picks the wording for its fault and puts the method word and the URL in front. Status codes take
 * a separate path, from the phrase table through StatusLine to BadStatus. No call changes shared
 * state, so the functions can be called in any order.
 */
#include "mervox/network/errors.hpp"

#include <fmt/format.h>

#include "base/http_status.hpp"

namespace mervox::network {

const base::Error& ErrConnection() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const base::Error* e = new base::Error(base::ErrorKind::Generic, "network error");
  return *e;
}

std::string_view StatusText(int code) { return base::StatusText(code); }

std::string StatusLine(int code) {
  std::string_view text = StatusText(code);
  if (text.empty()) return fmt::format("{} status code {}", code, code);
  return fmt::format("{} {}", code, text);
}

base::Error BadStatus(int code) {
  return base::Error(base::ErrorKind::Status, "bad status: " + StatusLine(code));
}

std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // Only letters after the first are lowered: "GET" gives "Get", while "get" stays "get".
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

static std::string Connection(const FaultInfo& info) {
  // With one address missing both are dropped, rather than printing an arrow with an empty side.
  if (info.local.empty() || info.remote.empty()) return "tcp";
  return fmt::format("tcp {}->{}", info.local, info.remote);
}

base::Error TransportError(const FaultInfo& info) {
  std::string detail;
  switch (info.fault) {
    case Fault::NoSuchHost:
      detail = fmt::format("dial tcp: lookup {}: no such host", info.host);
      break;
    case Fault::ConnectRefused:
      detail = fmt::format("dial tcp {}: connect: connection refused",
                           info.remote.empty() ? info.host : info.remote);
      break;
    case Fault::ConnectFailed:
      detail =
          fmt::format("dial tcp {}: connect: {}", info.remote.empty() ? info.host : info.remote,
                      info.errnum ? base::ErrnoText(info.errnum) : info.detail);
      break;
    case Fault::Read:
      // An errno of 0 is worded as a reset here and as a broken pipe for Write, but the returned
      // error still carries the 0.
      detail = fmt::format("read {}: read: {}", Connection(info),
                           base::ErrnoText(info.errnum ? info.errnum : ECONNRESET));
      break;
    case Fault::Write:
      detail = fmt::format("write {}: write: {}", Connection(info),
                           base::ErrnoText(info.errnum ? info.errnum : EPIPE));
      break;
    case Fault::UnexpectedEOF:
      detail = "unexpected EOF";
      break;
    case Fault::EmptyReply:
      detail = "EOF";
      break;
    case Fault::Timeout:
      if (info.local.empty() || info.remote.empty())
        detail = fmt::format("dial tcp {}: i/o timeout", info.host);
      else
        detail = fmt::format("read {}: i/o timeout", Connection(info));
      break;
    case Fault::TLSVerify:
      detail = "tls: failed to verify certificate: " + info.detail;
      break;
    case Fault::TLS:
      detail = "tls: " + info.detail;
      break;
    case Fault::Other:
      detail = info.detail;
      break;
  }
  return base::Error(base::ErrorKind::Transport,
                     fmt::format("{} \"{}\": {}", MethodWord(info.method), info.url, detail),
                     info.errnum);
}

}  // namespace mervox::network
