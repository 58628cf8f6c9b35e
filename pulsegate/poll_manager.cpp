/*
 * Runs an agent program as a child process and sends it JSON requests by HTTP on the loopback
 * address. The agent's output drives the state: OnOutput takes the agent's public key and its
 * listening line from it, and publishSealed waits for that line, then seals each request with the
 * key store. When a run ends, OnRunEnded clears that state and picks another port if the run never
 * listened. The runs, the ping timer and the callers may be on different threads; mu_ guards the
 * state they share and cv_ wakes those who wait for it.
 */
#include "pulsegate/poll_manager.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/output.hpp"
#include "korvel/port.hpp"
#include "korvel/single_instance.hpp"
#include "korvel/system.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/pem.hpp"

namespace pulsegate {

namespace {

// The object is never deleted, so references to it stay valid even while static objects are
// destroyed at exit. Each call makes a new one, so the callers keep the result in a static.
const base::Error& Fixed(base::ErrorKind kind, const char* text) {
  return *new base::Error(kind, text);
}

// The agent's text for a refused stamp, followed by its line feed.
constexpr std::string_view kStaleStamp = "additional data authentication error";

// Replies larger than this are refused: the agent's answers are small.
constexpr size_t kMaxReply = size_t{64} << 20;

// Ends the process instead of returning an error, because the constructor uses the store at once
// and has no way to report a failure.
std::shared_ptr<sealwright::KeyExchangeStore> MustStore(
    base::Result<std::shared_ptr<sealwright::KeyExchangeStore>> s) {
  if (!s.ok()) {
    std::fprintf(stderr, "cannot make the key store: %s\n", s.error().Text().c_str());
    std::abort();
  }
  return *s;
}

// Managers may be made on several threads at once; call_once lets one of them run the global
// set-up while the others wait for it to finish.
void CurlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Error TransportError(CURLcode code, std::string_view url) {
  std::string what;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      what = "connection refused";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      what = "EOF";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      what = "connection reset by peer";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      what = "timeout";
      break;
    default:
      what = curl_easy_strerror(code);
  }
  return base::Error(base::ErrorKind::Transport, "Post \"" + std::string(url) + "\": " + what);
}

// curl's write callback, called once for each piece of the reply. Returning a count other than len
// makes curl give up, and Post then returns a transport error. A body of exactly kMaxReply,
// 67108864 bytes, still fits.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() + len > kMaxReply) return 0;  // ends the transfer
  body->append(data, len);
  return len;
}

// True for "http://127.0.0.1[:port]/..." and nothing else.
bool IsLoopbackHTTP(std::string_view url) {
  // The URL is taken apart by curl's own parser, so the host checked here is read the same way as
  // the host the transfer will use. The text must match exactly: "localhost" is refused.
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* user = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      // Asking for a user name that is not in the URL gives an error code, so anything but
      // CURLUE_OK means there is none.
      ok = std::string_view(scheme) == "http" && std::string_view(host) == "127.0.0.1" &&
           curl_url_get(u, CURLUPART_USER, &user, 0) != CURLUE_OK;
    }
    // The pointers start as null and curl_free accepts null, so parts that were never read need no
    // check.
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

const base::Error& ErrURLError() {
  static const base::Error& e = Fixed(base::ErrorKind::Invalid, "urlError");
  return e;
}
const base::Error& ErrPublishFailure() {
  static const base::Error& e = Fixed(base::ErrorKind::Status, "publishFailure");
  return e;
}
const base::Error& ErrAgentNotListening() {
  static const base::Error& e =
      Fixed(base::ErrorKind::Transport, "the agent does not listen on its port");
  return e;
}

namespace {

// ErrPublishFailure() with the agent's answer text as its cause.
base::Error PublishFailureWithReply(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // Without an answer the bare fixed error is returned, which PublishFailureReply tells apart by
  // its missing cause.
  if (body.empty()) return ErrPublishFailure();
  // The outer error keeps the fixed text; the one it wraps holds the answer.
  return ErrPublishFailure().Wrap(std::string(body)).Wrap(ErrPublishFailure().Text());
}

}  // namespace

