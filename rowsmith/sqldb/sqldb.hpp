// rowsmith/sqldb: the SQL access layer over SQLite and PostgreSQL.
//
// Open(driverName, dataSourceName) connects by driver name and verifies the
// connection with a round trip:
//   "sqlite3"   libsqlite3; the data source is a file path (or a "file:" URI);
//               each connection has a busy time-out of 5000 ms and runs in
//               WAL mode with synchronous=NORMAL (a "file:" URI may set
//               _journal_mode=WAL|DELETE, _synchronous=OFF|NORMAL|FULL|EXTRA).
//   "postgres"  libpq; the data source is a libpq connection string or URI.
//               Sessions run with the time zone UTC.
//   "mock"      an in-memory SQLite database private to the handle.
// A DB pools its connections. Conn() hands out one connection for the
// caller's own use until the last reference to it is dropped (the lock store
// gives each holding one); Begin() starts a transaction that owns one
// connection until it is committed or rolled back.
//
// Statements take "?" placeholders, rebound for the driver ($1, $2, ... for
// PostgreSQL), and values are always bound, never spliced into the text.
// Booleans are bound as 1/0 (SQLite) or true/false, times as UTC text in the
// one stored form (structs/timeform.hpp). Rows scan into described records by
// column name: a column matches the field whose `db` tag equals it or, for a
// field without a `db` tag, whose lower-cased name equals it; a column that
// matches no field is an error ("missing destination name x in File").
// Every call takes a Context: an ended context refuses the call, and
// cancelling it interrupts a running statement (sqlite3_interrupt, PQcancel),
// which then fails with the context's error.
//
// Thread-safety: DB and Conn may be shared by threads (statements on one Conn
// run one at a time); a Tx or a Rows cursor belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "rowsmith/structs/record.hpp"
#include "rowsmith/structs/value.hpp"

namespace rowsmith::sqldb {

using base::Context;
using base::Error;
using structs::Value;
using Args = std::vector<Value>;

namespace detail {
class Lease;
class Cursor;
class PoolState;
}  // namespace detail

// The error of every call on a closed DB (and on its connections).
const Error& ErrClosed();  // "sql: database is closed"
const Error& ErrTxDone();  // "sql: transaction has already been committed or rolled back"
const Error& ErrNoRows();  // "sql: no rows in result set" (QueryRow only)

// Removes an SQLite database file together with its -wal, -shm and -journal
// files; files that are not there are no error. The first other failure is
// returned, after every file was tried.
Error RemoveSQLiteFiles(const std::string& path);

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;  // SQLite only; 0 on PostgreSQL
};

// "?" -> "$1", "$2", ... for "postgres", outside quoted literals and
// identifiers; the text unchanged for the other drivers.
std::string Rebind(std::string_view driverName, std::string_view query);

// A cursor over the rows of one query. Move-only; closed by Close() or when
// destroyed. Next() returns false at the end and on an error (see Err()).
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  bool Next();
  Error Err() const;
  const std::vector<std::string>& Columns() const;
  // The current row's cells, one per column (valid after Next() returned true).
  const std::vector<Value>& Values() const;
  // Stores the current row into a described record by column name.
  Error Scan(structs::MutRecord record);
  Error Close();

 private:
  friend class Queryer;
  friend class DB;
  friend class Conn;
  friend class Tx;
  explicit Rows(std::unique_ptr<detail::Cursor> c);
  std::unique_ptr<detail::Cursor> c_;
  const structs::FieldTable* mappedTable_ = nullptr;
  std::vector<const structs::FieldInfo*> mapping_;
  Error err_;
};

