/*
 * Runs one HTTP exchange per Send call, computes expected hashes with OpenSSL, and drives a child
 * process whose port is read from its output. Send points libcurl's callbacks at a local
 * HttpReply, which OnHeader and OnBody fill while the transfer runs. A ServiceProcess must have
 * started successfully before its port is usable in a request URL. Its output survives Stop
 * because the text is copied out before the child is released.
 */
#include "devservice/testclient.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <csignal>
#include <mutex>

namespace devservice::testing {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning fewer bytes than
// were given would make libcurl abort the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<HttpReply*>(ud)->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<HttpReply*>(ud);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue): start over.
    r->statusLine = line;
    r->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Spaces after the colon are dropped: "ETag:  x" is stored as "etag" with "x", and a header
    // with nothing but spaces there gets an empty value.
    size_t v = line.find_first_not_of(' ', colon + 1);
    r->headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
  }
  return size * n;
}

std::string Digest(const EVP_MD* md, const std::string& content) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(content.data(), content.size(), buf, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0xa7 gives "a7".
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

}  // namespace

std::string HttpReply::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Json HttpReply::JSON() const { return Json::parse(body); }

HttpReply Send(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // The "*" turns proxies off for every host, so proxy variables in the environment cannot divert
  // requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // hasBody lets a caller send an explicit empty body. libcurl does not copy POSTFIELDS, so
  // req.body must stay unchanged until the transfer ends; the explicit size lets it contain zero
  // bytes.
  if (req.hasBody || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* hs = nullptr;
  for (const std::string& h : req.headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  reply.curlCode = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no response arrived; curlCode then tells why.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return reply;
}

Form& Form::Field(const std::string& name, const std::string& value) {
  // Each part brings its own opening delimiter and final line break, so Body() only has to add the
  // closing delimiter.
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  return *this;
}

Form& Form::File(const std::string& name, const std::string& fileName, const std::string& content) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           content + "\r\n";
  return *this;
}

std::string Sha256(const std::string& content) { return Digest(EVP_sha256(), content); }
std::string Md5(const std::string& content) { return Digest(EVP_md5(), content); }

// For "abc" named "Note.TXT" the text ends in "_3_text_plain_charset_utf-8.txt": the size in
// bytes, then the lower-cased extension from the last dot. A name without a dot adds nothing.
std::string TextHash(const std::string& content, const std::string& name) {
  if (content.empty()) return "";
  std::string ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos)
    for (char c : name.substr(dot))
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "v1_sha256_" + Sha256(content) + "_md5_" + Md5(content) + "_" +
         std::to_string(content.size()) + "_text_plain_charset_utf-8" + ext;
}

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Start() {
  testsupport::ChildOptions o;
  o.args = {DEVSERVICE_BIN, "--listen", "127.0.0.1:0"};
  o.args.insert(o.args.end(), args_.begin(), args_.end());
  auto child = testsupport::Child::Start(o);
  if (!child.ok()) {
    error_ = child.error().Text();
    return false;
  }
  child_ = std::move(*child);
  // Waiting for a line break keeps the port from being read half-written. On failure here child_
  // stays set, so Stop or the destructor still ends the process.
  if (!child_->WaitStdout("\n", base::seconds(60))) {
    error_ = "no listening line: " + child_->Stdout() + child_->Stderr();
    return false;
  }
  std::string out = child_->Stdout();
  const std::string prefix = "listening: 127.0.0.1:";
  size_t at = out.find(prefix);
  if (at == std::string::npos) {
    error_ = "unexpected output: " + out + child_->Stderr();
    return false;
  }
  // stoi stops at the first non-digit, so "40123\n" gives 40123.
  port_ = std::stoi(out.substr(at + prefix.size()));
  return true;
}

std::optional<testsupport::ExitStatus> ServiceProcess::Stop() {
  // With no child there is nothing to stop, which makes a repeated Stop, or the destructor after
  // one, harmless.
  if (!child_) return std::nullopt;
  child_->Signal(SIGTERM);
  auto st = child_->Wait(base::seconds(60));
  output_ += child_->Stdout() + child_->Stderr();
  child_.reset();
  return st;
}

std::string ServiceProcess::Output() {
  return output_ + (child_ ? child_->Stdout() + child_->Stderr() : std::string());
}

}  // namespace devservice::testing
