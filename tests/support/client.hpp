// tests/support/client: the tray app's side of the agent's control channel,
// for tests.
//
// AgentClient holds an app key pair (its public key in base64 is the agent's
// -token argument and the bearer token), learns the agent's public key from
// the PEM block in the agent's output, seals WSRequest records into envelopes
// stamped with the current millisecond (or a given stamp), posts them to
// http://127.0.0.1:PORT/request with libcurl, and opens sealed replies the way
// the app does (nonce from the head of "Ciphertext"). Sealing and opening use
// the agent's key store package; the python oracle next to that package
// checks the bytes independently. Thread-safe after the agent key is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "mervox/keyexchange/keyexchange.hpp"

namespace testsupport {

// The request record. Sealed as {"Type":..,"ID":..,"Data":..} in that order.
struct WSRequest {
  std::string Type;
  base::Json ID = "";
  base::Json Data = "";

  std::string ToJSON() const;
  friend bool operator==(const WSRequest&, const WSRequest&) = default;
};
// Reads a WSRequest: "Type" must be text; "ID" and "Data" are any JSON value
// (null when missing).
base::Result<WSRequest> ParseWSRequest(std::string_view json);

// How long a request is made again because a stamp was refused: the agent's
// stamp on the request, or the test's opener's on the reply. Both sides
// allow 10 ms between sealing and checking; a loaded machine under
// sanitizers misses that now and then, dozens of times in a row when busy,
// so the bound is a time, not a count. The agent runs no handler for a
// refused request stamp, so sending it again is safe.
inline constexpr base::Duration kStampRetryTime = base::seconds(60);
// And at least this many tries however long they take: a request whose
// handler waits before it answers (the groups after a login wait out the
// login check's pause, 2 s) gets only a few dozen tries in that time, and
// on a busy machine a few dozen refusals in a row happen.
inline constexpr int kStampRetryFloor = 100;
// How often the app's own resend (pulsegate's staleStampResends, a count
// that the app keeps at one) seals a request again in the tests that drive
// the app against the real agent: enough for a minute and more of refusals
// in a row on a loaded machine. A request lost to refusals is a user's
// action lost (a folder never added), which no later wait can make up for.
inline constexpr int kAppStampResends = 2000;

// The pause before the next try after the n-th refusal (counted from 0):
// 1 ms, doubling up to 16 ms. A pause lets the loaded machine run the
// agent's threads and gives this one a fresh time slice right before it
// seals again.
base::Duration StampRetryPause(int n);

// Makes a request the way the app does: askOnce() seals it with a fresh stamp
// right before it is sent and gives the outcome; while refused(outcome) says
// a stamp was refused, it is asked again after a short pause, for up to
// `within` from the first try or kStampRetryFloor tries, whichever is more
// (and, when `most` is given, at most that many more times). The last
// outcome. The one retry rule of every test that talks to the agent.
template <typename AskOnce, typename Refused>
auto AskWhileStampRefused(AskOnce&& askOnce, Refused&& refused,
                          base::Duration within = kStampRetryTime,
                          std::optional<int> most = std::nullopt) {
  const auto end = std::chrono::steady_clock::now() + within;
  auto outcome = askOnce();
  for (int i = 0; refused(outcome) && (!most || i < *most); ++i) {
    if (i + 1 >= kStampRetryFloor && std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(StampRetryPause(i));
    outcome = askOnce();
  }
  return outcome;
}

struct HttpReply {
  long status = 0;
  std::string body;
  std::string contentType;  // empty when the reply had none
  std::string sentBody;     // what was posted
};

struct PostOptions {
  // The whole "Authorization" header value; default "Bearer <token>". An
  // empty text sends no such header.
  std::optional<std::string> authorization{};
  // Local address to send from (CURLOPT_INTERFACE), e.g. "127.0.0.2".
  std::string sourceAddress{};
  std::string host = "127.0.0.1";
  std::string path = "/request";
  // The whole transfer; when it passes, the client hangs up (a test of a
  // held request whose caller goes away uses a short one).
  base::Duration timeout = base::seconds(20);
  // Send() and Ask() only: for how long the request is sealed again with a
  // fresh stamp and sent once more after the agent refused its stamp, and
  // (when set) at most how many times.
  base::Duration staleStampTime = kStampRetryTime;
  std::optional<int> staleStampRetries{};
};

// True for the agent's answer to a refused request stamp.
bool IsRefusedStamp(const HttpReply& r);

// An answer of the agent as the tests read it: its status, and for a 200
// with a body the opened plaintext; otherwise the body as it came.
struct Answer {
  long status = 0;
  std::string text;
};

// An opened reply.
struct OpenedReply {
  std::string plaintext;
  int64_t stamp = 0;  // the reply's additional data as a number
  mervox::keyexchange::AEADStore envelope;
};

// The body of the first PEM public-key block in text (the tray app's search:
// the text between "-----BEGIN PUBLIC KEY-----\n" and "\n-----END PUBLIC KEY-----").
std::optional<std::string> FindPEMBody(std::string_view text);

class AgentClient {
 public:
  // A fresh app key pair; or one loaded from the base64 of its raw private key.
  static base::Result<AgentClient> New();
  static base::Result<AgentClient> WithPrivateKey(std::string_view privateKeyBase64);

  // The app's public key in base64: the agent's -token value and the bearer.
  std::string Token() const { return store_.PublicKeyBase64(); }

  // Finds the agent's PEM block in its output and sets its key.
  base::Error LearnAgentKey(std::string_view agentOutput);
  base::Error SetAgentPublicKey(std::string_view base64Key);
  bool HasAgentKey() const { return !store_.SharedSecret().empty(); }

  // The envelope JSON of a request, stamped with the current millisecond of
  // the real clock or with `stamp`.
  base::Result<std::string> Seal(const WSRequest& r, std::optional<int64_t> stamp = {}) const;
  // The same for plaintext bytes as given (for plaintexts that are no WSRequest).
  base::Result<std::string> SealText(std::string_view plaintext, int64_t stamp) const;

  // Posts a body as it is.
  base::Result<HttpReply> Post(int port, std::string_view body, const PostOptions& o = {}) const;
  // Seals with the current stamp right before sending (once the connection
  // is made, when curl asks for the body) and posts; seals again and posts
  // once more while the agent refuses the stamp (AskWhileStampRefused with
  // o.staleStampTime and o.staleStampRetries). `sentBody`, when given,
  // receives the envelope of the last post.
  base::Result<HttpReply> Send(int port, const WSRequest& r, const PostOptions& o = {},
                               std::string* sentBody = nullptr) const;
  // Send(), then the opened plaintext of a sealed 200 reply.
  base::Result<Answer> Ask(int port, const WSRequest& r, const PostOptions& o = {}) const;

  // Opens a sealed reply body.
  base::Result<OpenedReply> Open(std::string_view body) const;
  // Opens a reply whose plaintext is a WSRequest.
  base::Result<WSRequest> OpenRequest(std::string_view body) const;

  const mervox::keyexchange::Store& store() const { return store_; }

 private:
  explicit AgentClient(mervox::keyexchange::Store s) : store_(std::move(s)) {}
  // Post() with the body made by makeBody right before the transfer starts.
  base::Result<HttpReply> PostMade(int port,
                                   const std::function<base::Result<std::string>()>& makeBody,
                                   const PostOptions& o) const;
  mervox::keyexchange::Store store_;
};

}  // namespace testsupport
