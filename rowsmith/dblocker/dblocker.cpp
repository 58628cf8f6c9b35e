#include "rowsmith/dblocker/dblocker.hpp"

#include <fmt/format.h>

#include <deque>
#include <random>
#include <vector>

#include "base/output.hpp"
#include "base/select.hpp"

namespace rowsmith::dblocker {

using base::Error;

// One request from its start to the end of its holding.
struct Store::Request {
  enum class Phase { Waiting, Granted, Ended };
  uint64_t id = 0;
  bool exclusive = false;
  std::string tag;
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  base::Chan<base::Unit> granted{1};
  Phase phase = Phase::Waiting;  // under the group's lock
  // Debug ticker.
  std::mutex tickMu;
  std::shared_ptr<base::TimerHandle> tick;
  bool tickStopped = false;
};

// The lock of one database. Instead of an arbiter thread, the state machine
// runs under `mu` on whichever thread changes it: a new request, the end of a
// holding (a context callback), or the end of the store.
struct Store::Group {
  std::mutex mu;
  int readers = 0;
  bool writer = false;
  bool ended = false;
  std::deque<std::shared_ptr<Request>> readQ, writeQ;
  std::mt19937_64 rng{std::random_device{}()};
  std::shared_ptr<sqldb::DB> db;  // under the store's lock

  void GrantLocked(const std::shared_ptr<Request>& r) {
    r->phase = Request::Phase::Granted;
    (void)r->granted.TrySend(base::Unit{});
  }

  // Grants what the state allows: in Idle one of the two kinds (at random
  // when both wait), in Reading every waiting reader, in Writing nothing.
  void DispatchLocked() {
    if (ended || writer) return;
    if (readers == 0 && !writeQ.empty()) {
      bool takeWriter = readQ.empty() || (rng() & 1) == 0;
      if (takeWriter) {
        auto w = writeQ.front();
        writeQ.pop_front();
        writer = true;
        GrantLocked(w);
        return;
      }
    }
    while (!readQ.empty()) {
      auto r = readQ.front();
      readQ.pop_front();
      readers++;
      GrantLocked(r);
    }
  }
};

struct Store::State {
  Context ctx = Context::Background();
  base::CancelFunc cancel;  // ends the store when it is destroyed
  std::string driverName;
  std::string dataSourceName;
  std::optional<Duration> defaultTimeout;
  bool debug = false;

  std::mutex mu;  // the group map, every group's db, live requests, ended
  std::map<int64_t, std::shared_ptr<Group>> groups;
  std::map<uint64_t, std::shared_ptr<Request>> live;
  uint64_t nextId = 1;
  bool ended = false;

  // The store's end: no more grants, every request ends, every database closes.
  void End() {
    std::vector<std::shared_ptr<Group>> gs;
    std::vector<std::shared_ptr<Request>> reqs;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      for (auto& [id, g] : groups) gs.push_back(g);
      for (auto& [id, r] : live) reqs.push_back(r);
    }
    for (auto& g : gs) {
      std::lock_guard lk(g->mu);
      g->ended = true;
    }
    for (auto& r : reqs) r->cancel();
    std::vector<std::shared_ptr<sqldb::DB>> dbs;
    {
      std::lock_guard lk(mu);
      for (auto& g : gs) {
        if (g->db) dbs.push_back(std::move(g->db));
        g->db.reset();
      }
    }
    for (auto& db : dbs) (void)db->Close();
  }

  // A request's context ended: leave the queue, or end the holding.
  void RequestEnded(const std::shared_ptr<Group>& g, const std::shared_ptr<Request>& r) {
    {
      std::lock_guard lk(g->mu);
      if (r->phase == Request::Phase::Waiting) {
        auto& q = r->exclusive ? g->writeQ : g->readQ;
        std::erase(q, r);
      } else if (r->phase == Request::Phase::Granted) {
        if (r->exclusive) {
          g->writer = false;
        } else {
          g->readers--;
        }
        g->DispatchLocked();
      }
      r->phase = Request::Phase::Ended;
    }
    {
      std::lock_guard lk(mu);
      live.erase(r->id);
    }
    std::lock_guard lk(r->tickMu);
    r->tickStopped = true;
    if (r->tick) r->tick->Stop();
  }

  base::Result<std::shared_ptr<sqldb::DB>> GetDB(const std::shared_ptr<Group>& g) {
    if (driverName != "mock" && driverName != "sqlite3" && driverName != "postgres")
      return Error(base::ErrorKind::Invalid,
                   fmt::format("Store error: database type not implemented: {} ", driverName));
    std::lock_guard lk(mu);
    if (ended) return ctx.Err() ? ctx.Err() : base::Canceled();
    if (g->db) return g->db;
    auto db = sqldb::Open(driverName, dataSourceName);
    if (!db.ok()) return db.error();
    g->db = *db;
    return *db;
  }
};

namespace {

// Every 2 seconds while the request and the store live: a line with the count
// of lines before, the time since the start and the tag.
void ScheduleTick(const std::shared_ptr<Store::State>& st, const std::shared_ptr<Store::Request>& r,
                  base::Time start, int count);

}  // namespace

base::Result<std::shared_ptr<Store>> Store::New(Context ctx, std::string driverName,
                                                std::string dataSourceName,
                                                std::optional<Duration> defaultTimeout,
                                                bool debug) {
  auto s = std::make_shared<State>();
  auto [c, cancel] = base::WithCancel(ctx);
  s->ctx = c;
  s->cancel = cancel;
  s->driverName = std::move(driverName);
  s->dataSourceName = std::move(dataSourceName);
  s->defaultTimeout = defaultTimeout;
  s->debug = debug;
  std::weak_ptr<State> weak = s;
  (void)s->ctx.OnCancel([weak] {
    if (auto st = weak.lock()) st->End();
  });
  return std::shared_ptr<Store>(new Store(s));
}

