// devservice/testclient: what the service's tests use to reach it.
//
// A plain libcurl HTTP client of the tests' own (nothing shared with the
// agent's client), a multipart form builder, an independent hash-text maker
// for text content, and a runner that starts the real devservice program on
// an ephemeral port and stops it with SIGTERM. Test-only; one per test.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace devservice::testing {

using Json = nlohmann::ordered_json;

struct HttpReply {
  int status = 0;
  std::string statusLine;                           // "HTTP/1.1 200 OK"
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int curlCode = 0;  // CURLE_OK when the exchange completed
  std::string Header(const std::string& lowerName) const;
  Json JSON() const;  // the body as JSON (throws when it is not)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool hasBody = false;
  long timeoutMs = 20000;
};

HttpReply Send(const HttpRequest& req);

// A multipart/form-data body built by hand.
class Form {
 public:
  Form& Field(const std::string& name, const std::string& value);
  Form& File(const std::string& name, const std::string& fileName, const std::string& content);
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  std::string Body() const { return body_ + "--" + boundary_ + "--\r\n"; }

 private:
  std::string boundary_ = "tEsTbOuNdArY0123456789abcdefABCDEF";
  std::string body_;
};

// The hash text of text content (ASCII or UTF-8, no control bytes) named name.
std::string TextHash(const std::string& content, const std::string& name);
std::string Sha256(const std::string& content);
std::string Md5(const std::string& content);

// The real program on 127.0.0.1, port chosen by the system.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args) : args_(std::move(args)) {}
  ~ServiceProcess();
  // Starts the program and waits for its "listening:" line; false on failure
  // (then error() says why).
  bool Start();
  // SIGTERM, then waits for the exit; the exit status.
  std::optional<testsupport::ExitStatus> Stop();
  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Output();  // standard output and error so far
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string> args_;
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
  std::string error_;
  std::string output_;  // of earlier runs
};

}  // namespace devservice::testing
