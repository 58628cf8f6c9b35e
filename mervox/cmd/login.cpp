#include "mervox/cmd/login.hpp"

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/timer.hpp"
#include "mervox/cmd/conf_write.hpp"
#include "mervox/cmd/store.hpp"

namespace mervox::cmd {

namespace {

std::string DescribeServerGroups(const std::vector<download::ServerGroup>& gs) {
  std::string s = "[";
  for (size_t i = 0; i < gs.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{{GroupID:{} Name:{}}}", gs[i].GroupID, gs[i].Name);
  }
  return s + "]";
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Waits use the Store's clock, so tests can step over them.
base::Context OnStoreClock(Store& s, const base::Context& ctx) {
  return &ctx.clock() == &s.clock() ? ctx : base::WithClock(ctx, s.clock());
}

}  // namespace

bool ReconcileGroups(Conf& c, const std::vector<download::ServerGroup>& server) {
  bool changed = false;
  std::vector<Group> kept;
  for (Group& g : c.Groups) {
    bool listed = false;
    for (const auto& sg : server) {
      if (sg.GroupID != g.GroupID) continue;
      listed = true;
      if (g.Name != sg.Name) {
        g.Name = sg.Name;
        changed = true;
      }
    }
    if (listed)
      kept.push_back(g);
    else
      changed = true;
  }
  if (changed) c.Groups = std::move(kept);
  for (const auto& sg : server) {
    bool have = false;
    for (const Group& g : c.Groups) have = have || g.GroupID == sg.GroupID;
    if (have) continue;
    c.Groups.push_back(Group{sg.GroupID, sg.Name, std::vector<std::string>{}});
    changed = true;
  }
  return changed;
}

base::Result<bool> LocalConfHasCredentials(Store& s) {
  std::lock_guard lk(s.confMu);
  auto c = ReadOrCreateConf(s.confFile);
  if (!c) return c.error();
  return c->HasCredentials();
}

base::Result<ConfResult> GetConf(Store& s, const base::Context& ctx0, const std::string& email,
                                 const std::string& requestToken) {
  const base::Context ctx = OnStoreClock(s, ctx0);
  std::string em = email, rt = requestToken;
  // Each round reads the file anew; a round that changed the login or waited
  // for the network starts the next one.
  while (true) {
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    Conf c;
    {
      std::lock_guard lk(s.confMu);
      auto r = ReadOrCreateConf(s.confFile);
      if (!r) return r.error();
      c = std::move(*r);
    }
    base::Println("conf:", DescribeConf(c));

    if (c.HasCredentials()) {
      base::Println("updated conf:", DescribeConf(c));
      auto groups = download::Groups(ctx, s.routes->Get("listGroupsBaseURL"), c.Email, c.Token);
      if (groups) {
        base::Println("server groups:", DescribeServerGroups(*groups));
        bool sameLogin = true;
        auto now = UpdateConf(s, [&](Conf& fresh) -> base::Result<bool> {
          // The list belongs to the login it was fetched with.
          sameLogin = fresh.Email == c.Email && fresh.Token == c.Token;
          if (!sameLogin) return false;
          const Conf before = fresh;
          if (!ReconcileGroups(fresh, *groups)) return false;
          // A list too long for the file keeps what fits, rather than
          // leaving a file that no later request could read.
          auto cut = FitConf(fresh);
          if (!cut) return cut.error();
          if (fresh == before) return false;  // the same cut as last time
          if (*cut > 0)
            base::Println("server groups: left out", *cut, "of", groups->size(),
                          "groups: the configuration would be larger than", kMaxConfSize, "bytes");
          return true;
        });
        if (!now) return now.error();
        if (!sameLogin) continue;
        NormaliseWalkPaths(*now);
        return ConfResult{true, std::move(*now)};
      }
      const base::Error& err = groups.error();
      if (Contains(err.Text(), "no such host")) {
        base::Println("No internet access.  Retrying ...");
        if (base::Error e = base::Sleep(ctx, kNoInternetRetry); !e.ok()) return e;
        em.clear();
        rt.clear();
        continue;
      }
      // 403 means the same as 401 here: the stored login (a mistyped address
      // with a valid token, say) will never be accepted, so it must not stay.
      if (Contains(err.Text(), "500 Internal Server Error") ||
          Contains(err.Text(), "401 Unauthorized") || Contains(err.Text(), "403 Forbidden")) {
        auto cleared = UpdateConf(s, [&](Conf& fresh) -> base::Result<bool> {
          // A login stored meanwhile is not the one the service refused.
          if (fresh.Token != c.Token) return false;
          fresh.Token.clear();
          return true;
        });
        if (!cleared) return cleared.error();
        return err;
      }
      return err;
    }

    if (em.empty() || rt.empty()) {
      base::Println("conf - not authenticated:", DescribeConf(c));
      return ConfResult{false, Conf{}};
    }
    auto token = download::AuthToken(ctx, s.routes->Get("downloadTokenBaseURL"), rt);
    if (!token) return token.error();
    auto stored = UpdateConf(s, [&](Conf& fresh) -> base::Result<bool> {
      fresh.Email = em;
      fresh.Token = *token;
      return true;
    });
    if (!stored) return stored.error();
    em.clear();
    rt.clear();
  }
}

base::Result<std::optional<Conf>> GetConfAndMonitorAuthRequest(Store& s,
                                                               const base::Context& ctx0) {
  auto [ctx1, cancel] = base::WithCancel(OnStoreClock(s, ctx0));
  base::ScopedCancel done(cancel);
  while (true) {
    if (!base::Sleep(ctx1, kLoginCheckInterval).ok()) return std::optional<Conf>();
    auto r = GetConf(s, ctx1, "", "");
    if (!r) {
      if (!ctx1.Err().ok()) return std::optional<Conf>();  // the caller is gone
      return r.error();
    }
    if (r->loggedIn) return std::optional<Conf>(std::move(r->conf));
  }
}

void InstallLoginHandlers(Handlers& h) {
  h.localConfHasCredentials = [](Store& s) { return LocalConfHasCredentials(s); };
  h.getConf = [](Store& s, const base::Context& ctx, const std::string& email,
                 const std::string& requestToken) { return GetConf(s, ctx, email, requestToken); };
  h.getConfAndMonitorAuthRequest = [](Store& s, const base::Context& ctx) {
    return GetConfAndMonitorAuthRequest(s, ctx);
  };
}

}  // namespace mervox::cmd