std::string PublishFailureReply(const base::Error& err) {
  if (!err.Is(ErrPublishFailure())) return {};
  // The chain is: the fixed text, the answer, the fixed error (which wraps
  // nothing).
  base::Error inner = err.Cause();
  // The bare fixed error has no cause, so inner is ok and the result is empty. With the answer
  // "bad" the cause is "bad", which itself wraps the fixed error, and "bad" is returned.
  if (inner.ok() || inner.Cause().ok()) return {};
  return inner.Text();
}

std::shared_ptr<sealwright::KeyExchangeStore> KeyExchange_Curve25519_SHA256_HKDF_AESGCM() {
  return MustStore(sealwright::KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store(""));
}
std::shared_ptr<sealwright::KeyExchangeStore> KeyExchange_Curve25519_SHA384_HKDF_AESGCM() {
  return MustStore(sealwright::KeyExchange_Curve25519_SHA384_HKDF_AESGCM_Store(""));
}
std::shared_ptr<sealwright::KeyExchangeStore> KeyExchange_Curve25519_SHA512_HKDF_AESGCM() {
  return MustStore(sealwright::KeyExchange_Curve25519_SHA512_HKDF_AESGCM_Store(""));
}

// bearerToken_ needs kes_, and stamps_ and timestamp_ need clock_. Members are initialised in the
// order the class declares them, whatever the order here, so that order must be kept. timestamp_
// starts at the present time, so authTimestamp refuses stamps from before the manager was made.
PollManager::PollManager(StoreMaker keyExchangeStoreFunction, PollManagerOptions options)
    : clock_(options.clock ? *options.clock : base::DefaultClock()),
      staleStampResends_(options.staleStampResends),
      processManager_(std::move(options.process)),
      kes_(keyExchangeStoreFunction()),
      bearerToken_(kes_->LocalPublicKey()),
      stamps_(clock_),
      timestamp_(sealwright::KeyExchangeCurrentTimestamp(clock_)) {
  CurlInitOnce();
}

