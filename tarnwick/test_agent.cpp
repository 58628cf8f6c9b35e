/*
 * Plays the agent's side of the encrypted HTTP exchange for tests. For each request, Serve
 * decrypts the body, records the request and its token, and answers with what the test's reply
 * function returns: a sealed record, a plain body, or a connection held open until the caller
 * drops it. The recorded lists, the counters and the reply function are shared between the
 * server's threads and the test, so they are used under mu_.
 */
#include "tarnwick/test_agent.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/json.hpp"
#include "sealwright/envelope.hpp"
#include "sealwright/pem.hpp"
#include "sealwright/timestamp.hpp"
#include "tarnwick/test_util.hpp"

namespace tarnwick::testing {

void TestAgent::SetPeer(const std::string& appToken) {
  if (kes_->setExternalPublicKey(appToken)) std::abort();
}

// The key store must be ready before the server starts, since Serve uses it as soon as a
// connection arrives.
TestAgent::TestAgent() {
  auto kes = sealwright::KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store("");
  if (!kes.ok()) std::abort();
  kes_ = std::move(*kes);
  server_ = std::make_unique<mervox::network::testing::ScriptedServer>(
      [this](mervox::network::testing::Conn& c) { Serve(c); });
}

// The server goes first, while the mutex, the keys and the counters that Serve uses still exist.
TestAgent::~TestAgent() { server_.reset(); }

std::string TestAgent::PEMBlock() const {
  return std::string(sealwright::kPEMBegin) + "\n" + kes_->LocalPublicKey() + "\n" +
         std::string(sealwright::kPEMEnd) + "\n\n";
}

void TestAgent::SetReply(ReplyFn fn) {
  std::lock_guard lock(mu_);
  reply_ = std::move(fn);
}

std::vector<TypeIDAndData> TestAgent::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> TestAgent::Types() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.type);
  return out;
}

std::vector<std::string> TestAgent::Tokens() {
  std::lock_guard lock(mu_);
  return tokens_;
}

// n counts the requests of this type since the start, not since the call. The lock is taken for
// each check only, so Serve can record in between.
bool TestAgent::WaitFor(const std::string& type, size_t n, int ms) {
  // The event loop keeps running: the requests are sent from it.
  return Until(
      [&] {
        std::lock_guard lock(mu_);
        size_t count = 0;
        for (const auto& r : requests_) count += r.type == type;
        return count >= n;
      },
      ms);
}

std::string TestAgent::SealAnswer(const nlohmann::ordered_json& record) const {
  // The answer's timestamp comes from stampClock_ when one is set, which lets a test choose the
  // time it bears.
  auto sealed = kes_->encodeJSONAndEncrypt(
      record, sealwright::KeyExchangeCurrentTimestampData(stampClock_ ? *stampClock_
                                                                      : base::DefaultClock()));
  if (!sealed.ok()) std::abort();
  return sealed->ToJSON();
}

int TestAgent::Held(const std::string& type) {
  std::lock_guard lock(mu_);
  return held_[type];
}

int TestAgent::MostHeld(const std::string& type) {
  std::lock_guard lock(mu_);
  return mostHeld_[type];
}

int TestAgent::Dropped(const std::string& type) {
  std::lock_guard lock(mu_);
  return dropped_[type];
}

namespace {

// Waits until the peer closes the connection (or the server shuts it down).
void WaitForClose(int fd) {
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
    // No events means a timeout or an interrupted poll, so the wait goes on. Data that does arrive
    // is read and dropped; only end of stream or a real error ends the loop.
    if (p.revents == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// True when the peer has closed fd already (checked without waiting).
bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // MSG_PEEK leaves any data in place for the thread that is waiting on this socket.
  return (p.revents & POLLIN) && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

void TestAgent::Serve(mervox::network::testing::Conn& c) {
  mervox::network::testing::HttpRequest req;
  while (c.ReadRequest(req)) {
    // Stays empty if any step of decrypting or parsing fails, which leads to status 400 below.
    std::optional<TypeIDAndData> opened;
    if (auto env = sealwright::KeyExchangeAEADStore::FromJSON(req.body); env.ok()) {
      if (auto plain = kes_->decryptAEADStore(*env); plain.ok()) {
        std::string text(plain->begin(), plain->end());
        if (auto j = base::ParseJSON(text); j.ok()) {
          if (auto r = TypeIDAndData::FromJSON(*j); r.ok()) opened = std::move(*r);
        }
      }
    }
    ReplyFn fn;
    {
      std::lock_guard lock(mu_);
      // The token is recorded even when the body cannot be opened, so Tokens() can be longer than
      // Requests().
      tokens_.push_back(req.Header("Authorization"));
      if (opened) requests_.push_back(*opened);
      // The function is copied and called without the lock, so it may take its time or call
      // Requests() itself.
      fn = reply_;
    }
    cv_.notify_all();
    Reply r;
    if (!opened) {
      r.status = 400;
      r.plainBody = "decrypt error";
    } else if (fn) {
      r = fn(*opened);
    }
    if (r.hold) {
      const std::string type = opened->type;
      {
        std::lock_guard lock(mu_);
        ++held_[type];
        // Held at once, as the caller sees it: a held request whose caller
        // has closed its connection already is over, even when its thread
        // has not yet woken up to count it out.
        std::set<int>& fds = heldFds_[type];
        // Starts at 1 for this request. With two sockets already in the set and one of them closed
        // by its caller, open becomes 2.
        int open = 1;
        for (int fd : fds) open += ClosedNow(fd) ? 0 : 1;
        fds.insert(c.fd());
        mostHeld_[type] = std::max(mostHeld_[type], open);
      }
      // The lock is released during the wait; otherwise other requests and the test's own queries
      // would block until this caller left.
      WaitForClose(c.fd());
      std::lock_guard lock(mu_);
      heldFds_[type].erase(c.fd());
      --held_[type];
      ++dropped_[type];
      return;
    }
    std::string body = r.sealed ? SealAnswer(*r.sealed) : r.plainBody;
    std::vector<std::pair<std::string, std::string>> headers;
    if (r.sealed) headers.emplace_back("Content-Type", "application/json");
    if (!c.Respond(r.status, r.status == 200 ? "OK" : "Bad Request", body, headers)) return;
  }
}

}  // namespace tarnwick::testing
