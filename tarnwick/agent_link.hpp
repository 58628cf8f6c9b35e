// tarnwick/agent_link: the model's link to the agent: the app's key store,
// the stamps of its requests, the check of the stamps of the agent's
// answers, and the sealed post to the agent's "/request" on 127.0.0.1.
//
// Every start makes a new X25519 key pair; its public half is both the
// agent's "-token" and the bearer token of every post. The agent's key is
// learnt from its output (SetAgentKeyFrom) and can be replaced at any moment
// by a restarted agent; the store replaces key and secret as one unit.
//
// Thread-safety: every operation may be called from any thread; the newest
// accepted answer stamp is checked and replaced in one step under a lock.
// Cancel ends every post in flight.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "sealwright/keystore.hpp"
#include "sealwright/timestamp.hpp"
#include "tarnwick/models.hpp"

namespace tarnwick {

// "publish failure": the agent answered with a status other than 200.
const base::Error& ErrPublishFailure();

class AgentLink {
 public:
  // A fresh key pair; stamps read `clock` (the real one by default).
  static base::Result<std::shared_ptr<AgentLink>> Make(base::Clock* clock = nullptr);
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  const sealwright::KeyExchangeStore& kes() const { return *kes_; }
  // The app's public key: the agent's token and the bearer token.
  const std::string& bearerToken() const { return bearerToken_; }

  // The request sealed with a fresh stamp as its additional data, as the
  // envelope's JSON text.
  base::Result<std::string> Seal(const TypeIDAndData& request);
  // Posts the body to http://127.0.0.1:<port><path> and returns the answer's
  // body. A status other than 200 prints "publish failure" and fails with
  // ErrPublishFailure(); transport errors come as they are. Blocks; a post
  // lasts at most `timeout`.
  base::Result<std::string> Post(const std::string& body, int port, std::string_view path);
  // Looks for the agent's public-key block in a piece of its output and sets
  // it as the peer key: none found gives nullopt; a key the store refuses
  // gives its error.
  std::optional<base::Error> SetAgentKeyFrom(std::string_view chunk);
  // The freshness check of an answer's stamp (its "AdditionalData" text):
  // newer than every stamp accepted before and 0 to 10 ms old.
  bool AuthTimestamp(const std::string& additionalData);

  // Ends every post in flight and refuses later ones.
  void Cancel();
  base::Duration timeout = base::seconds(60);

 private:
  AgentLink(std::shared_ptr<sealwright::KeyExchangeStore> kes, base::Clock& clock);
  std::shared_ptr<sealwright::KeyExchangeStore> kes_;
  std::string bearerToken_;
  base::Clock& clock_;
  sealwright::StampSequence stamps_;
  std::mutex mu_;
  int64_t timestamp_;  // newest accepted answer stamp, under mu_
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace tarnwick
