// pulsegate: the app's link to its background agent.
//
// PollManager owns the app's key store (sealwright) and a child-process
// manager (korvel). It runs the agent with an output watcher that learns the
// agent's public key from the agent's start-up output, posts sealed JSON
// requests to the agent's "/request" endpoint on 127.0.0.1 with the bearer
// token, and opens sealed replies, accepting each only with a fresh stamp.
//
// - The agent's key is taken from the first public-key block of each agent
//   run only; later blocks of the same run (anything the agent prints, a
//   group or file name included) are ignored until that run has ended. A
//   block whose key the store refuses prints "pem search parse error -
//   reset:" with the error and ends the agent, so a retried run brings a new key.
// - Request stamps are truncated milliseconds, each greater than the one
//   before. publishSealed seals with such a stamp and, when the agent refuses
//   it with "additional data authentication error" (a newer request overtook
//   it), seals it again with a fresh stamp and sends it once more.
// - Posts go with libcurl to 127.0.0.1 only, never through a proxy. Each
//   post may carry a time limit after which it is dropped and fails with
//   "timeout"; closing the connection ends the agent's wait for it. Any
//   status but 200 prints "publish failure" and fails with
//   ErrPublishFailure(). The posting calls block: make them from worker
//   threads.
// - A reply is accepted when its stamp is newer than every stamp accepted
//   before and between 0 and 10 ms old on the app's clock (authTimestamp);
//   the first must be newer than the manager's creation.
// - The ping timer (only with a ping time limit above 0) runs on the
//   manager's own thread, serialised with pong under one lock.
// - The agent's port (manageAgentPort): the manager gives the agent its
//   "-port=" argument and sends requests only to a port its own agent of the
//   current run has said it listens on ("listening: 127.0.0.1:<port>", a
//   line of the agent's output, which only the child writes); from the end
//   of that output on, requests wait for the next run. A run that ended
//   without listening (another program may hold the port) makes the next
//   run use another free port of the range, with a line saying so.
//
// Thread-safety: every member may be called from any thread. Output chunks
// and exit notifications of the agent come on the process manager's threads
// (see korvel/process_manager.hpp). The destructor stops the ping timer and
// the background run of subscribeInBackground; a subscribeWithBinary called
// on the caller's own thread must have returned (cancel processManager()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvel/process_manager.hpp"
#include "sealwright/decode.hpp"
#include "sealwright/keystore.hpp"
#include "sealwright/timestamp.hpp"

namespace pulsegate {

using sealwright::OrderedJson;

const base::Error& ErrURLError();        // "urlError": no loopback URL could be formed
const base::Error& ErrPublishFailure();  // "publishFailure": a status other than 200
// "the agent does not listen on its port": nothing was sent.
const base::Error& ErrAgentNotListening();
// The agent's answer text (without its line end) of a publishSealed that
// failed with ErrPublishFailure(): the error's text stays "publishFailure",
// the error it wraps holds the answer. Empty for any other error and for an
// empty answer.
std::string PublishFailureReply(const base::Error& err);

// The plain request record {"Type","ID","Data"}.
using TypeIDAndData = sealwright::KeyExchangeTypeIDAndData;

using StoreMaker = std::function<std::shared_ptr<sealwright::KeyExchangeStore>()>;
// Each call makes a new store with a fresh X25519 key pair, HKDF with that
// digest, AES-GCM and no peer; a failure ends the program with its message.
std::shared_ptr<sealwright::KeyExchangeStore> KeyExchange_Curve25519_SHA256_HKDF_AESGCM();
std::shared_ptr<sealwright::KeyExchangeStore> KeyExchange_Curve25519_SHA384_HKDF_AESGCM();
std::shared_ptr<sealwright::KeyExchangeStore> KeyExchange_Curve25519_SHA512_HKDF_AESGCM();

struct PollManagerOptions {
  base::Clock* clock = nullptr;  // stamps, reply checks, ping timer; nullptr: DefaultClock()
  korvel::ProcessManagerOptions process{};  // the agent's runs and restart pauses
  // How often publishSealed seals and sends a request again after the agent
  // refused its stamp. One covers a request overtaken by a newer one; a test
  // machine under heavy load may also miss the agent's 10 ms window.
  int staleStampResends = 1;
};

// An HTTP answer: status and body.
struct PostReply {
  long status = 0;
  std::string body;
};

class PollManager {
 public:
  using StandardOutput = korvel::ProcessManager::StandardOutput;
  using TaskExitNotification = korvel::ProcessManager::TaskExitNotification;

  explicit PollManager(
      StoreMaker keyExchangeStoreFunction = KeyExchange_Curve25519_SHA256_HKDF_AESGCM,
      PollManagerOptions options = {});
  ~PollManager();
  PollManager(const PollManager&) = delete;
  PollManager& operator=(const PollManager&) = delete;

  // The app's public key: the agent's -token argument and the bearer token.
  const std::string& bearerToken() const { return bearerToken_; }
  korvel::ProcessManager& processManager() { return processManager_; }
  std::shared_ptr<sealwright::KeyExchangeStore> kes() const { return kes_; }
  int64_t pingCount() const;
  bool hasTimer() const;
  // The newest reply stamp accepted so far.
  int64_t timestamp() const;

  void pong();
  // The next request stamp as decimal text: truncated milliseconds, greater
  // than every stamp given before.
  std::string keyExchangeCurrentTimestampData();
  base::Result<int> randomOpenPort(int lower, int upper);
  void exitAppIfAlreadyOpen();
  std::string systemArchitecture();
  // Compact JSON text of a value (text that is not UTF-8 is an error).
  base::Result<std::string> objectAsString(const OrderedJson& value);

