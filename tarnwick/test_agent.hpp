// tarnwick/test_agent: a loopback HTTP endpoint that plays the agent's
// "/request" for the model's and the views' tests: it opens each sealed
// request with a key store of its own, records it, and answers with what the
// test's reply function says, sealed with a fresh stamp. Its public key is
// handed to the model as the agent's output would hand it.
//
// Thread-safe; test-only.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "sealwright/keystore.hpp"
#include "tarnwick/models.hpp"

namespace tarnwick::testing {

struct Reply {
  int status = 200;
  // Sealed and sent when set; an empty body otherwise.
  std::optional<nlohmann::ordered_json> sealed;
  std::string plainBody;  // sent as it is when nothing is sealed
  // No answer at all: the connection is held open, as the agent holds a
  // request it is waiting on, until the caller closes it.
  bool hold = false;
};
inline Reply HoldReply() {
  Reply r;
  r.hold = true;
  return r;
}

class TestAgent {
 public:
  using ReplyFn = std::function<Reply(const TypeIDAndData&)>;
  TestAgent();
  // The app's token becomes the peer key of the agent's side.
  void SetPeer(const std::string& appToken);
  ~TestAgent();

  int port() const { return server_->port(); }
  // The public-key block as the agent prints it.
  std::string PEMBlock() const;
  const sealwright::KeyExchangeStore& kes() const { return *kes_; }

  void SetReply(ReplyFn fn);
  // The clock of the answers' stamps (the real one unless set; set it before
  // the first request).
  void SetStampClock(base::Clock* clock) { stampClock_ = clock; }
  // Every request opened so far, in the order they arrived.
  std::vector<TypeIDAndData> Requests();
  std::vector<std::string> Types();
  // Runs the event loop (real time) until at least n requests of that type came.
  bool WaitFor(const std::string& type, size_t n, int ms = 5000);
  // The bearer tokens seen (one per request).
  std::vector<std::string> Tokens();
  // Seals a record as the agent does, stamped now.
  std::string SealAnswer(const nlohmann::ordered_json& record) const;
  // Held requests of a type: held now, the most held at once, and how many
  // the caller gave up on (closed its connection).
  int Held(const std::string& type);
  int MostHeld(const std::string& type);
  int Dropped(const std::string& type);

 private:
  base::Clock* stampClock_ = nullptr;
  void Serve(mervox::network::testing::Conn& c);
  std::shared_ptr<sealwright::KeyExchangeStore> kes_;
  std::mutex mu_;
  std::condition_variable cv_;
  ReplyFn reply_;
  std::vector<TypeIDAndData> requests_;
  std::vector<std::string> tokens_;
  std::map<std::string, int> held_, mostHeld_, dropped_;
  // The connections of the held requests of each type.
  std::map<std::string, std::set<int>> heldFds_;
  std::unique_ptr<mervox::network::testing::ScriptedServer> server_;
};

}  // namespace tarnwick::testing