Store::~Store() { s_->cancel(); }

Store::Snapshot Store::Inspect(int64_t id) const {
  std::shared_ptr<Group> g;
  Snapshot out;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->groups.find(id);
    if (it == s_->groups.end()) return out;
    g = it->second;
    out.open = g->db != nullptr;
  }
  std::lock_guard lk(g->mu);
  out.readers = g->readers;
  out.writer = g->writer;
  out.waitingReaders = g->readQ.size();
  out.waitingWriters = g->writeQ.size();
  return out;
}

const Context& Store::Ctx() const { return s_->ctx; }
const std::string& Store::DriverName() const { return s_->driverName; }
const std::string& Store::DataSourceName() const { return s_->dataSourceName; }
std::optional<Duration> Store::DefaultTimeout() const { return s_->defaultTimeout; }

base::Result<Lock> Store::RWGetDB(int64_t id, const Context& parentCtx, std::string_view tag,
                                  std::optional<Duration> timeout) {
  return Get(id, parentCtx, tag, timeout, true);
}

base::Result<Lock> Store::ReadGetDB(int64_t id, const Context& parentCtx, std::string_view tag,
                                    std::optional<Duration> timeout) {
  return Get(id, parentCtx, tag, timeout, false);
}

base::Result<Lock> Store::Get(int64_t id, const Context& parentCtx, std::string_view tag,
                              std::optional<Duration> timeout, bool exclusive) {
  State& s = *s_;
  auto r = std::make_shared<Request>();
  r->exclusive = exclusive;
  r->tag = std::string(tag);
  if (timeout) {
    auto [c, cancel] = base::WithTimeout(parentCtx, *timeout);
    r->ctx = c;
    r->cancel = cancel;
  } else {
    auto [c, cancel] = base::WithCancel(parentCtx);
    r->ctx = c;
    r->cancel = cancel;
  }

  if (s.debug) {
    if (exclusive) {
      base::Println("dblocker RWGetDB: ", r->tag);
    } else {
      base::Println("dblocker ReadGetDB:", r->tag);
    }
  }

  std::shared_ptr<Group> g;
  {
    std::lock_guard lk(s.mu);
    if (!s.ended) {
      auto& slot = s.groups[id];
      if (!slot) slot = std::make_shared<Group>();
      g = slot;
      r->id = s.nextId++;
      s.live.emplace(r->id, r);
    }
  }
  if (!g) {  // the store has ended
    r->cancel();
    return s.ctx.Err() ? s.ctx.Err() : base::Canceled();
  }

  // Registered before the request joins the queue, outside every lock: when the
  // context has already ended this runs at once, here.
  std::weak_ptr<State> weakState = s_;
  (void)r->ctx.OnCancel([weakState, g, r] {
    if (auto st = weakState.lock()) st->RequestEnded(g, r);
  });
  if (s.debug) ScheduleTick(s_, r, s.ctx.clock().Now(), 0);

  {
    std::lock_guard lk(g->mu);
    if (r->phase == Request::Phase::Waiting) {
      (exclusive ? g->writeQ : g->readQ).push_back(r);
      g->DispatchLocked();
    }
  }

  base::Select().Recv<base::Unit>(r->granted).Done(r->ctx).Done(s.ctx).Wait();

  if (Error e = s.ctx.Err()) {
    r->cancel();
    return e;
  }
  if (Error e = r->ctx.Err()) return e;
  {
    std::lock_guard lk(g->mu);
    if (r->phase != Request::Phase::Granted) return r->ctx.Err() ? r->ctx.Err() : base::Canceled();
  }

  auto db = s.GetDB(g);
  if (!db.ok()) {
    r->cancel();
    return db.error();
  }
  auto conn = (*db)->Connection(r->ctx);
  if (!conn.ok()) {
    r->cancel();
    if (Error e = s.ctx.Err()) return e;  // closed because the store ended
    return conn.error();
  }
  (*conn)->SetGuard(r->ctx);
  // Opening the database can take a while (a busy file); a request whose time
  // ran out meanwhile has lost its lock already and must not get a handle.
  if (Error e = r->ctx.Err()) {
    r->cancel();
    return e;
  }
  return Lock(r->cancel, std::move(*conn));
}

namespace {

void ScheduleTick(const std::shared_ptr<Store::State>& st, const std::shared_ptr<Store::Request>& r,
                  base::Time start, int count) {
  std::weak_ptr<Store::State> weakState = st;
  std::weak_ptr<Store::Request> weak = r;
  base::Clock* clock = &st->ctx.clock();
  std::lock_guard lk(r->tickMu);
  if (r->tickStopped) return;
  r->tick = clock->AfterFunc(base::seconds(2), [weakState, weak, start, count, clock] {
    auto s = weakState.lock();
    auto req = weak.lock();
    if (!s || !req || req->ctx.Err() || s->ctx.Err()) return;
    base::Stdout().Write(fmt::format("dblocker ticker count ({}) duration ({}): {} \n", count,
                                     base::FormatDuration(clock->Now().Sub(start)), req->tag));
    ScheduleTick(s, req, start, count + 1);
  });
}

}  // namespace

}  // namespace rowsmith::dblocker
