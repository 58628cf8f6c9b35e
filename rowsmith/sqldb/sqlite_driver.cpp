// The "sqlite3" and "mock" drivers over libsqlite3.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>

#include "rowsmith/sqldb/driver.hpp"
#include "rowsmith/structs/timeform.hpp"

namespace rowsmith::sqldb::detail {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Error SQLiteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg ? msg : sqlite3_errstr(rc));
}

bool OnlySpace(const char* p, const char* end) {
  for (; p < end; p++)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

Error Bind(sqlite3* db, sqlite3_stmt* st, int pos, size_t argIndex, const Value& v) {
  int rc = SQLITE_OK;
  if (v.IsNull()) {
    rc = sqlite3_bind_null(st, pos);
  } else if (v.IsBool()) {
    rc = sqlite3_bind_int64(st, pos, v.AsBool() ? 1 : 0);
  } else if (v.IsInt()) {
    rc = sqlite3_bind_int64(st, pos, v.AsInt());
  } else if (v.IsUint()) {
    if (v.AsUint() > static_cast<uint64_t>(INT64_MAX))
      return Error::Format(
          "sql: converting argument ${} type: uint64 values with high bit set "
          "are not supported",
          argIndex + 1);
    rc = sqlite3_bind_int64(st, pos, static_cast<int64_t>(v.AsUint()));
  } else if (v.IsFloat()) {
    rc = sqlite3_bind_double(st, pos, v.AsFloat());
  } else if (v.IsText()) {
    rc = sqlite3_bind_text64(st, pos, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
  } else if (v.IsTime()) {
    std::string t = structs::FormatDBTime(v.AsTime());
    rc = sqlite3_bind_text64(st, pos, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    return UnsupportedArg(argIndex, v);
  }
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  return {};
}

Value Column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      int n = sqlite3_column_bytes(st, i);
      return Value(std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n)));
    }
    default:
      return Value();
  }
}

// Prepares one statement from [*tail, end); nullptr stmt for an empty rest.
Error Prepare(sqlite3* db, const char*& tail, const char* end, sqlite3_stmt** st) {
  *st = nullptr;
  int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), st, &tail);
  if (rc != SQLITE_OK) {
    Error e = SQLiteError(db, rc);
    sqlite3_finalize(*st);
    *st = nullptr;
    return e;
  }
  return {};
}

class SQLiteConn;

class SQLiteCursor final : public Cursor {
 public:
  // sql: the text st was prepared from, under which it goes back to the
  // connection's statements when the cursor is closed.
  SQLiteCursor(SQLiteConn* conn, sqlite3_stmt* st, std::string sql, const Context& ctx,
               std::shared_ptr<Lease> keep);
  ~SQLiteCursor() override { (void)Close(); }
  bool Next(Error& err) override;
  const std::vector<std::string>& Columns() const override { return columns_; }
  const std::vector<Value>& Values() const override { return values_; }
  Error Close() override;

 private:
  void RefreshColumns();
  SQLiteConn* conn_;
  sqlite3_stmt* st_;
  std::string sql_;
  Context ctx_;
  std::shared_ptr<Lease> keep_;
  std::unique_ptr<Interruptible> intr_;
  std::vector<std::string> columns_;
  std::vector<Value> values_;
  bool done_ = false;
  bool stepped_ = false;
};

