/*
 * Runs each HTTP exchange as a Transfer on libcurl's multi interface, with the network work done
 * by whichever thread is inside Drive. Do checks the URL and the context, starts the transfer,
 * drives it until the headers are in and the request body is out, and then wraps it in a Response.
 * Curl's callbacks fill the header list and a byte buffer; Read empties that buffer first and
 * drives on only when it is dry. Cancel, timeout and Close merely set a flag in the shared Waker
 * and wake the poll; Drive turns the flag into an error.
 */
#include "mervox/network/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.hpp"
#include "mervox/network/errors.hpp"

namespace mervox::network {

namespace {

// Several threads may make the first request together; call_once lets one of them initialise curl
// while the others wait for it to finish.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Wakes the transfer's poll from other threads; outlives the transfer when a
// late callback (a context cancel, a timer) still holds it.
struct Waker {
  // Guards `multi` alone. The flags are atomics, so Drive can test them on every round without
  // taking the lock.
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timedOut{false};
  std::atomic<bool> closed{false};

  // The lock is held across the wakeup so that the destructor cannot free the multi handle in the
  // middle of it. Callers set their flag first; a wakeup sent while nobody polls makes the next
  // poll return at once, so a flag set just before the poll is not slept through.
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct ParsedURL {
  std::string scheme, host, port;
};

// Splits the address with curl's own parser, so the host checked here is the host curl will
// contact. Each step runs only if the one before succeeded, and the first failing code is reported
// after the handle is freed. Error texts quote `shown`, never `url`, which may hold a secret.
base::Result<ParsedURL> ParseURL(const std::string& url, const std::string& shown) {
  CURLU* u = curl_url();
  if (!u) return base::Error::New("out of memory");
  ParsedURL out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &part, 0);
  if (rc == CURLUE_OK) {
    out.scheme = part;
    curl_free(part);
    part = nullptr;
    rc = curl_url_get(u, CURLUPART_HOST, &part, 0);
  }
  if (rc == CURLUE_OK) {
    out.host = part;
    curl_free(part);
    part = nullptr;
    rc = curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT);
  }
  if (rc == CURLUE_OK) {
    out.port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("parse \"{}\": {}", shown, curl_url_strerror(rc)));
  out.scheme = base::ToLower(out.scheme);
  // Curl's parser also accepts other schemes it supports, such as ftp, so they are turned away
  // here.
  if (out.scheme != "http" && out.scheme != "https")
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("unsupported protocol scheme \"{}\"", out.scheme));
  return out;
}

bool EndsWithInvalid(std::string_view host) {
  std::string h = base::ToLower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // The dot is part of the suffix, so "x.invalid" matches and "notinvalid" does not. Trailing dots
  // were dropped before, which makes the rooted form "x.invalid." match too.
  return h == "invalid" || (h.size() > 8 && h.ends_with(".invalid"));
}

}  // namespace

// One request: its easy and multi handle, what came back so far, and the
// flags other threads set. Only the thread holding `driveMu` calls into curl.
class Transfer {
 public:
  Transfer(const base::Context& ctx, Request req) : ctx_(ctx), req_(std::move(req)) {}
  ~Transfer();

  base::Error Start(const ParsedURL& u);
  // Drives the transfer until the status and headers are in.
  base::Error AwaitHeaders();
  // Drives the transfer until the request body has been handed over whole,
  // and returns the body's error when it could not be. A peer that answers
  // before it has read the body does not end the sending: the answer may be
  // a success for a body that then fails to arrive.
  base::Error AwaitBodySent();
  base::Result<size_t> Read(std::span<char> p);
  // Takes no driveMu_, because the Read it has to interrupt is holding it. The handles stay open
  // after this; they are freed when the last owner of the Transfer lets go.
  void Close() { waker_->closed = true, waker_->Wake(); }

  int status = 0;
  int64_t contentLength = -1;
  std::vector<std::pair<std::string, std::string>> headers;

