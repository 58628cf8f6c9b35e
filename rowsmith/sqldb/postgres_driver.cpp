// The "postgres" driver over libpq.
//
// Statements go out with PQsendQueryParams (text parameters whose types the
// server infers) and the connection's socket is polled together with an
// eventfd that a cancelled context signals; a signalled wait sends PQcancel
// and then collects the server's answer, so the connection stays usable.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "rowsmith/sqldb/driver.hpp"
#include "rowsmith/structs/timeform.hpp"

namespace rowsmith::sqldb::detail {

namespace {

// Type oids of the built-in types we read.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

// A null message gives the empty string. libpq ends its messages with a newline, which would break
// up a longer error text built around them.
std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Prefers the server's primary message alone, without severity or detail, and falls back to the
// whole text when that field is absent or empty. The result stays the caller's to clear, after
// this returns.
Error ResultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary && *primary) return Error::New(primary);
  return Error::New(Trimmed(PQresultErrorMessage(r)));
}

// Turns one text-format cell into a typed Value. A type not listed here, or a text that does not
// parse as its type, is passed on as a string rather than as an error.
Value Cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  const char* p = PQgetvalue(r, row, col);
  int n = PQgetlength(r, row, col);
  std::string_view s(p, static_cast<size_t>(n));
  switch (PQftype(r, col)) {
    case kBool:
      return Value(s == "t");
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: {
      int64_t v = 0;
      auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The number must fill the whole cell: "42" gives 42, while a text with anything left over
      // or out of range falls through to the string.
      if (ec == std::errc() && q == s.data() + s.size()) return Value(v);
      break;
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec == std::errc() && q == s.data() + s.size()) return Value(d);
      break;
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      if (auto t = structs::ParseDBTime(s)) return Value(*t);
      break;
    default:
      break;
  }
  return Value(std::string(s));
}

// Owns the PGresult that Run returned and reads it row by row, so it never touches the connection
// again.
class PGCursor final : public Cursor {
 public:
  // The rows are all here already; the context still ends the reading, as
  // it does for a cursor that streams.
  PGCursor(PGresult* r, const Context& ctx) : r_(r), ctx_(ctx) {
    int n = PQnfields(r);
    // The names are copied, so Columns() still works after Close() has cleared the result.
    for (int i = 0; i < n; i++) columns_.emplace_back(PQfname(r, i));
  }
  ~PGCursor() override { (void)Close(); }
  bool Next(Error& err) override {
    // The end of the rows is tested before the context, so a context that ends after the last row
    // does not turn a complete reading into an error.
    if (r_ == nullptr || row_ >= PQntuples(r_)) return false;
    if (auto e = ctx_.Err()) {
      err = e;
      return false;
    }
    // values_ is empty until the first successful Next; Rows::Scan relies on that to notice a
    // missing Next call.
    values_.clear();
    for (int i = 0; i < static_cast<int>(columns_.size()); i++)
      values_.push_back(Cell(r_, row_, i));
    row_++;
    return true;
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  const std::vector<Value>& Values() const override { return values_; }
  Error Close() override {
    if (r_) PQclear(r_);
    // Nulling the pointer lets the destructor call Close again without a second PQclear, and makes
    // a later Next return false.
    r_ = nullptr;
    return {};
  }

 private:
  PGresult* r_;
  Context ctx_;
  int row_ = 0;
  std::vector<std::string> columns_;
  std::vector<Value> values_;
};

// Replaces libpq's default processor, which prints server notices to stderr.
void IgnoreNotice(void*, const char*) {}

// Owns the libpq connection and the eventfd. A statement holds mu_ until its last result is
// collected, because libpq takes one statement at a time per connection.
class PGConn final : public DriverConn {
 public:
  PGConn(PGconn* c, int efd) : c_(c), efd_(efd) {}
  ~PGConn() override {
    PQfinish(c_);
    close(efd_);
  }

  // Read when a lease ends: a lost connection is dropped instead of going back to the idle list.
  bool Bad() const override { return PQstatus(c_) != CONNECTION_OK; }

