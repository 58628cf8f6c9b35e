// rowsmith/sqldb/driver: what the pool needs of a database driver (internal).
//
// A DriverConn is one connection; its methods may be called from several
// threads and serialise on a lock of their own. A Cursor keeps the Lease of
// its connection alive until it is closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/sqldb/sqldb.hpp"

namespace rowsmith::sqldb::detail {

class Cursor {
 public:
  virtual ~Cursor() = default;
  // False at the end; err is set when the end came from an error.
  virtual bool Next(Error& err) = 0;
  virtual const std::vector<std::string>& Columns() const = 0;
  virtual const std::vector<Value>& Values() const = 0;
  virtual Error Close() = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                        const Args& args) = 0;
  virtual base::Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view query,
                                                      const Args& args,
                                                      std::shared_ptr<Lease> keep) = 0;
  // True when the connection is broken and must not go back to the pool.
  virtual bool Bad() const { return false; }
};

using Connector = std::function<base::Result<std::unique_ptr<DriverConn>>()>;

class PoolState {
 public:
  PoolState(std::string driver, Connector connect)
      : driver(std::move(driver)), connect(std::move(connect)) {}
  const std::string driver;
  const Connector connect;
  std::mutex mu;
  bool closed = false;                            // under mu
  std::vector<std::unique_ptr<DriverConn>> idle;  // under mu
  std::unique_ptr<DriverConn> anchor;             // keeps an in-memory database alive
  static constexpr size_t kMaxIdle = 4;
};

// One connection taken out of the pool; it goes back (or is closed, when the
// pool is closed or the connection broken) when the last owner lets go.
class Lease {
 public:
  Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<DriverConn> c)
      : pool_(std::move(pool)), c_(std::move(c)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  DriverConn& conn() { return *c_; }
  bool PoolClosed() const;

 private:
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<DriverConn> c_;
};

// While alive, ending ctx calls interrupt() (from the cancelling thread); after
// the destructor has run, interrupt() is never called again.
class Interruptible {
 public:
  Interruptible(const Context& ctx, std::function<void()> interrupt);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  struct State {
    std::mutex mu;
    bool active = true;
    std::function<void()> interrupt;
  };
  Context ctx_;
  std::shared_ptr<State> st_;
  uint64_t id_ = 0;
};

// The error of a statement that stopped because ctx ended, else `fallback`.
Error ContextOr(const Context& ctx, Error fallback);

base::Result<std::unique_ptr<DriverConn>> ConnectSQLite(std::string_view dsn, bool uri);
base::Result<std::unique_ptr<DriverConn>> ConnectPostgres(std::string_view dsn);

// "sql: expected N arguments, got M"
Error ArgCountError(size_t want, size_t got);
Error UnsupportedArg(size_t index, const Value& v);

}  // namespace rowsmith::sqldb::detail
