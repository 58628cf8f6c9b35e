// Helpers of the login and configuration-write tests: a Store on a temporary
// folder and a small fake service on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "mervox/cmd/login.hpp"
#include "mervox/cmd/store.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "mervox/routes/routes.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client.hpp"

namespace mervox::cmd::logintest {

// The token exchange and the group list, with the faults the tests need.
class FakeService {
 public:
  // One request as it arrived; bearer says only that an Authorization header was present, not that
  // its token was accepted.
  struct Seen {
    std::string target;
    bool bearer;
  };

  // Serves several requests on one connection, until reading fails or Serve returns false.
  FakeService()
      : srv_([this](network::testing::Conn& c) {
          network::testing::HttpRequest r;
          while (c.ReadRequest(r)) {
            if (!Serve(c, r)) return;
          }
        }) {}
  // A group request still held would otherwise wait on cv_ with nobody left to wake it.
  ~FakeService() { Release(); }

  std::string Host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }

  // The exchange looks up the password to find the token; the group list later looks up that
  // token.
  void AddUser(const std::string& email, const std::string& password, const std::string& token) {
    std::lock_guard lk(mu_);
    passwords_[password] = token;
    emails_[token] = email;
  }
  void SetGroups(std::vector<download::ServerGroup> g) {
    std::lock_guard lk(mu_);
    groups_ = std::move(g);
  }
  // The group list answers `status` from now on (0: normal answers again).
  void FailGroups(int status) {
    std::lock_guard lk(mu_);
    groupStatus_ = status;
  }
  // The group list waits until Release(); Holding() tells that one waits.
  void HoldGroups() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    // Cleared before the wake-up, since a woken waiter checks hold_ again.
    hold_ = false;
    cv_.notify_all();
  }
  bool Holding() {
    std::lock_guard lk(mu_);
    return holding_ > 0;
  }
  std::vector<Seen> Journal() {
    std::lock_guard lk(mu_);
    return journal_;
  }

 private:
  // Records the request before choosing an answer, so refused ones are in the journal too. mu_ is
  // let go before each response, so that writing to a connection does not block the test's calls.
  // Returns what Respond returns, which decides whether the connection goes on.
  bool Serve(network::testing::Conn& c, const network::testing::HttpRequest& r) {
    std::unique_lock lk(mu_);
    journal_.push_back({r.target, r.HasHeader("Authorization")});
    const std::string verify = "/api/v1/users/verifylong/";
    const std::string list = "/listgroups/";
    if (r.target.starts_with(verify)) {
      auto it = passwords_.find(r.target.substr(verify.size()));
      std::string body = it == passwords_.end() ? R"({"error":"invalid token","token":""})"
                                                : R"({"error":null,"token":")" + it->second + "\"}";
      lk.unlock();
      return c.Respond(200, "OK", body);
    }
    if (r.target.starts_with(list)) {
      // Counted before the wait, which releases mu_ and so lets Holding() see it. When nothing is
      // held the lock is kept throughout, and the brief count stays invisible.
      ++holding_;
      cv_.wait(lk, [&] { return !hold_; });
      --holding_;
      // Looked at after the wait, so a status set while the request was held still applies, and
      // ahead of the token check.
      if (groupStatus_) {
        int st = groupStatus_;
        lk.unlock();
        return c.Respond(st, "x", "");
      }
      std::string auth = r.Header("Authorization");
      // 7 is the length of "Bearer "; with another scheme or no header the token stays empty and
      // is refused like an unknown one.
      std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      // A known token is enough; the address in the target is not compared with its owner.
      if (!emails_.count(token)) {
        lk.unlock();
        return c.Respond(401, "Unauthorized", "");
      }
      std::string body = "[";
      for (size_t i = 0; i < groups_.size(); ++i)
        body += (i ? "," : "") +
                fmt::format(R"({{"GroupID":{},"Name":"{}"}})", groups_[i].GroupID, groups_[i].Name);
      body += "]";
      lk.unlock();
      return c.Respond(200, "OK", body);
    }
    lk.unlock();
    return c.Respond(404, "Not Found", "");
  }

  // Guards the fields below except cv_ and srv_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> passwords_;  // password -> token
  std::map<std::string, std::string> emails_;     // token -> email
  std::vector<download::ServerGroup> groups_;
  int groupStatus_ = 0;
  bool hold_ = false;
  int holding_ = 0;
  std::vector<Seen> journal_;
  // Last, so that the state its handler uses exists before the server is built; it is also
  // destroyed first.
  network::testing::ScriptedServer srv_;
};

// A Store on a fresh folder whose routes point at `host` over http.
class StoreFixture {
 public:
  explicit StoreFixture(const std::string& host, base::Clock* clock = nullptr) {
    auto d = testsupport::TempDir::Make("login_test-");
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    auto app = testsupport::AgentClient::New();
    EXPECT_TRUE(app.ok());
    auto kx = keyexchange::New_Curve25519_SHA256_HKDF_AESGCM(app->Token());
    EXPECT_TRUE(kx.ok());
    Store::Settings s;
    s.confDir = dir_->path();
    s.localHost = "127.0.0.1:1";
    // The same token that the key exchange above was made with.
    s.localAuthToken = app->Token();
    s.routes = routes::NewV1(host, false, "/wswithtoken");
    s.handlers = DefaultHandlers();
    s.clock = clock;
    store_ = std::make_unique<Store>(std::move(s), std::move(*kx));
  }
  Store& store() { return *store_; }
  const std::string& dir() const { return dir_->path(); }

 private:
  // Optional because the folder is made in the constructor's body. Declared before store_, so the
  // Store is gone before its folder.
  std::optional<testsupport::TempDir> dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace mervox::cmd::logintest