 private:
  template <typename Pred>
  base::Error Drive(Pred done);
  base::Error Outcome(CURLcode rc);
  base::Error TimeoutError();
  FaultInfo Info(Fault f);
  void Addresses(FaultInfo& info);

  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);

  base::Context ctx_;
  Request req_;
  std::string host_;
  std::string hostPort_;  // "host:port", for a connection that never stood
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* list_ = nullptr;
  bool attached_ = false;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  uint64_t cancelID_ = 0;
  bool registered_ = false;
  std::shared_ptr<base::TimerHandle> timer_;
  // Curl writes into this buffer for as long as the easy handle lives. The destructor body frees
  // the handle before the members go, which keeps the pointer valid.
  char errbuf_[CURL_ERROR_SIZE] = {0};

  std::mutex driveMu_;
  bool headersDone_ = false;
  bool finished_ = false;
  base::Error final_;  // the outcome once finished_ (sticky)
  // Answer bytes that curl has delivered and Read has not yet handed out are those from bufPos_ to
  // the end.
  std::string buf_;
  size_t bufPos_ = 0;
  int64_t sent_ = 0;
  bool bodySent_ = false;
  // Set by OnRead when the body source fails or has the wrong length. It outranks curl's own
  // result, which would only say that a callback aborted.
  base::Error bodyErr_;
};

// The order matters. Cancel and timer are detached first, then `multi` is cleared under the lock,
// so a callback already running finds null instead of a freed handle. The easy handle leaves the
// multi handle before either is freed, and the header list goes last because curl does not copy
// it.
Transfer::~Transfer() {
  if (registered_) ctx_.Unregister(cancelID_);
  if (timer_) timer_->Stop();
  {
    std::lock_guard lk(waker_->mu);
    waker_->multi = nullptr;
  }
  if (multi_ && easy_ && attached_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (list_) curl_slist_free_all(list_);
}

FaultInfo Transfer::Info(Fault f) {
  FaultInfo info;
  info.fault = f;
  info.method = req_.method;
  // The address for display wins, which keeps a secret in the real one out of error texts.
  info.url = req_.shownURL.empty() ? req_.url : req_.shownURL;
  info.host = host_;
  return info;
}

// Fills in each end of the connection only if curl knows both its IP and its port. An end left
// empty makes TransportError choose the wording without addresses.
void Transfer::Addresses(FaultInfo& info) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0)
    info.local = fmt::format("{}:{}", ip, port);
  ip = nullptr;
  port = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0)
    info.remote = fmt::format("{}:{}", ip, port);
}

// Sets up both handles and registers the cancel and timeout callbacks, but sends nothing yet; the
// first Drive does that. It may return early with only part of this done, since the destructor
// tests each resource before releasing it.
base::Error Transfer::Start(const ParsedURL& u) {
  host_ = u.host;
  hostPort_ = u.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", u.host, u.port)
                                                    : fmt::format("{}:{}", u.host, u.port);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return base::Error::New("curl: out of memory");
  {
    std::lock_guard lk(waker_->mu);
    waker_->multi = multi_;
  }

  curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not work with transfers on several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  // The environment is read anew for each transfer, and an empty value counts as unset.
  if (const char* ca = std::getenv("TIDEWELL_SERVICE_CA"); ca && *ca)
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca);
  // An empty string turns the proxy off even when the environment names one; leaving the option
  // unset would let curl follow http_proxy.
  if (IsLoopbackHost(u.host)) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  std::string method = base::ToLower(req_.method);
  // A declared length without a source counts as a body too, so the request goes through OnRead
  // and fails there with a length error instead of being sent without its body.
  bool hasBody = req_.body != nullptr || req_.contentLength > 0;
  if (method == "get" && !hasBody) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req_.contentLength));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    // Replaces only the word in the request line. A PUT, for example, runs through curl's POST
    // machinery but is sent as "PUT".
    if (method != "post") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  if (req_.range) {
    std::string r = fmt::format("{}-{}", req_.range->first, req_.range->last);
    curl_easy_setopt(easy_, CURLOPT_RANGE, r.c_str());  // curl copies the text
  }

  for (const auto& [name, value] : req_.headers) {
    // Curl sends these lines as they are given, so a line break in a value would begin another
    // header on the wire. One bad header refuses the whole request before any connection is made.
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return base::Error(base::ErrorKind::Invalid,
                         fmt::format("net/http: invalid header field for {}", name));
    list_ = curl_slist_append(list_, fmt::format("{}: {}", name, value).c_str());
  }
  // The body goes at once; a 100-continue round trip gains nothing here.
  list_ = curl_slist_append(list_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list_);

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
    return base::Error::New("curl: cannot add the transfer");
  // Set only after the add succeeded, so the destructor never removes a handle that was not added.
  attached_ = true;

  // The callbacks hold the Waker weakly and never the Transfer, so a pending timer neither keeps a
  // finished request alive nor touches a destroyed one.
  std::weak_ptr<Waker> weak = waker_;
  cancelID_ = ctx_.OnCancel([weak] {
    if (auto w = weak.lock()) {
      // The flag comes before the wakeup; the other way round Drive could wake, see nothing and go
      // back to sleep.
      w->cancelled = true;
      w->Wake();
    }
  });
  registered_ = true;
  // A zero or negative limit starts no timer. The timer runs from here until the Transfer is
  // destroyed, so it also covers the reading of the body.
  if (req_.timeout > base::Duration::zero()) {
    timer_ = ctx_.clock().AfterFunc(req_.timeout, [weak] {
      if (auto w = weak.lock()) {
        w->timedOut = true;
        w->Wake();
      }
    });
  }
  return {};
}

