#include "mervox/tidewell/tidewell.hpp"

#include <charconv>
#include <cstdlib>

#include "base/output.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/routes/routes.hpp"
#include "mervox/ulimit/ulimit.hpp"
#include "mervox/watch/watch.hpp"

namespace mervox::tidewell {

int64_t TimeScaleFromEnvironment() {
  const char* v = std::getenv("TIDEWELL_ENGINE_TIME_SCALE");
  if (!v || !*v) return 1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v, v + std::char_traits<char>::length(v), n);
  if (ec != std::errc() || *p != '\0' || n < 1) return 1;
  return n;
}

files::Intervals Scaled(files::Intervals iv, int64_t scale) {
  if (scale <= 1) return iv;
  auto s = [scale](base::Duration& d) {
    d = std::max<base::Duration>(d / scale, base::milliseconds(1));
  };
  s(iv.failedCycleWait);
  s(iv.pushGrace);
  s(iv.pushRestartWait);
  s(iv.idleTick);
  s(iv.lateTick);
  s(iv.idleRescan);
  s(iv.messageWait);
  s(iv.eventWait);
  return iv;
}

std::shared_ptr<const files::Options> DefaultOptions() {
  static const std::shared_ptr<const files::Options> opts = [] {
    auto o = std::make_shared<files::Options>();
    int64_t scale = TimeScaleFromEnvironment();
    if (scale > 1) base::Println("engine time scale:", scale);
    o->intervals = Scaled(files::Intervals{}, scale);
    o->confDir = files::DefaultConfDir();
    o->setMaxOpenFiles = [] { return ulimit::SetMax(); };
    o->startWatch = [](const std::string& walkPath) -> base::Result<files::Options::Watch> {
      auto c = watch::Client::Start(walkPath);
      if (!c) return c.error();
      std::shared_ptr<watch::Client> client(std::move(*c));
      return files::Options::Watch{client->Events(), [client] { client->Stop(); }};
    };
    o->phases.statsV2 = [](const base::Context& ctx, const std::string& token,
                           const std::string& url, int64_t groupID) {
      return download::StatsV2(ctx, token, url, groupID);
    };
    return o;
  }();
  return opts;
}

files::Queues New(const base::Context& ctx, const base::Chan<bool>& sleepWakeCh,
                  const std::string& authToken, const std::string& host, bool useSSL,
                  const std::string& wsPath, int64_t groupID, const std::string& dbPath,
                  const std::string& walkPath) {
  auto table = routes::NewV1(host, useSSL, wsPath);
  return files::New(ctx, sleepWakeCh, authToken, table, groupID, dbPath, walkPath,
                    DefaultOptions());
}

}  // namespace mervox::tidewell
