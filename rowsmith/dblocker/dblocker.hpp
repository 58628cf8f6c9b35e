// rowsmith/dblocker: lazily opened databases behind named reader/writer locks.
//
// A Store keeps, per database id, one database (opened by the first granted
// request, through sqldb) and one reader/writer lock. RWGetDB asks for
// exclusive access, ReadGetDB for shared access, under a name used only for
// debug output; a request waits at most its time-out, and the time-out bounds
// the whole span from the request to the end of the holding: a holder that has
// not released when it passes loses the lock, and the next request is granted.
// Many readers may hold a database at once; a writer holds it alone. When both
// kinds wait on an idle lock one is picked at random; requests of one kind are
// granted in the order they came; readers that keep overlapping hold a writer
// off until its time-out.
//
// Each holding gets a connection of its own (sqldb::Conn) guarded by the
// holding: once the holding has ended (released, timed out, its parent ended,
// or the store ended) the connection refuses every statement, Begin and
// Commit, so a holder that lost its lock can never write beside the next one. Writers that read
// and then write start their transaction with BEGIN IMMEDIATE.
//
// The store's life is its context: when it ends, every waiting request fails
// with "context canceled", every holding ends, every later request fails at
// once, and every open database is closed (a holder still using its handle
// then gets sqldb's closed-database error). Time-outs run on the clock of the
// request's parent context, so tests drive them with a base::ManualClock.
//
// Thread-safety: all methods may be called from any thread. A Lock belongs to
// its caller; its release function may be called from any thread, any number
// of times. No thread is started per request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "rowsmith/sqldb/sqldb.hpp"

namespace rowsmith::dblocker {

using base::Context;
using base::Duration;
using Handle = std::shared_ptr<sqldb::Conn>;

// One granted request. Released by Release(), by its release function, or when
// destroyed; releasing again has no effect.
class Lock {
 public:
  Lock(base::CancelFunc release, Handle db) : release_(std::move(release)), db_(std::move(db)) {}
  Lock(Lock&&) = default;
  Lock& operator=(Lock&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::move(o.release_);
      db_ = std::move(o.db_);
    }
    return *this;
  }
  ~Lock() { Release(); }

  // The connection of this holding.
  const Handle& DB() const { return db_; }
  sqldb::Conn* operator->() const { return db_.get(); }
  void Release() {
    if (release_) release_();
  }
  // The release function, for handing to another thread.
  const base::CancelFunc& ReleaseFunc() const { return release_; }

 private:
  base::CancelFunc release_;
  Handle db_;
};

class Store {
 public:
  struct Group;
  struct Request;
  struct State;

  // A store with no database opened yet. Any driver name is accepted here;
  // one other than "sqlite3", "postgres" or "mock" fails each granted request.
  static base::Result<std::shared_ptr<Store>> New(Context ctx, std::string driverName,
                                                  std::string dataSourceName,
                                                  std::optional<Duration> defaultTimeout,
                                                  bool debug);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Exclusive access to database id. Without a time-out the request waits
  // until it is granted, parentCtx ends or the store ends. Errors: "context
  // deadline exceeded", "context canceled", "Store error: database type not
  // implemented: <name> ", or the SQL layer's open error.
  base::Result<Lock> RWGetDB(int64_t id, const Context& parentCtx, std::string_view tag,
                             std::optional<Duration> timeout);
  // Shared access; otherwise the same.
  base::Result<Lock> ReadGetDB(int64_t id, const Context& parentCtx, std::string_view tag,
                               std::optional<Duration> timeout);

  // What the lock of database id is doing right now (for diagnostics and
  // tests; it may change as soon as it is returned).
  struct Snapshot {
    int readers = 0;
    bool writer = false;
    size_t waitingReaders = 0;
    size_t waitingWriters = 0;
    bool open = false;  // the database is open
  };
  Snapshot Inspect(int64_t id) const;

  const Context& Ctx() const;
  const std::string& DriverName() const;
  const std::string& DataSourceName() const;
  // The time-out that callers pass with each request (the store does not
  // apply it by itself).
  std::optional<Duration> DefaultTimeout() const;

 private:
  explicit Store(std::shared_ptr<State> s) : s_(std::move(s)) {}
  base::Result<Lock> Get(int64_t id, const Context& parentCtx, std::string_view tag,
                         std::optional<Duration> timeout, bool exclusive);
  std::shared_ptr<State> s_;
};

}  // namespace rowsmith::dblocker