class SQLiteConn final : public DriverConn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.st);
    sqlite3_close_v2(db_);
  }

  base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                const Args& args) override {
    if (auto e = ctx.Err()) return e;
    std::lock_guard lk(mu_);
    Interruptible intr(ctx, [db = db_] { sqlite3_interrupt(db); });
    const char* tail = query.data();
    const char* end = query.data() + query.size();
    size_t used = 0;
    ExecResult res;
    bool any = false;
    while (tail < end && !OnlySpace(tail, end)) {
      // A text of one statement is kept prepared for its next run; the
      // statements of a longer text are prepared one by one each time.
      const bool first = tail == query.data();
      sqlite3_stmt* st = first ? TakeKept(query) : nullptr;
      bool keep = st != nullptr;
      if (keep) {
        tail = end;
      } else {
        if (auto e = Prepare(db_, tail, end, &st)) return ContextOr(ctx, e);
        if (st == nullptr) break;
        keep = first && OnlySpace(tail, end);
      }
      any = true;
      int n = sqlite3_bind_parameter_count(st);
      if (used + static_cast<size_t>(n) > args.size()) {
        sqlite3_finalize(st);
        return ArgCountError(used + static_cast<size_t>(n), args.size());
      }
      for (int i = 1; i <= n; i++) {
        if (auto e = Bind(db_, st, i, used, args[used])) {
          sqlite3_finalize(st);
          return e;
        }
        used++;
      }
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        Error e = SQLiteError(db_, rc);
        sqlite3_finalize(st);
        return ContextOr(ctx, e);
      }
      if (keep) {
        GiveBack(query, st);
      } else {
        sqlite3_finalize(st);
      }
      res.RowsAffected = sqlite3_changes64(db_);
      res.LastInsertId = sqlite3_last_insert_rowid(db_);
    }
    if (used != args.size()) return ArgCountError(used, args.size());
    if (!any) res = ExecResult{};
    return res;
  }

  base::Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view query,
                                              const Args& args,
                                              std::shared_ptr<Lease> keep) override {
    if (auto e = ctx.Err()) return e;
    std::lock_guard lk(mu_);
    sqlite3_stmt* st = TakeKept(query);
    if (st == nullptr) {
      const char* tail = query.data();
      const char* end = query.data() + query.size();
      if (auto e = Prepare(db_, tail, end, &st)) return e;
      if (st == nullptr) return Error::New("sql: empty query");
      if (!OnlySpace(tail, end)) {
        sqlite3_finalize(st);
        return Error::New("sql: a query may hold one statement only");
      }
    }
    size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(st));
    if (n != args.size()) {
      sqlite3_finalize(st);
      return ArgCountError(n, args.size());
    }
    for (size_t i = 0; i < n; i++) {
      if (auto e = Bind(db_, st, static_cast<int>(i + 1), i, args[i])) {
        sqlite3_finalize(st);
        return e;
      }
    }
    return std::unique_ptr<Cursor>(
        new SQLiteCursor(this, st, std::string(query), ctx, std::move(keep)));
  }

  sqlite3* db() { return db_; }
  std::mutex& mu() { return mu_; }

  // The statement prepared from exactly this text, taken out of the kept
  // ones (the caller owns it until it gives it back); nullptr when none is
  // kept. Under mu().
  sqlite3_stmt* TakeKept(std::string_view sql) {
    auto it = kept_.find(sql);
    if (it == kept_.end()) return nullptr;
    sqlite3_stmt* st = it->second.st;
    kept_.erase(it);
    return st;
  }
  // Resets st, which was prepared from sql, and keeps it for the next
  // statement of the same text; the least recently used one goes when more
  // than kKept are kept, and st itself when one of that text already is
  // (two cursors of one text were open at once). Under mu().
  void GiveBack(std::string_view sql, sqlite3_stmt* st) {
    sqlite3_reset(st);
    auto [it, added] = kept_.try_emplace(std::string(sql), Kept{st, ++uses_});
    if (!added) {
      sqlite3_finalize(st);
      return;
    }
    if (kept_.size() <= kKept) return;
    auto oldest = kept_.begin();
    for (auto i = kept_.begin(); i != kept_.end(); ++i)
      if (i->second.lastUse < oldest->second.lastUse) oldest = i;
    sqlite3_finalize(oldest->second.st);
    kept_.erase(oldest);
  }

 private:
  // Statements kept prepared: preparing one costs far more than running a
  // short one, and a sync runs the same few texts for every row.
  struct Kept {
    sqlite3_stmt* st;
    uint64_t lastUse;
  };
  static constexpr size_t kKept = 32;

  sqlite3* db_;
  std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;  // under mu_
  uint64_t uses_ = 0;                               // under mu_
};

SQLiteCursor::SQLiteCursor(SQLiteConn* conn, sqlite3_stmt* st, std::string sql,
                           const Context& ctx, std::shared_ptr<Lease> keep)
    : conn_(conn), st_(st), sql_(std::move(sql)), ctx_(ctx), keep_(std::move(keep)) {
  intr_ = std::make_unique<Interruptible>(ctx, [db = conn->db()] { sqlite3_interrupt(db); });
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; i++) {
    const char* name = sqlite3_column_name(st, i);
    columns_.emplace_back(name ? name : "");
  }
}