// Curl calls this once for each header line, including the status line and the blank line that
// ends a block.
size_t Transfer::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(p, size * n);
  // A new status line starts a new block and discards the last one, so headers of an interim 100
  // answer do not mix with those of the final one.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->status = 0;
    t->contentLength = -1;
    size_t sp = line.find(' ');
    // In "HTTP/1.1 404 Whatever" the first blank is at 8, so the three characters from 9 give 404.
    // The rest of the line is ignored.
    if (sp != std::string_view::npos)
      t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    // Interim 1xx blocks do not count as the answer, except 101, after which no further status
    // line follows.
    if (t->status >= 200 || t->status == 101) t->headersDone_ = true;
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(base::TrimSpace(trimmed.substr(0, colon)));
  std::string value(base::TrimSpace(trimmed.substr(colon + 1)));
  if (base::EqualFold(name, "Content-Length")) {
    char* end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 10);
    // A value with other text in it, such as "12x", or a negative one leaves the length at -1, yet
    // the header itself is still kept in the list.
    if (end && *end == '\0' && v >= 0) t->contentLength = v;
  }
  t->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t Transfer::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  // The buffer is reset only when all of it has been read, which keeps unread bytes in place and
  // the indices valid.
  if (t->bufPos_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufPos_ = 0;
  }
  t->buf_.append(p, len);
  if (t->req_.onBytes && len > 0) t->req_.onBytes(static_cast<int64_t>(len));
  // Any other number than the one offered would make curl abort the transfer.
  return len;
}

// Hands curl the next piece of the request body and holds the source to its declared length. With
// 10 declared and a source of 5 bytes, the read that gives 0 ends in "ContentLength=10 with Body
// length 5". Errors go into bodyErr_ and the abort code stops the transfer.
size_t Transfer::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t want = size * n;
  int64_t left = t->req_.contentLength - t->sent_;
  auto lengthError = [t](int64_t got) {
    t->bodyErr_ = base::Error(
        base::ErrorKind::Invalid,
        fmt::format("http: ContentLength={} with Body length {}", t->req_.contentLength, got));
    return CURL_READFUNC_ABORT;
  };
  if (left <= 0) {
    t->bodySent_ = true;
    return 0;
  }
  if (!t->req_.body) return lengthError(t->sent_);
  // Asks for no more than is still due, so surplus bytes stay in the source and only the probe
  // below can find them.
  if (static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
  auto got = t->req_.body->Read(std::span<char>(p, want));
  if (!got) {
    t->bodyErr_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) return lengthError(t->sent_);
  t->sent_ += static_cast<int64_t>(*got);
  if (t->sent_ == t->req_.contentLength) {
    // A source longer than it said fails like a shorter one.
    char probe;
    auto more = t->req_.body->Read(std::span<char>(&probe, 1));
    if (!more) {
      t->bodyErr_ = more.error();
      return CURL_READFUNC_ABORT;
    }
    // Aborts before the last piece is handed over, so the peer does not get a body that looks
    // complete. The length reported is what was seen, one more than declared, not the source's
    // full size.
    if (*more > 0) return lengthError(t->sent_ + 1);
    // Noted here as well as above, because curl need not ask again once it has the declared number
    // of bytes.
    t->bodySent_ = true;
  }
  return *got;
}