// What DB, Conn and Tx have in common.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual const std::string& DriverName() const = 0;

  virtual base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                        const Args& args = {}) = 0;
  virtual base::Result<Rows> Query(const Context& ctx, std::string_view query,
                                   const Args& args = {}) = 0;

  // Reads the first row into `out`: true when there was one, false (and `out`
  // unchanged) when there was none.
  base::Result<bool> Get(const Context& ctx, structs::MutRecord out, std::string_view query,
                         const Args& args = {});
  // Every row as a record of type R.
  template <structs::Described R>
  base::Result<std::vector<R>> Select(const Context& ctx, std::string_view query,
                                      const Args& args = {}) {
    auto rows = Query(ctx, query, args);
    if (!rows.ok()) return rows.error();
    std::vector<R> out;
    while (rows->Next()) {
      R r{};
      if (auto e = rows->Scan(r)) return e;
      out.push_back(std::move(r));
    }
    if (auto e = rows->Err()) return e;
    if (auto e = rows->Close()) return e;
    return out;
  }
  // The first column of the first row (a NULL cell gives a Value that holds
  // nothing); ErrNoRows() when there is no row.
  base::Result<Value> QueryRow(const Context& ctx, std::string_view query, const Args& args = {});
};

class Tx final : public Queryer {
 public:
  ~Tx() override;  // rolls back when still open
  const std::string& DriverName() const override { return driver_; }
  base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                const Args& args = {}) override;
  base::Result<Rows> Query(const Context& ctx, std::string_view query,
                           const Args& args = {}) override;
  // Refused with the guard's error when the connection's guard has ended (the
  // lock it was granted under was taken back); the transaction is then rolled
  // back.
  Error Commit();
  Error Rollback();

 private:
  friend class DB;
  friend class Conn;
  Tx(std::string driver, std::shared_ptr<detail::Lease> lease, std::optional<Context> guard);
  std::string driver_;
  std::shared_ptr<detail::Lease> lease_;
  std::optional<Context> guard_;
  bool done_ = false;
};

struct TxOptions {
  // SQLite: BEGIN IMMEDIATE takes the write lock at once, so two writers never
  // both read before either writes. PostgreSQL: a plain BEGIN.
  bool immediate = false;
};

// One connection of a DB, for one owner (for example one lock holding).
class Conn final : public Queryer {
 public:
  ~Conn() override;
  const std::string& DriverName() const override { return driver_; }
  base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                const Args& args = {}) override;
  base::Result<Rows> Query(const Context& ctx, std::string_view query,
                           const Args& args = {}) override;
  // Refused with the guard's error when the guard has ended, like every
  // statement of this connection.
  base::Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxOptions opts = {});
  // Binds this connection to a context: once it has ended, every statement
  // (Exec, Query, Begin, and those of a transaction begun here) and Commit are
  // refused with its error.
  void SetGuard(Context guard) { guard_ = std::move(guard); }

 private:
  friend class DB;
  Conn(std::string driver, std::shared_ptr<detail::Lease> lease);
  std::string driver_;
  std::shared_ptr<detail::Lease> lease_;
  std::optional<Context> guard_;
};

class DB final : public Queryer {
 public:
  ~DB() override;
  const std::string& DriverName() const override { return driver_; }
  base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                const Args& args = {}) override;
  base::Result<Rows> Query(const Context& ctx, std::string_view query,
                           const Args& args = {}) override;
  base::Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxOptions opts = {});
  // A connection of its own for the caller.
  base::Result<std::shared_ptr<Conn>> Connection(const Context& ctx);
  Error Ping(const Context& ctx);
  // Closes the idle connections at once and every other one when its user lets
  // go of it; from now on every call fails with ErrClosed(). Idempotent.
  Error Close();
  bool Closed() const;

 private:
  friend base::Result<std::shared_ptr<DB>> Open(std::string_view, std::string_view);
  DB(std::string driver, std::shared_ptr<detail::PoolState> pool);
  base::Result<std::shared_ptr<detail::Lease>> Acquire(const Context& ctx);
  std::string driver_;
  std::shared_ptr<detail::PoolState> pool_;
};

// Connects and verifies the connection with a round trip.
base::Result<std::shared_ptr<DB>> Open(std::string_view driverName,
                                       std::string_view dataSourceName);

}  // namespace rowsmith::sqldb