void SQLiteCursor::RefreshColumns() {
  const int n = sqlite3_column_count(st_);
  bool same = n == static_cast<int>(columns_.size());
  for (int i = 0; same && i < n; i++) {
    const char* name = sqlite3_column_name(st_, i);
    same = columns_[static_cast<size_t>(i)] == (name ? name : "");
  }
  if (same) return;
  columns_.clear();
  for (int i = 0; i < n; i++) {
    const char* name = sqlite3_column_name(st_, i);
    columns_.emplace_back(name ? name : "");
  }
}

bool SQLiteCursor::Next(Error& err) {
  if (done_) return false;
  if (auto e = ctx_.Err()) {
    err = e;
    done_ = true;
    return false;
  }
  std::lock_guard lk(conn_->mu());
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    // A kept statement is prepared again by its first step when the schema
    // changed since it was last run: its columns are read again then.
    if (!stepped_) RefreshColumns();
    stepped_ = true;
    values_.clear();
    for (int i = 0; i < static_cast<int>(columns_.size()); i++) values_.push_back(Column(st_, i));
    return true;
  }
  done_ = true;
  if (rc != SQLITE_DONE) err = ContextOr(ctx_, SQLiteError(conn_->db(), rc));
  return false;
}

Error SQLiteCursor::Close() {
  if (st_ == nullptr) return {};
  intr_.reset();
  {
    std::lock_guard lk(conn_->mu());
    conn_->GiveBack(sql_, st_);
    st_ = nullptr;
  }
  keep_.reset();
  return {};
}

// Write-ahead logging with synchronous=NORMAL: a commit is one append to
// the log, synced only at checkpoints. A crash of the process loses nothing;
// a power cut may lose the last commits but never leaves the file
// inconsistent. A "file:" URI may choose other settings with the parameters
// _journal_mode (WAL, DELETE) and _synchronous (OFF, NORMAL, FULL, EXTRA),
// checked against these lists before they reach the PRAGMA text.
Error ApplyJournalSettings(sqlite3* db, bool uri) {
  std::string journal = "WAL", sync = "NORMAL";
  if (uri) {
    const char* name = sqlite3_db_filename(db, "main");
    if (const char* j = sqlite3_uri_parameter(name, "_journal_mode")) journal = j;
    if (const char* s = sqlite3_uri_parameter(name, "_synchronous")) sync = s;
    for (auto& c : journal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : sync) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (journal != "WAL" && journal != "DELETE")
      return Error(base::ErrorKind::Invalid, "sqlite: unknown _journal_mode value");
    if (sync != "OFF" && sync != "NORMAL" && sync != "FULL" && sync != "EXTRA")
      return Error(base::ErrorKind::Invalid, "sqlite: unknown _synchronous value");
  }
  const std::string pragmas =
      "PRAGMA journal_mode=" + journal + "; PRAGMA synchronous=" + sync + ";";
  char* msg = nullptr;
  int rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = Error::New(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<DriverConn>> ConnectSQLite(std::string_view dsn, bool uri) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (uri || dsn.substr(0, 5) == "file:") flags |= SQLITE_OPEN_URI;
  std::string path(dsn);
  // SQLite makes a new database file (and its -wal, -shm and -journal files,
  // which take the database's mode) with the process's umask, so 0644 for
  // most users; a table of every synced path and hash is the owner's only.
  if (!(flags & SQLITE_OPEN_URI) && !path.empty() && path != ":memory:") {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (Error e = ApplyJournalSettings(db, (flags & SQLITE_OPEN_URI) != 0)) {
    sqlite3_close_v2(db);
    return e;
  }
  return std::unique_ptr<DriverConn>(new SQLiteConn(db));
}

}  // namespace rowsmith::sqldb::detail

namespace rowsmith::sqldb {

base::Error RemoveSQLiteFiles(const std::string& path) {
  Error first;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first)
      first = Error::Errno(errno, "remove", p);
  }
  return first;
}

}  // namespace rowsmith::sqldb
