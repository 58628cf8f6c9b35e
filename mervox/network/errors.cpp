#include "mervox/network/errors.hpp"

#include <fmt/format.h>

namespace mervox::network {

const base::Error& ErrConnection() {
  static const base::Error* e = new base::Error(base::ErrorKind::Generic, "network error");
  return *e;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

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
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

static std::string Connection(const FaultInfo& info) {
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
                     fmt::format("{} \"{}\": {}", MethodWord(info.method), info.url, detail));
}

}  // namespace mervox::network