// The order matters. Cancelling lets the background run end, and its thread is joined first
// because it uses the members and may still start the timer. Only then is the timer thread stopped
// and joined. stopping_ is set under mu_ so that the timer thread cannot miss the wake-up between
// its check and its wait.
PollManager::~PollManager() {
  processManager_.cancel();
  if (background_.joinable()) background_.join();
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

int64_t PollManager::pingCount() const {
  std::lock_guard l(mu_);
  return pingCount_;
}

bool PollManager::hasTimer() const {
  std::lock_guard l(mu_);
  return timer_.joinable();
}

int64_t PollManager::timestamp() const {
  std::lock_guard l(mu_);
  return timestamp_;
}

// Called for each chunk of output, so pingCount_ is the number of timer periods since the agent
// last said something.
void PollManager::pong() {
  std::lock_guard l(mu_);
  pingCount_ = 0;
}

std::string PollManager::keyExchangeCurrentTimestampData() { return stamps_.NextData(); }

base::Result<int> PollManager::randomOpenPort(int lower, int upper) {
  return korvel::RandomOpenPort(lower, upper);
}

void PollManager::exitAppIfAlreadyOpen() { korvel::ExitAppIfAlreadyOpen(); }

std::string PollManager::systemArchitecture() { return korvel::SystemArchitecture(); }

base::Result<std::string> PollManager::objectAsString(const OrderedJson& value) {
  return sealwright::WriteJSON(value);
}

// Accepts a stamp once: it must be newer than the last one accepted and between 0 and 10 old. With
// timestamp_ 100 and the clock at 107, 105 passes and becomes the new limit, a second 105 is
// refused, and so is 108, which lies ahead of the clock.
bool PollManager::authTimestamp(const std::string& additionalData) {
  auto stamp = sealwright::KeyExchangeTimestamp(additionalData);
  if (!stamp) return false;
  // Check and update happen under one lock; otherwise two threads could both accept the same
  // stamp.
  std::lock_guard l(mu_);
  if (*stamp <= timestamp_) return false;
  const int64_t age = sealwright::KeyExchangeCurrentTimestamp(clock_) - *stamp;
  if (age < 0 || age > 10) return false;
  timestamp_ = *stamp;
  return true;
}

// The returned function holds a plain pointer to this manager, which must outlive it.
sealwright::AuthCheck PollManager::authCheck() {
  return [this](const std::string& ad) -> base::Result<bool> { return authTimestamp(ad); };
}

// The path must start with "/", or its first characters could run into the port number. An empty
// path fails the same test. Spaces, line breaks and the marks that begin a query or fragment are
// refused too.
base::Result<std::string> PollManager::LocalURL(int port, std::string_view path) const {
  if (port <= 0 || port > 65535 || !path.starts_with("/") ||
      path.find_first_of(" \r\n\t#?") != std::string_view::npos) {
    return ErrURLError();
  }
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

base::Result<PostReply> PollManager::Post(std::string_view url, std::string_view json,
                                          std::string_view bearerToken,
                                          base::Duration timeLimit) {
  // The lambda keeps only a view of json. That is enough, because it is called before the inner
  // Post returns.
  return Post(
      url, [json]() -> base::Result<std::string> { return std::string(json); }, bearerToken,
      timeLimit);
}

// A reply with any HTTP status is a success here, and the callers judge the status. Errors are a
// refused URL, a failed makeBody or a transfer that broke off.
base::Result<PostReply> PollManager::Post(
    std::string_view url, const std::function<base::Result<std::string>()>& makeBody,
    std::string_view bearerToken, base::Duration timeLimit) {
  if (!IsLoopbackHTTP(url)) return ErrURLError();
  CURL* h = curl_easy_init();
  if (!h) return base::Error::New("curl: cannot make a handle");
  std::string u(url);
  std::string body;
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + std::string(bearerToken);
  if (!bearerToken.empty()) headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // The empty value takes out the Expect header, which curl may add for larger bodies and then
  // wait for an interim answer before sending.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Together with the empty proxy below this overrides proxy settings from the environment, so the
  // request goes straight to the local port.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // A redirect comes back as its status. Following it would leave the address checked above.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The whole exchange, connection included; when it is over curl closes the
  // connection, which ends the agent's wait for the request.
  long limitMs = 0;
  // To curl 0 means no limit. A limit below one millisecond, such as 400 microseconds, is cut to 0
  // by the cast and would become endless, so it is raised to 1.
  if (timeLimit > base::Duration::zero()) {
    limitMs = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit).count()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Called as late as possible, so that a time stamp made inside it is fresh when the body is
  // sent. If it fails, the headers and the handle must still be freed.
  auto json = makeBody();
  if (!json.ok()) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return json.error();
  }
  // curl does not copy the body, so json has to live until the transfer is over. The size is
  // passed as well, so the length does not depend on a closing NUL.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json->data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // curl uses the list during the transfer without copying it, so it is freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (code != CURLE_OK) return TransportError(code, url);
  return PostReply{status, std::move(body)};
}

base::Result<std::string> PollManager::publishWithURL(const OrderedJson& value,
                                                      std::string_view url,
                                                      std::string_view bearerToken) {
  auto json = sealwright::WriteJSON(value);
  if (!json.ok()) return json.error();
  auto reply = Post(url, *json, bearerToken);
  if (!reply.ok()) return reply.error();
  // The answer's text is dropped here: the bare error is returned, and PublishFailureReply gives
  // an empty string for it.
  if (reply->status != 200) {
    base::Println("publish failure");
    return ErrPublishFailure();
  }
  return std::move(reply->body);
}

base::Result<std::string> PollManager::publishWithURL(
    const sealwright::KeyExchangeAEADStore& envelope, std::string_view url,
    std::string_view bearerToken) {
  // The envelope was sealed by the caller and is sent once as it stands, so unlike publishSealed
  // this does not try again with a new stamp.
  auto reply = Post(url, envelope.ToJSON(), bearerToken);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    base::Println("publish failure");
    return ErrPublishFailure();
  }
  return std::move(reply->body);
}

