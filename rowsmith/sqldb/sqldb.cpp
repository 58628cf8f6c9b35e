/*
 * Runs SQL for a pooled handle, a pinned connection and a transaction on top of interchangeable
 * driver connections. Callers' statements have their placeholders rebound and then run on a
 * connection held through a shared lease; when the last reference to the lease goes, the
 * connection returns to the idle list or is closed. Queries come back as a driver cursor wrapped
 * in Rows, on which the single-row helpers are built. The pool's mutex guards the idle list and
 * the closed flag, and is not held while a statement runs. Open hands out a handle only after a
 * successful ping.
 */
#include "rowsmith/sqldb/sqldb.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include "base/strings.hpp"
#include "rowsmith/sqldb/driver.hpp"

namespace rowsmith::sqldb {

const Error& ErrClosed() {
  // Allocated once and never freed, so the reference stays valid even for objects destroyed during
  // program exit.
  static const Error* e = new Error(base::ErrorKind::Closed, "sql: database is closed");
  return *e;
}
const Error& ErrTxDone() {
  static const Error* e = new Error(base::ErrorKind::Closed,
                                    "sql: transaction has already been committed or rolled back");
  return *e;
}
const Error& ErrNoRows() {
  static const Error* e = new Error(base::ErrorKind::NotFound, "sql: no rows in result set");
  return *e;
}

namespace detail {

// Keeps the connection for reuse only if the pool is open, the connection is healthy and fewer
// than kMaxIdle are idle.
Lease::~Lease() {
  // Declared outside the locked block, so a connection that is not kept is closed after the mutex
  // is released and does not hold up other threads.
  std::unique_ptr<DriverConn> drop;
  {
    std::lock_guard lk(pool_->mu);
    if (!pool_->closed && !c_->Bad() && pool_->idle.size() < PoolState::kMaxIdle) {
      pool_->idle.push_back(std::move(c_));
    } else {
      drop = std::move(c_);
    }
  }
}

// Conn asks this before each statement because it already holds its lease and so does not pass the
// check in DB::Acquire.
bool Lease::PoolClosed() const {
  std::lock_guard lk(pool_->mu);
  return pool_->closed;
}

// Ties an interrupt to a context for the life of this object. The callback holds the shared state,
// not this object, so it may outlive it.
Interruptible::Interruptible(const Context& ctx, std::function<void()> interrupt)
    : ctx_(ctx), st_(std::make_shared<State>()) {
  // Must be stored before OnCancel, since the callback may fire from another thread as soon as it
  // is registered.
  st_->interrupt = std::move(interrupt);
  id_ = ctx.OnCancel([st = st_] {
    std::lock_guard lk(st->mu);
    // The interrupt runs under the mutex, so the destructor waits for one in progress, and none
    // can start afterwards on a connection that has moved on.
    if (st->active) st->interrupt();
  });
}

Interruptible::~Interruptible() {
  {
    std::lock_guard lk(st_->mu);
    st_->active = false;
  }
  if (id_ != 0) ctx_.Unregister(id_);
}

// An ended context explains the failure better than the driver's message, so its error wins;
// otherwise the fallback is returned.
Error ContextOr(const Context& ctx, Error fallback) {
  if (auto e = ctx.Err()) return e;
  return fallback;
}

Error ArgCountError(size_t want, size_t got) {
  return Error(base::ErrorKind::Invalid,
               fmt::format("sql: expected {} arguments, got {}", want, got));
}

// The index counts from 0 and the message from 1: index 0 is reported as $1.
Error UnsupportedArg(size_t index, const Value& v) {
  return Error(base::ErrorKind::Invalid,
               fmt::format("sql: converting argument ${} type: unsupported type {}", index + 1,
                           structs::KindName(v.kind())));
}

}  // namespace detail

// Scans once from left to right, copying quoted text and comments whole, so that only a ? in plain
// SQL is numbered. For example "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c =
// $2".
std::string Rebind(std::string_view driverName, std::string_view q) {
  if (driverName != "postgres") return std::string(q);
  std::string out;
  out.reserve(q.size() + 16);
  int n = 0;
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (c == '\'' || c == '"') {  // a literal or a quoted identifier; doubled quotes escape
      size_t j = i + 1;
      while (j < q.size()) {
        if (q[j] == c) {
          // A doubled quote does not end the literal: in 'it''s ?' the scan steps over both quotes
          // and the ? stays inside.
          if (j + 1 < q.size() && q[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      // Without a closing quote the rest of the text counts as quoted and is copied unchanged.
      size_t end = j < q.size() ? j + 1 : q.size();
      out.append(q.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      size_t j = q.find('\n', i);
      size_t end = j == std::string_view::npos ? q.size() : j;
      out.append(q.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
      size_t j = q.find("*/", i + 2);
      size_t end = j == std::string_view::npos ? q.size() : j + 2;
      out.append(q.substr(i, end - i));
      i = end;
    } else if (c == '$') {  // dollar quoting: $$...$$ or $tag$...$tag$
      size_t j = i + 1;
      while (j < q.size() && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '_')) j++;
      // Either "$$" or a tag that does not start with a digit: "$fn$" opens a quote, while "$1$"
      // does not.
      if (j < q.size() && q[j] == '$' &&
          (j == i + 1 || !std::isdigit(static_cast<unsigned char>(q[i + 1])))) {
        // The tag includes both dollar signs, so only the identical delimiter closes the quote.
        std::string_view tag = q.substr(i, j - i + 1);
        size_t close = q.find(tag, j + 1);
        size_t end = close == std::string_view::npos ? q.size() : close + tag.size();
        out.append(q.substr(i, end - i));
        i = end;
      } else {
        out += c;
        i++;
      }
    } else if (c == '?') {
      out += fmt::format("${}", ++n);
      i++;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// Rows.

Rows::Rows(std::unique_ptr<detail::Cursor> c) : c_(std::move(c)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() { (void)Close(); }

// An error is final: it is kept in err_, where Err() finds it even after Close(), and further
// calls return false.
bool Rows::Next() {
  if (!c_ || err_) return false;
  Error e;
  bool ok = c_->Next(e);
  if (!ok && e) err_ = e;
  return ok;
}

Error Rows::Err() const { return err_; }

const std::vector<std::string>& Rows::Columns() const {
  // Closed rows still need something to return a reference to; a static empty vector never
  // dangles.
  static const std::vector<std::string> kNone;
  return c_ ? c_->Columns() : kNone;
}

const std::vector<Value>& Rows::Values() const {
  static const std::vector<Value> kNone;
  return c_ ? c_->Values() : kNone;
}

Error Rows::Scan(structs::MutRecord record) {
  if (!c_) return Error::New("sql: Rows are closed");
  const auto& cols = c_->Columns();
  const auto& vals = c_->Values();
  // The cells are empty until Next has succeeded, so a count that differs from the columns shows
  // that there is no current row.
  if (vals.size() != cols.size()) return Error::New("sql: Scan called without calling Next");
  const structs::FieldTable& t = record.table();
  // Column names are looked up only when the record's field table differs from the last one
  // scanned, so later rows of the same type reuse the mapping.
  if (mappedTable_ != &t) {
    mapping_.assign(cols.size(), nullptr);
    for (size_t i = 0; i < cols.size(); i++) {
      const structs::FieldInfo* hit = t.ByColumn(cols[i]);
      if (hit == nullptr)
        return Error(base::ErrorKind::Invalid,
                     fmt::format("missing destination name {} in {}", cols[i], t.TypeName()));
      mapping_[i] = hit;
    }
    mappedTable_ = &t;
  }
  for (size_t i = 0; i < cols.size(); i++) {
    // Fields are set one by one, so a failure leaves the earlier columns already stored in the
    // record.
    if (auto e = record.Set(*mapping_[i], vals[i]))
      return e.Wrap(
          fmt::format("sql: Scan error on column index {}, name {:?}: {}", i, cols[i], e.Text()));
  }
  return {};
}

// Closing again is harmless and returns no error; the destructor relies on this.
Error Rows::Close() {
  if (!c_) return {};
  Error e = c_->Close();
  c_.reset();
  return e;
}

// Queryer.

base::Result<bool> Queryer::Get(const Context& ctx, structs::MutRecord out, std::string_view query,
                                const Args& args) {
  auto rows = Query(ctx, query, args);
  if (!rows.ok()) return rows.error();
  // False can mean the end or a failure, so Err() must be asked before reporting that there was no
  // row.
  if (!rows->Next()) {
    if (auto e = rows->Err()) return e;
    return false;
  }
  if (auto e = rows->Scan(out)) return e;
  if (auto e = rows->Close()) return e;
  return true;
}

base::Result<Value> Queryer::QueryRow(const Context& ctx, std::string_view query,
                                      const Args& args) {
  auto rows = Query(ctx, query, args);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (auto e = rows->Err()) return e;
    return ErrNoRows();
  }
  // PostgreSQL allows a select with an empty column list, which gives rows without cells.
  if (rows->Values().empty()) return Error::New("sql: the query returned no columns");
  // Copied before Close, which destroys the cursor that holds the cells.
  Value v = rows->Values()[0];
  if (auto e = rows->Close()) return e;
  return v;
}

// A holding whose guard has ended (its lock was taken back) runs no statement.
static Error GuardErr(const std::optional<Context>& guard) {
  if (guard) return guard->Err();
  return {};
}

// Tx.

Tx::Tx(std::string driver, std::shared_ptr<detail::Lease> lease, std::optional<Context> guard)
    : driver_(std::move(driver)), lease_(std::move(lease)), guard_(std::move(guard)) {}

Tx::~Tx() {
  // Leaving scope without Commit undoes the work; an error from that rollback is discarded.
  if (!done_) (void)Rollback();
}

base::Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view query, const Args& args) {
  if (done_) return ErrTxDone();
  // The guard is checked only before a statement starts. Once it is running, only the caller's ctx
  // can interrupt it.
  if (Error g = GuardErr(guard_)) return g;
  return lease_->conn().Exec(ctx, Rebind(driver_, query), args);
}

base::Result<Rows> Tx::Query(const Context& ctx, std::string_view query, const Args& args) {
  if (done_) return ErrTxDone();
  if (Error g = GuardErr(guard_)) return g;
  // The lease goes along so that a driver whose cursor still needs the connection can keep it out
  // of the pool.
  auto c = lease_->conn().Query(ctx, Rebind(driver_, query), args, lease_);
  if (!c.ok()) return c.error();
  return Rows(std::move(*c));
}

Error Tx::Commit() {
  if (done_) return ErrTxDone();
  if (guard_) {
    // The caller gets the guard's error, not the rollback's outcome; Rollback also marks the
    // transaction done.
    if (Error g = guard_->Err()) {
      (void)Rollback();
      return g;
    }
  }
  // Uses the background context, so the cancelling of a caller's context cannot cut the commit
  // short.
  auto r = lease_->conn().Exec(Context::Background(), "COMMIT", {});
  if (!r.ok()) {
    // A failed COMMIT (SQLITE_BUSY) leaves the transaction open; end it.
    (void)lease_->conn().Exec(Context::Background(), "ROLLBACK", {});
  }
  // The transaction is over whether or not COMMIT succeeded; a later Commit or Rollback gets
  // ErrTxDone.
  done_ = true;
  lease_.reset();
  return r.error();
}

Error Tx::Rollback() {
  if (done_) return ErrTxDone();
  auto r = lease_->conn().Exec(Context::Background(), "ROLLBACK", {});
  done_ = true;
  lease_.reset();
  return r.error();
}

// Conn.

Conn::Conn(std::string driver, std::shared_ptr<detail::Lease> lease)
    : driver_(std::move(driver)), lease_(std::move(lease)) {}
Conn::~Conn() = default;

base::Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view query, const Args& args) {
  if (lease_->PoolClosed()) return ErrClosed();
  if (Error g = GuardErr(guard_)) return g;
  return lease_->conn().Exec(ctx, Rebind(driver_, query), args);
}

base::Result<Rows> Conn::Query(const Context& ctx, std::string_view query, const Args& args) {
  if (lease_->PoolClosed()) return ErrClosed();
  if (Error g = GuardErr(guard_)) return g;
  auto c = lease_->conn().Query(ctx, Rebind(driver_, query), args, lease_);
  if (!c.ok()) return c.error();
  return Rows(std::move(*c));
}

base::Result<std::unique_ptr<Tx>> Conn::Begin(const Context& ctx, TxOptions opts) {
  if (lease_->PoolClosed()) return ErrClosed();
  if (Error g = GuardErr(guard_)) return g;
  // BEGIN IMMEDIATE is SQLite syntax, so "sqlite3" and "mock" get it while PostgreSQL falls back
  // to a plain BEGIN.
  const char* begin = opts.immediate && driver_ != "postgres" ? "BEGIN IMMEDIATE" : "BEGIN";
  auto r = lease_->conn().Exec(ctx, begin, {});
  if (!r.ok()) return r.error();
  // The transaction shares this connection's lease, so both use the same session. The guard is
  // copied: a later SetGuard does not reach a transaction already begun.
  return std::unique_ptr<Tx>(new Tx(driver_, lease_, guard_));
}

// DB.

DB::DB(std::string driver, std::shared_ptr<detail::PoolState> pool)
    : driver_(std::move(driver)), pool_(std::move(pool)) {}

DB::~DB() { (void)Close(); }

// Reuses the most recently returned idle connection or opens a new one. Only idle connections are
// capped; the number in use has no limit here.
base::Result<std::shared_ptr<detail::Lease>> DB::Acquire(const Context& ctx) {
  if (auto e = ctx.Err()) return e;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) return ErrClosed();
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return std::make_shared<detail::Lease>(pool_, std::move(c));
    }
  }
  // Connecting happens outside the lock, so a slow server does not block threads that return or
  // take idle connections.
  auto c = pool_->connect();
  if (!c.ok()) return c.error();
  return std::make_shared<detail::Lease>(pool_, std::move(*c));
}

base::Result<ExecResult> DB::Exec(const Context& ctx, std::string_view query, const Args& args) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->conn().Exec(ctx, Rebind(driver_, query), args);
}

base::Result<Rows> DB::Query(const Context& ctx, std::string_view query, const Args& args) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  // The local lease reference ends with this call. Unless the cursor keeps its own, the connection
  // is back in the pool before the rows are read.
  auto c = (*lease)->conn().Query(ctx, Rebind(driver_, query), args, *lease);
  if (!c.ok()) return c.error();
  return Rows(std::move(*c));
}

base::Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx, TxOptions opts) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  const char* begin = opts.immediate && driver_ != "postgres" ? "BEGIN IMMEDIATE" : "BEGIN";
  auto r = (*lease)->conn().Exec(ctx, begin, {});
  if (!r.ok()) return r.error();
  // No guard: only a Conn can carry one.
  return std::unique_ptr<Tx>(new Tx(driver_, std::move(*lease), std::nullopt));
}