base::Error Transfer::TimeoutError() {
  FaultInfo info = Info(Fault::Timeout);
  Addresses(info);
  // No connection stood, so the text is "dial tcp host:port: i/o timeout" and needs the port as
  // well as the name.
  if (info.remote.empty() || info.local.empty()) info.host = hostPort_;
  return TransportError(info);
}

// Translates curl's result code into a fault with this project's wording. It must run while the
// easy handle still holds the errno and addresses of the transfer.
base::Error Transfer::Outcome(CURLcode rc) {
  if (rc == CURLE_OK) return {};
  if (!bodyErr_.ok()) return bodyErr_;
  long osErr = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr);
  std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  FaultInfo info;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      info = Info(Fault::NoSuchHost);
      break;
    case CURLE_COULDNT_CONNECT:
      info = Info(osErr == ECONNREFUSED ? Fault::ConnectRefused : Fault::ConnectFailed);
      info.errnum = static_cast<int>(osErr);
      info.detail = detail;
      info.remote = hostPort_;
      // Returns before Addresses, which could replace the host and port just set as the target of
      // the failed dial.
      return TransportError(info);
    case CURLE_RECV_ERROR:
      info = Info(Fault::Read);
      info.errnum = static_cast<int>(osErr);
      break;
    case CURLE_SEND_ERROR:
      info = Info(Fault::Write);
      info.errnum = static_cast<int>(osErr);
      break;
    case CURLE_PARTIAL_FILE:
      info = Info(Fault::UnexpectedEOF);
      break;
    case CURLE_GOT_NOTHING:
      info = Info(Fault::EmptyReply);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return TimeoutError();
    case CURLE_PEER_FAILED_VERIFICATION:
      info = Info(Fault::TLSVerify);
      info.detail = detail;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      info = Info(Fault::TLS);
      info.detail = detail;
      break;
    default:
      info = Info(Fault::Other);
      info.detail = detail;
      break;
  }
  Addresses(info);
  return TransportError(info);
}

template <typename Pred>
base::Error Transfer::Drive(Pred done) {
  while (true) {
    // The goal is tested before any failure, so what has already arrived is delivered even if a
    // cancel or the time limit came in meanwhile.
    if (done()) return {};
    // A finished transfer is not driven again; every later call gets the same stored outcome.
    if (finished_) return final_;
    if (waker_->closed)
      return base::Error(base::ErrorKind::Closed, "http: read on closed response body");
    if (waker_->cancelled) {
      base::Error c = ctx_.Err();
      if (c.ok()) c = base::Canceled();
      return c.Wrap(fmt::format("{} \"{}\": {}", MethodWord(req_.method),
                                req_.shownURL.empty() ? req_.url : req_.shownURL, c.Text()));
    }
    if (waker_->timedOut) return TimeoutError();
    int running = 0;
    // Does whatever can be done without blocking and runs the callbacks on this thread, so they
    // need no lock beyond the driveMu_ held by the caller.
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::Error::Format("curl: {}", curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        finished_ = true;
        final_ = Outcome(m->data.result);
        if (final_.ok() && !headersDone_) {
          // The peer closed cleanly before a whole header block arrived.
          FaultInfo info = Info(Fault::UnexpectedEOF);
          final_ = TransportError(info);
        }
      }
    }
    // Tested again because the perform may have met the goal; polling first could wait for traffic
    // that never comes.
    if (done()) return {};
    if (finished_) return final_;
    // Sleeps until there is socket activity, a wakeup or at most 1000 ms, then goes round to look
    // at the flags again.
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return base::Error::Format("curl: {}", curl_multi_strerror(mc));
  }
}

base::Error Transfer::AwaitHeaders() {
  std::lock_guard lk(driveMu_);
  return Drive([&] { return headersDone_; });
}

