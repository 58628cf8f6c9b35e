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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

struct HttpReply {
  long status = 0;
  std::string body;
  std::string contentType;  // empty when the reply had none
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
  // Send() only: re-seal with a fresh stamp and send again when the agent
  // refuses the stamp as stale (a loaded test machine can take more than the
  // agent's 10 ms window between sealing and the check). The refused request
  // ran no handler, so sending it again is safe.
  int staleStampRetries = 5;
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
  // Seals with the current stamp right before sending, and posts.
  base::Result<HttpReply> Send(int port, const WSRequest& r, const PostOptions& o = {}) const;

  // Opens a sealed reply body.
  base::Result<OpenedReply> Open(std::string_view body) const;
  // Opens a reply whose plaintext is a WSRequest.
  base::Result<WSRequest> OpenRequest(std::string_view body) const;

  const mervox::keyexchange::Store& store() const { return store_; }

 private:
  explicit AgentClient(mervox::keyexchange::Store s) : store_(std::move(s)) {}
  mervox::keyexchange::Store store_;
};

}  // namespace testsupport