base::Result<std::string> PollManager::publishLocal(const OrderedJson& value, int port,
                                                    std::string_view path,
                                                    std::string_view bearerToken) {
  auto url = LocalURL(port, path);
  if (!url.ok()) return url.error();
  return publishWithURL(value, *url, bearerToken);
}

base::Result<std::string> PollManager::publishLocal(
    const sealwright::KeyExchangeAEADStore& envelope, int port, std::string_view path,
    std::string_view bearerToken) {
  auto url = LocalURL(port, path);
  if (!url.ok()) return url.error();
  return publishWithURL(envelope, *url, bearerToken);
}

// A port above 0 turns on the handling of the listening line. lower and upper are the range from
// which OnRunEnded draws another port.
void PollManager::manageAgentPort(int port, int lower, int upper) {
  {
    std::lock_guard l(mu_);
    agentPort_ = port;
    portLower_ = lower;
    portUpper_ = upper;
  }
  processManager_.setArgument("port", port);
}

int PollManager::agentPort() const {
  std::lock_guard l(mu_);
  return agentPort_;
}

bool PollManager::agentListening() const {
  std::lock_guard l(mu_);
  return agentPort_ > 0 && listeningNow_;
}

// Returns the port once the agent listens, or 0 when the limit passes, the runs are cancelled or
// the manager is being destroyed. The state is looked at before the time, so a limit of zero still
// finds an agent that listens already.
int PollManager::WaitListening(base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(mu_);
  for (;;) {
    if (listeningNow_) return agentPort_;
    if (processManager_.isCancelled() || stopping_) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return 0;
    // Woken by the listening line; the cancel of the runs is looked at
    // every 100 ms.
    cv_.wait_until(l, std::min(end, now + std::chrono::milliseconds(100)));
  }
}

base::Result<std::string> PollManager::publishSealed(const OrderedJson& record, int port,
                                                     std::string_view path,
                                                     base::Duration timeLimit) {
  // With a managed port, port 0 means waiting for the agent and using its port; any other value
  // must be the port listened on right now and is not waited for. Without a managed port, 0 is
  // refused by LocalURL.
  if (agentPort() > 0) {
    if (port == 0) {
      // The limit holds for the wait and again for each attempt: with 5 s the wait may take 5 s
      // and every send another 5. Without a limit the wait still ends after 30 s.
      port = WaitListening(timeLimit > base::Duration::zero() ? timeLimit : base::seconds(30));
      if (port == 0) return ErrAgentNotListening();
    } else if (!agentListening() || port != agentPort()) {
      return ErrAgentNotListening();
    }
  }
  auto url = LocalURL(port, path);
  if (!url.ok()) return url.error();
  // Fails before anything is sent while the agent's key is unknown.
  if (auto peer = kes_->ExternalPublicKey(); !peer.ok()) return peer.error();
  for (int attempt = 0;; ++attempt) {
    auto reply = Post(
        *url,
        [&]() -> base::Result<std::string> {
          // Sealed inside the callback so that every attempt asks for the next stamp; the same
          // envelope sent again would carry the stamp just refused.
          auto sealed = kes_->encodeJSONAndEncrypt(record, keyExchangeCurrentTimestampData());
          if (!sealed.ok()) return sealed.error();
          return sealed->ToJSON();
        },
        bearerToken_, timeLimit);
    if (!reply.ok()) return reply.error();
    if (reply->status == 200) return std::move(reply->body);
    // The agent ran nothing for a refused stamp, so sending it again is safe.
    const bool stale = reply->status == 400 && reply->body.starts_with(kStaleStamp) &&
                       reply->body.size() <= kStaleStamp.size() + 1;
    // An answer counts as stale only if it is the 36-byte text with at most one byte after it; a
    // longer answer that merely begins the same way is a failure. With staleStampResends_ at 2
    // there are at most three sends, attempts 0, 1 and 2.
    if (!stale || attempt >= staleStampResends_) {
      base::Println("publish failure");
      return PublishFailureWithReply(reply->body);
    }
  }
}