base::Error Transfer::AwaitBodySent() {
  std::lock_guard lk(driveMu_);
  if (req_.contentLength <= 0) return {};
  // curl stops sending by itself after a status of 300 or more; the body's
  // fate then no longer matters, unless it had already failed.
  if (status < 300 && !bodySent_) {
    // Also stops on a body error, which is then returned as it is. If curl ends the transfer
    // without an error while part of the body is unsent, that is reported as a failed write.
    base::Error err = Drive([&] { return bodySent_ || !bodyErr_.ok(); });
    if (!bodyErr_.ok()) return bodyErr_;
    if (!err.ok()) return err;
    if (!bodySent_ && finished_) {
      FaultInfo info = Info(Fault::Write);
      Addresses(info);
      return TransportError(info);
    }
  }
  return bodyErr_;
}

// Gives at most p.size() bytes: with 10 buffered and room for 4, three calls return 4, 4 and 2. A
// result of 0 for a non-empty span means the body ended cleanly.
base::Result<size_t> Transfer::Read(std::span<char> p) {
  std::lock_guard lk(driveMu_);
  if (p.empty()) return size_t{0};
  // Tested before the buffer, so after Close even bytes that had already arrived are no longer
  // given out.
  if (waker_->closed)
    return base::Error(base::ErrorKind::Closed, "http: read on closed response body");
  base::Error err = Drive([&] { return bufPos_ < buf_.size(); });
  // Bytes in hand go out before any error; a failed transfer shows its error only once the buffer
  // is empty.
  if (bufPos_ < buf_.size()) {
    size_t n = std::min(p.size(), buf_.size() - bufPos_);
    std::memcpy(p.data(), buf_.data() + bufPos_, n);
    bufPos_ += n;
    return n;
  }
  if (!err.ok()) return err;
  return size_t{0};
}

// Copies status, length and headers once, so the accessors need no lock while another thread is
// driving the transfer. The copies are taken from t_, since the parameter has been moved from.
Response::Response(std::shared_ptr<Transfer> t) : t_(std::move(t)) {
  status_ = t_->status;
  contentLength_ = t_->contentLength;
  headers_ = t_->headers;
}

Response::~Response() = default;

std::string Response::Status() const { return StatusLine(status_); }

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (base::EqualFold(k, name)) return v;
  return std::nullopt;
}

base::Result<size_t> Response::Read(std::span<char> p) { return t_->Read(p); }

base::Error Response::Close() {
  t_->Close();
  return {};
}

base::Result<std::shared_ptr<Response>> Do(const base::Context& ctx, Request req) {
  GlobalInit();
  // Copied before `req` is moved into the Transfer, because the error texts here need it.
  const std::string shown = req.shownURL.empty() ? req.url : req.shownURL;
  auto u = ParseURL(req.url, shown);
  if (!u) return u.error();
  // An already cancelled context ends the call before any handle exists or connection is opened.
  if (base::Error e = ctx.Err(); !e.ok())
    return e.Wrap(fmt::format("{} \"{}\": {}", MethodWord(req.method), shown, e.Text()));
  if (EndsWithInvalid(u->host)) {
    FaultInfo info;
    info.fault = Fault::NoSuchHost;
    info.method = req.method;
    info.url = shown;
    info.host = u->host;
    return TransportError(info);
  }
  // If a step below fails, the last reference goes with the return and the destructor releases
  // whatever was set up.
  auto t = std::make_shared<Transfer>(ctx, std::move(req));
  if (base::Error e = t->Start(*u); !e.ok()) return e;
  if (base::Error e = t->AwaitHeaders(); !e.ok()) return e;
  if (base::Error e = t->AwaitBodySent(); !e.ok()) return e;
  return std::make_shared<Response>(t);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  if (h.ends_with(".localhost")) return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view part(h.data() + i, j - i);
    // At most three digits also keeps the number small enough for atoi.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (std::atoi(std::string(part).c_str()) > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::string PathSegmentEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // "." and ".." alone would be taken as a step in the path.
  bool onlyDots = s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // Read as unsigned, or bytes from 0x80 up would be negative and index outside the digit table.
  // 0xC3 gives "%C3".
  for (unsigned char c : s) {
    bool keep =
        !onlyDots && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '@');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace mervox::network
