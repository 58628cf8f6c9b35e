#include "mervox/cmd/store.hpp"

#include <fmt/format.h>

#include "base/output.hpp"

namespace mervox::cmd {

Store::Store(Settings settings, keyexchange::Store keyexchangeStore)
    : clock_(settings.clock ? settings.clock : &base::DefaultClock()),
      routes(std::move(settings.routes)),
      confDir(std::move(settings.confDir)),
      confFile(confDir + "/" + std::string(kConfFileName)),
      localHost(std::move(settings.localHost)),
      localAuthToken(std::move(settings.localAuthToken)),
      keyexchangeStore(std::move(keyexchangeStore)),
      additionalDataTimestamp(*clock_),
      handlers(std::move(settings.handlers)) {}

bool RefusalLines::Say(std::string_view label, std::string_view text) {
  const base::Time now = clock_.Now();
  uint64_t unsaid = 0;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(label);
    if (it == entries_.end()) it = entries_.emplace(std::string(label), Entry{}).first;
    Entry& e = it->second;
    if (e.printed && now.Sub(e.last) < kInterval) {
      ++e.unsaid;
      return false;
    }
    e.printed = true;
    e.last = now;
    unsaid = e.unsaid;
    e.unsaid = 0;
  }
  if (unsaid == 0) {
    base::Println(label, text);
  } else {
    base::Println(label, text, fmt::format("({} more since the last such line)", unsaid));
  }
  return true;
}

bool Store::CountDecryptError() {
  int64_t old = decryptErrCount_.load();
  int64_t next;
  do {
    next = old + 1 > kMaxDecryptErrors ? 0 : old + 1;
  } while (!decryptErrCount_.compare_exchange_weak(old, next));
  return next == 0;
}

void Store::ResetDecryptErrors() { decryptErrCount_.store(0); }

base::Result<bool> Store::LocalConfHasCredentials() {
  if (!handlers.localConfHasCredentials) return NotAvailable("localConfHasCredentials");
  return handlers.localConfHasCredentials(*this);
}

base::Result<ConfResult> Store::GetConf(const base::Context& ctx, const std::string& email,
                                        const std::string& requestToken) {
  if (!handlers.getConf) return NotAvailable("getConf");
  return handlers.getConf(*this, ctx, email, requestToken);
}

base::Result<std::optional<Conf>> Store::GetConfAndMonitorAuthRequest(const base::Context& ctx) {
  if (!handlers.getConfAndMonitorAuthRequest) return NotAvailable("getConfAndMonitorAuthRequest");
  return handlers.getConfAndMonitorAuthRequest(*this, ctx);
}

base::Error Store::AddWatchDir(const base::Context& ctx, const std::string& groupName,
                               const std::string& path) {
  if (!handlers.addWatchDir) return NotAvailable("addWatchDir");
  return handlers.addWatchDir(*this, ctx, groupName, path);
}

base::Error Store::StopWatching(const base::Context& ctx, const std::string& path) {
  if (!handlers.stopWatching) return NotAvailable("stopWatching");
  return handlers.stopWatching(*this, ctx, path);
}

base::Error Store::LogoutAndExit(const base::Context& ctx) {
  if (!handlers.logoutAndExit) return NotAvailable("logoutAndExit");
  return handlers.logoutAndExit(*this, ctx);
}

base::Error Store::AddWatchDirs(const base::Context& ctx) {
  if (!handlers.addWatchDirs) return NotAvailable("addWatchDirs");
  return handlers.addWatchDirs(*this, ctx);
}

void Store::KeepAwake(const base::Context& ctx) {
  if (handlers.keepAwake) handlers.keepAwake(*this, ctx);
}

EngineQueues Store::NewEngine(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
                              const std::string& authToken, const std::string& host, bool useSSL,
                              const std::string& wsPath, int64_t groupID,
                              const std::string& dbPath, const std::string& walkPath) {
  if (handlers.newEngine)
    return handlers.newEngine(ctx, sleepWakeCh, authToken, host, useSSL, wsPath, groupID, dbPath,
                              walkPath);
  EngineQueues q{base::Chan<std::string>(1), base::Chan<base::Error>(1)};
  q.errCh.Send(NotAvailable("engine"));
  q.errCh.Close();
  q.statusCh.Close();
  return q;
}

base::Result<std::unique_ptr<platform::power::Notifier>> Store::StartSleepNotifier() {
  if (!handlers.sleepNotifier) return NotAvailable("sleep notifier");
  return handlers.sleepNotifier();
}

}  // namespace mervox::cmd