  // The freshness test of a reply's "AdditionalData" text (base64 of the stamp).
  bool authTimestamp(const std::string& additionalData);
  // authTimestamp as the check for decryptAndDecodeJSON.
  sealwright::AuthCheck authCheck();

  // Opens a reply into T with the store and the check (sealwright/decode.hpp).
  template <sealwright::JSONRecord T>
  base::Result<T> decryptAndDecodeJSON(std::string_view data,
                                       const sealwright::KeyExchangeStore& kes,
                                       const sealwright::AuthCheck& auth) {
    return sealwright::DecryptAndDecodeJSON<T>(data, kes, auth);
  }

  // POST of the value's JSON to http://127.0.0.1:<port><path>; the body of a
  // 200 answer. ErrURLError() when port or path give no URL.
  base::Result<std::string> publishLocal(const OrderedJson& value, int port, std::string_view path,
                                         std::string_view bearerToken);
  base::Result<std::string> publishLocal(const sealwright::KeyExchangeAEADStore& envelope, int port,
                                         std::string_view path, std::string_view bearerToken);
  // The same to a URL, which must be http on 127.0.0.1 (else ErrURLError()).
  base::Result<std::string> publishWithURL(const OrderedJson& value, std::string_view url,
                                           std::string_view bearerToken);
  base::Result<std::string> publishWithURL(const sealwright::KeyExchangeAEADStore& envelope,
                                           std::string_view url, std::string_view bearerToken);
  // From now on the agent gets "-port=<port>" and moves to another free port
  // of [lower, upper) after a run that never listened. Call before the runs.
  void manageAgentPort(int port, int lower, int upper);
  // The managed port (0 when the port is not managed), and whether the
  // current run of the agent listens on it.
  int agentPort() const;
  bool agentListening() const;

  // Seals the record with the next stamp, posts it with bearerToken() and
  // gives the 200 answer's body; once re-sealed and re-sent when the agent
  // refused the stamp. Each post ends after timeLimit (zero: none). Errors:
  // the store's, ErrURLError(), ErrPublishFailure() or the transport's.
  // With a managed port, port 0 is the agent's: the call waits (at most
  // timeLimit, else 30 s) until the current run listens, and fails with
  // ErrAgentNotListening() if it does not; any other port than the one the
  // agent listens on fails at once with that error, and nothing is sent.
  base::Result<std::string> publishSealed(const OrderedJson& record, int port,
                                          std::string_view path = "/request",
                                          base::Duration timeLimit = base::Duration::zero());

  // Runs the agent through the process manager with the output watcher;
  // returns when the run loop ends. pingTimeLimit in seconds; 0 makes no timer.
  void subscribeWithBinary(const std::optional<std::string>& binURL, bool withRetry,
                           bool withPEMWatcher, double pingTimeLimit,
                           std::function<void()> pingTimeout, StandardOutput standardOutput,
                           TaskExitNotification taskExitNotification);
  // The same on a thread of the manager's own, which the destructor ends
  // (cancelling the process manager). Call at most once.
  void subscribeInBackground(const std::optional<std::string>& binURL, bool withRetry,
                             bool withPEMWatcher, double pingTimeLimit,
                             std::function<void()> pingTimeout, StandardOutput standardOutput,
                             TaskExitNotification taskExitNotification);

  // One POST of a JSON text; any status. The transport's error otherwise
  // ("timeout" once timeLimit has passed; zero: no limit).
  base::Result<PostReply> Post(std::string_view url, std::string_view json,
                               std::string_view bearerToken,
                               base::Duration timeLimit = base::Duration::zero());
  // The same with the body made by `body` right before the request goes
  // out, once the connection's set-up is done (a stamp sealed into it is then
  // as fresh as it can be).
  base::Result<PostReply> Post(std::string_view url,
                               const std::function<base::Result<std::string>()>& body,
                               std::string_view bearerToken,
                               base::Duration timeLimit = base::Duration::zero());

 private:
  void StartTimer(base::Duration period, std::function<void()> pingTimeout);
  void OnOutput(const std::string& chunk, bool withPEMWatcher, const StandardOutput& out);
  void WatchKey(const std::string& chunk);
  void OnRunEnded();
  // Waits until the current run listens on the managed port (or the limit
  // passes, or the runs are cancelled); that port, or 0.
  int WaitListening(base::Duration limit);
  base::Result<std::string> LocalURL(int port, std::string_view path) const;

  base::Clock& clock_;
  int staleStampResends_;
  korvel::ProcessManager processManager_;
  std::shared_ptr<sealwright::KeyExchangeStore> kes_;
  std::string bearerToken_;
  sealwright::StampSequence stamps_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t pingCount_ = 0;         // under mu_
  int64_t timestamp_ = 0;         // under mu_
  bool keyTakenThisRun_ = false;  // under mu_
  // The managed port and its range; whether this run said it listens, and
  // whether its output is still open.
  int agentPort_ = 0;  // under mu_
  int portLower_ = 0, portUpper_ = 0;
  bool listenedThisRun_ = false;  // under mu_
  bool listeningNow_ = false;     // under mu_
  std::string lineStart_;         // under mu_: the cut line at a chunk's end
  bool stopping_ = false;         // under mu_
  bool tick_ = false;             // under mu_
  std::thread timer_;
  std::thread background_;
};

}  // namespace pulsegate