void PollManager::StartTimer(base::Duration period, std::function<void()> pingTimeout) {
  std::lock_guard l(mu_);
  // Only the first call starts a timer. A later call's period and pingTimeout are ignored.
  if (timer_.joinable()) return;
  timer_ = std::thread([this, period, pingTimeout = std::move(pingTimeout)] {
    std::unique_lock l(mu_);
    while (!stopping_) {
      // Cleared before the next wait is set up: clearing it afterwards could wipe out a tick that
      // had already come, and the thread would sleep on.
      tick_ = false;
      // mu_ is let go because the callback given to the clock takes it too.
      l.unlock();
      auto h = clock_.AfterFunc(period, [this] {
        {
          std::lock_guard g(mu_);
          tick_ = true;
        }
        cv_.notify_all();
      });
      l.lock();
      cv_.wait(l, [this] { return tick_ || stopping_; });
      if (stopping_) {
        l.unlock();
        h->Stop();
        return;
      }
      // Five periods without output in between. For a pingTimeLimit of 10 s the period is 2 s, so
      // the callback comes about 8 to 10 s after the last output, depending on where in a period
      // that fell.
      bool timedOut = ++pingCount_ >= 5;
      if (timedOut) pingCount_ = 0;
      if (timedOut && pingTimeout) {
        // Runs without the lock, so the callback may call methods of the manager that take it.
        l.unlock();
        pingTimeout();
        l.lock();
      }
    }
  });
}

namespace {

// Whether the chunk holds the line "listening: 127.0.0.1:<port>" (at a
// line's start: the agent escapes every text from outside into its lines).
bool SaysListening(std::string_view chunk, int port) {
  // The line feed is part of the match, so port 80 is not found in the line for port 8080, and a
  // number cut off at the end of a chunk does not count yet.
  const std::string line = fmt::format("listening: 127.0.0.1:{}\n", port);
  for (size_t at = chunk.find(line); at != std::string_view::npos; at = chunk.find(line, at + 1))
    if (at == 0 || chunk[at - 1] == '\n') return true;
  return false;
}

}  // namespace

void PollManager::OnRunEnded() {
  int from = 0, to = 0;
  {
    std::lock_guard l(mu_);
    listeningNow_ = false;
    // Stays 0 when no port is managed or the run did listen; the port is then kept for the next
    // run.
    if (agentPort_ > 0 && !listenedThisRun_) from = agentPort_;
    listenedThisRun_ = false;
    lineStart_.clear();
  }
  if (from == 0) return;
  // The run never listened: the port may be taken by someone else, who
  // must not get the next run's requests either.
  auto next = korvel::RandomOpenPort(portLower_, portUpper_);
  // If no other port can be found the old one stays, and the next run tries it again.
  if (!next.ok()) {
    base::Println("agent port:", next.error().Text());
    return;
  }
  to = *next;
  if (to == from) return;
  {
    std::lock_guard l(mu_);
    // agentPort_ and the argument must change together: the process listens where the argument
    // says, while OnOutput looks for a line with agentPort_.
    agentPort_ = to;
  }
  processManager_.setArgument("port", to);
  base::Println("agent port:", from, "was not listened on, the next run uses", to);
}

