// mervox/cmd/store: the agent's central record, one per process.
//
// Start-up builds the Store; every request task and every folder task shares
// it. Its lock `mu` guards the folder map `m` (taken before any folder's own
// lock); `confMu` serialises every read-modify-write of "conf.yaml"; the
// additional-data stamp and the decrypt-failure count have their own
// indivisible updates and never wait for `mu`. Everything else is fixed at
// construction. The operations of other files are reached through the methods
// below, which call the Handlers table (handlers.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/cmd/conf.hpp"
#include "mervox/cmd/handlers.hpp"
#include "mervox/cmd/watchdir.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "mervox/routes/routes.hpp"

namespace mervox::cmd {

// The number of consecutive envelopes that fail to decrypt and are still
// answered with an empty 200; the next one is answered 400.
inline constexpr int64_t kMaxDecryptErrors = 20;

// Lines about refused callers ("authorization failed:", "remote access
// forbidden:"): anyone who can reach the port can send refused requests as
// fast as it likes, so of each label the first line of an interval is
// printed and the rest only counted; the count goes out with the next line
// printed ("... (41 more since the last such line)"). Thread-safe.
class RefusalLines {
 public:
  static constexpr base::Duration kInterval = base::seconds(10);
  explicit RefusalLines(base::Clock& clock) : clock_(clock) {}
  // Prints "<label> <text>" unless a line of that label went out less than
  // kInterval ago. True when it printed.
  bool Say(std::string_view label, std::string_view text);

 private:
  struct Entry {
    base::Time last;
    bool printed = false;
    uint64_t unsaid = 0;
  };
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

class Store {
  base::Clock* clock_;  // first: the stamp gate below is built on it

 public:
  struct Settings {
    std::string confDir;         // the configuration folder
    std::string localHost;       // the address served, "127.0.0.1:8123"
    std::string localAuthToken;  // the "token" value; the bearer token
    std::shared_ptr<const routes::Routes> routes;
    Handlers handlers;
    base::Clock* clock = nullptr;  // nullptr: the default clock
  };

  Store(Settings settings, keyexchange::Store keyexchangeStore);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::mutex mu;  // guards m
  std::map<std::string, std::shared_ptr<WatchDir>> m;
  // Status wake-up queue: a status collector offers one value (TrySend) for
  // each new status text; a waiting "ping" takes one per wake-up.
  const base::Chan<bool> updateCh{5};
  const std::shared_ptr<const routes::Routes> routes;
  const std::string confDir;
  const std::string confFile;  // confDir joined with "conf.yaml"
  const std::string localHost;
  const std::string localAuthToken;  // never print it
  const keyexchange::Store keyexchangeStore;
  // The last accepted additional-data stamp; starts at the build time of the
  // Store, so envelopes sealed before the agent started are refused.
  keyexchange::TimestampGate additionalDataTimestamp;
  std::mutex confMu;  // serialises read-modify-write cycles of "conf.yaml"
  const Handlers handlers;
  RefusalLines refusals{*clock_};

  base::Clock& clock() const { return *clock_; }

  // Counts one envelope that failed to decrypt. True when it is the 21st in a
  // row: the count then starts again.
  bool CountDecryptError();
  void ResetDecryptErrors();
  int64_t DecryptErrors() const { return decryptErrCount_.load(); }

  // The operations of the Handlers table; NotAvailable(<name>) while an entry
  // is empty.
  base::Result<bool> LocalConfHasCredentials();
  base::Result<ConfResult> GetConf(const base::Context& ctx, const std::string& email,
                                   const std::string& requestToken);
  base::Result<std::optional<Conf>> GetConfAndMonitorAuthRequest(const base::Context& ctx);
  base::Error AddWatchDir(const base::Context& ctx, const std::string& groupName,
                          const std::string& path);
  base::Error StopWatching(const base::Context& ctx, const std::string& path);
  base::Error LogoutAndExit(const base::Context& ctx);
  base::Error AddWatchDirs(const base::Context& ctx);
  bool HasAddWatchDirs() const { return static_cast<bool>(handlers.addWatchDirs); }
  void KeepAwake(const base::Context& ctx);
  // An engine that cannot be built (no entry in this build) sends its error
  // at once and closes both queues.
  EngineQueues NewEngine(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
                         const std::string& authToken, const std::string& host, bool useSSL,
                         const std::string& wsPath, int64_t groupID, const std::string& dbPath,
                         const std::string& walkPath);
  base::Result<std::unique_ptr<platform::power::Notifier>> StartSleepNotifier();

 private:
  std::atomic<int64_t> decryptErrCount_{0};
};

// ctx on the store's clock (ctx itself when it already is).
inline base::Context OnClock(Store& s, const base::Context& ctx) {
  return &ctx.clock() == &s.clock() ? ctx : base::WithClock(ctx, s.clock());
}

}  // namespace mervox::cmd