  base::Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                const Args& args) override {
    std::lock_guard lk(mu_);
    auto r = Run(ctx, query, args);
    if (!r.ok()) return r.error();
    ExecResult res;
    const char* n = PQcmdTuples(*r);
    // PQcmdTuples gives "3" for an UPDATE of three rows and "" for a command without a count, such
    // as BEGIN, which leaves RowsAffected at 0.
    if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), res.RowsAffected);
    PQclear(*r);
    return res;
  }

  base::Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view query,
                                              const Args& args, std::shared_ptr<Lease>) override {
    std::lock_guard lk(mu_);
    auto r = Run(ctx, query, args);
    if (!r.ok()) return r.error();
    // The cursor takes over the result. The lease is not kept: all rows are in memory, so the
    // connection may serve others while they are read.
    return std::unique_ptr<Cursor>(new PGCursor(*r, ctx));
  }

 private:
  // One statement; the caller owns the returned result.
  base::Result<PGresult*> Run(const Context& ctx, std::string_view query, const Args& args) {
    if (auto e = ctx.Err()) return e;
    // Sized once and never grown, so the c_str() pointers in values stay valid until the send. An
    // entry left null is sent as SQL NULL.
    std::vector<std::string> storage(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    for (size_t i = 0; i < args.size(); i++) {
      const Value& v = args[i];
      if (v.IsNull()) continue;
      if (v.IsBool()) {
        storage[i] = v.AsBool() ? "true" : "false";
      } else if (v.IsInt() || v.IsUint() || v.IsFloat()) {
        storage[i] = v.String();
      } else if (v.IsText()) {
        // Text parameters travel as C strings, so anything after a NUL would be cut off silently.
        if (v.AsText().find('\0') != std::string::npos)
          return Error::Format("sql: converting argument ${}: text holds a NUL byte", i + 1);
        storage[i] = v.AsText();
      } else if (v.IsTime()) {
        storage[i] = structs::FormatDBTime(v.AsTime());
      } else {
        return UnsupportedArg(i, v);
      }
      values[i] = storage[i].c_str();
    }
    uint64_t drain;
    // A cancel that came too late for the previous statement may have left the eventfd signalled,
    // which would cancel this one. Drain before registering the new interrupt, or its own signal
    // could be lost.
    while (read(efd_, &drain, sizeof drain) > 0) {
    }
    Interruptible intr(ctx, [fd = efd_] {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
    std::string q(query);
    // The null type list lets the server infer the types; the final 0 asks for text results, which
    // Cell expects.
    if (!PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                           nullptr, nullptr, 0))
      return Error(base::ErrorKind::Transport, Trimmed(PQerrorMessage(c_)));
    bool cancelled = false;
    PGresult* keep = nullptr;
    PGresult* failed = nullptr;
    for (;;) {
      if (!PQconsumeInput(c_)) {
        if (keep) PQclear(keep);
        if (failed) PQclear(failed);
        return Error(base::ErrorKind::Transport, Trimmed(PQerrorMessage(c_)));
      }
      bool finished = false;
      while (!PQisBusy(c_)) {
        PGresult* r = PQgetResult(c_);
        // Results must be read until null, or libpq refuses the next statement on this connection.
        if (r == nullptr) {
          finished = true;
          break;
        }
        ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
          // The first fatal error is the one reported; later ones are only freed.
          if (failed == nullptr && st != PGRES_NONFATAL_ERROR) {
            failed = r;
          } else {
            PQclear(r);
          }
        } else {
          if (keep) PQclear(keep);
          keep = r;
        }
      }
      if (finished) break;
      pollfd fds[2] = {{PQsocket(c_), POLLIN, 0}, {efd_, POLLIN, 0}};
      // Once cancelled, only the socket is watched: the eventfd stays readable until the next
      // statement drains it, so polling it would spin.
      int n = poll(fds, cancelled ? 1 : 2, -1);
      if (n < 0 && errno != EINTR) {
        if (keep) PQclear(keep);
        if (failed) PQclear(failed);
        return Error::Errno(errno, "poll");
      }
      if (!cancelled && n > 0 && (fds[1].revents & POLLIN)) {
        cancelled = true;
        // PQcancel only asks the server to stop. The loop goes on until the answer arrives; a
        // statement that finished first still returns its result.
        if (PGcancel* c = PQgetCancel(c_)) {
          char buf[256];
          PQcancel(c, buf, sizeof buf);
          PQfreeCancel(c);
        }
      }
    }
    if (failed) {
      Error e = ResultError(failed);
      PQclear(failed);
      if (keep) PQclear(keep);
      // The server reports a cancelled statement as an ordinary error, so the context's own error
      // takes its place.
      if (cancelled) return ContextOr(ctx, e);
      return e;
    }
    if (keep == nullptr) return Error::New("sql: the server returned no result");
    return keep;
  }

  PGconn* c_;
  int efd_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<DriverConn>> ConnectPostgres(std::string_view dsn) {
  std::string s(dsn);
  PGconn* c = PQconnectdb(s.c_str());
  if (c == nullptr) return Error(base::ErrorKind::Transport, "postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    Error e(base::ErrorKind::Transport, Trimmed(PQerrorMessage(c)));
    // A failed connection attempt still returns an object that must be released.
    PQfinish(c);
    return e;
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  // Times reach the database as UTC; so must the server's own clock values.
  PGresult* r = PQexec(c, "SET TIME ZONE 'UTC'");
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    Error e = ResultError(r);
    PQclear(r);
    PQfinish(c);
    return e;
  }
  PQclear(r);
  if (PQsetClientEncoding(c, "UTF8") != 0) {
    Error e = Error::New(Trimmed(PQerrorMessage(c)));
    PQfinish(c);
    return e;
  }
  // Non-blocking, so that the drain loop in Run ends when the counter is empty.
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    Error e = Error::Errno(errno, "eventfd");
    PQfinish(c);
    return e;
  }
  return std::unique_ptr<DriverConn>(new PGConn(c, efd));
}

}  // namespace rowsmith::sqldb::detail