// Takes each chunk of a run's output, an empty one marking its end. The chunk is handed on first,
// before the key or the listening line is acted on.
void PollManager::OnOutput(const std::string& chunk, bool withPEMWatcher,
                           const StandardOutput& out) {
  if (out) out(chunk);
  pong();
  // The key first: a request that waits for the listening line must find
  // the key of the same run when it wakes.
  if (withPEMWatcher) WatchKey(chunk);
  std::lock_guard l(mu_);
  if (chunk.empty()) {
    // The end of the run's output: the agent is gone or going, and its
    // port may be someone else's any moment now.
    listeningNow_ = false;
    lineStart_.clear();
  } else if (agentPort_ > 0 && !listenedThisRun_) {
    // A chunk may end inside a line: the start of the cut line goes in
    // front of the next chunk.
    const std::string text = lineStart_ + chunk;
    if (SaysListening(text, agentPort_)) {
      listenedThisRun_ = listeningNow_ = true;
      cv_.notify_all();
    }
    // Only what follows the last line feed is kept. The longest listening line, with a five-digit
    // port, is 27 bytes, so a start of more than 64 cannot belong to one, and output without line
    // feeds does not pile up.
    const size_t nl = text.rfind('\n');
    lineStart_ = nl == std::string::npos ? text : text.substr(nl + 1);
    if (lineStart_.size() > 64) lineStart_.clear();  // no line of that kind
  }
}

// Takes the first key block found in a run and ignores later ones until the run's end clears the
// flag.
void PollManager::WatchKey(const std::string& chunk) {
  {
    std::lock_guard l(mu_);
    if (keyTakenThisRun_) return;
  }
  auto key = sealwright::PEMSearchString(chunk);
  if (!key) return;
  {
    std::lock_guard l(mu_);
    keyTakenThisRun_ = true;
  }
  // The flag stays set when the key is refused. The run is terminated instead, and its end lets
  // the next run's key be taken.
  if (auto err = kes_->setExternalPublicKey(*key)) {
    base::Println("pem search parse error - reset:", err.Text());
    processManager_.terminateCurrentTask();
  }
}

void PollManager::subscribeWithBinary(const std::optional<std::string>& binURL, bool withRetry,
                                      bool withPEMWatcher, double pingTimeLimit,
                                      std::function<void()> pingTimeout,
                                      StandardOutput standardOutput,
                                      TaskExitNotification taskExitNotification) {
  // A limit of zero or less means no timer, and pingTimeout is then not used.
  if (pingTimeLimit > 0) {
    StartTimer(std::chrono::duration_cast<base::Duration>(
                   std::chrono::duration<double>(pingTimeLimit / 5)),
               std::move(pingTimeout));
  }
  // The two lambdas refer to this function's parameters, so they may be called only until it
  // returns.
  processManager_.RunProces(
      binURL, withRetry,
      [this, withPEMWatcher, &standardOutput](const std::string& chunk) {
        OnOutput(chunk, withPEMWatcher, standardOutput);
      },
      [this, &taskExitNotification](const base::Error& err) {
        // Every chunk of a run comes before its end: the next run's first
        // block gives the key again.
        {
          std::lock_guard l(mu_);
          keyTakenThisRun_ = false;
        }
        // Done before the notification, so a callback that asks for agentPort() sees the port
        // chosen for the next run.
        OnRunEnded();
        if (taskExitNotification) taskExitNotification(err);
      });
}

void PollManager::subscribeInBackground(const std::optional<std::string>& binURL, bool withRetry,
                                        bool withPEMWatcher, double pingTimeLimit,
                                        std::function<void()> pingTimeout,
                                        StandardOutput standardOutput,
                                        TaskExitNotification taskExitNotification) {
  // Everything is captured by value because the caller's arguments may be gone while the thread
  // runs. Call it at most once per manager: assigning to a std::thread that is still joinable ends
  // the process. The destructor joins it.
  background_ = std::thread([=, this] {
    subscribeWithBinary(binURL, withRetry, withPEMWatcher, pingTimeLimit, pingTimeout,
                        standardOutput, taskExitNotification);
  });
}

}  // namespace pulsegate