base::Result<std::shared_ptr<Conn>> DB::Connection(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return std::shared_ptr<Conn>(new Conn(driver_, std::move(*lease)));
}

Error DB::Ping(const Context& ctx) {
  // Reading the schema makes SQLite open the file for real ("file is not a
  // database" shows here, not at open).
  const char* probe = driver_ == "postgres" ? "SELECT 1" : "SELECT count(*) FROM sqlite_master";
  auto r = QueryRow(ctx, probe);
  return r.error();
}

// Connections still leased are not touched; each is closed when its lease ends, because the lease
// then finds the pool closed.
Error DB::Close() {
  // Both locals outlive the locked block, so the connections are closed after the mutex is
  // released.
  std::vector<std::unique_ptr<detail::DriverConn>> drop;
  std::unique_ptr<detail::DriverConn> anchor;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    drop.swap(pool_->idle);
    anchor = std::move(pool_->anchor);
  }
  return {};
}

bool DB::Closed() const {
  std::lock_guard lk(pool_->mu);
  return pool_->closed;
}

base::Result<std::shared_ptr<DB>> Open(std::string_view driverName,
                                       std::string_view dataSourceName) {
  std::string driver(driverName);
  std::shared_ptr<detail::PoolState> pool;
  if (driver == "sqlite3") {
    std::string dsn(dataSourceName);
    // The lambda owns a copy of the data source, as it runs again for later connections, when the
    // caller's string may be gone.
    pool = std::make_shared<detail::PoolState>(driver,
                                               [dsn] { return detail::ConnectSQLite(dsn, false); });
  } else if (driver == "postgres") {
    std::string dsn(dataSourceName);
    pool =
        std::make_shared<detail::PoolState>(driver, [dsn] { return detail::ConnectPostgres(dsn); });
  } else if (driver == "mock") {
    static std::atomic<uint64_t> seq{0};
    // The process id and a counter make the name unique, so two mock handles never share data: in
    // process 4321 the first is /rowsmith-mock-4321-1 and the second ends in -2.
    std::string dsn = fmt::format("file:/rowsmith-mock-{}-{}?vfs=memdb", getpid(), ++seq);
    pool = std::make_shared<detail::PoolState>(driver,
                                               [dsn] { return detail::ConnectSQLite(dsn, true); });
    // SQLite discards a shared in-memory database when its last connection closes. The anchor
    // stays open until DB::Close, so the data survives moments without any other connection.
    auto anchor = pool->connect();
    if (!anchor.ok()) return anchor.error();
    pool->anchor = std::move(*anchor);
  } else {
    return Error(base::ErrorKind::Invalid, fmt::format("sql: unknown driver {:?}", driver));
  }
  std::shared_ptr<DB> db(new DB(driver, pool));
  // Connections are otherwise opened on demand, so this ping is what makes a wrong data source
  // fail here instead of at the first statement.
  if (auto e = db->Ping(Context::Background())) {
    (void)db->Close();
    return e;
  }
  return db;
}

}  // namespace rowsmith::sqldb
