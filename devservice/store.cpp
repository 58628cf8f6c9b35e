/*
 * Keeps users, tokens, groups, file entries and published builds in one SQLite database behind a
 * single connection. Work on an open Store happens under mu_: a call prepares a Stmt, binds its
 * values, steps it and reads the rows. Entry writes go through Update, which opens a transaction
 * and hands its callback a Tx whose methods rely on the lock already held. PutLocked draws a
 * service time from NextServerTime, writes the row and reads it back; Changes later selects rows
 * by that time. mu_ is not recursive, so code under it must use Tx or the Locked helpers, not the
 * public calls that lock.
 */
#include "devservice/store.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <climits>

#include "devservice/digest.hpp"

namespace devservice {

namespace {

// Applies to passwords set from now on. Each users row keeps the count it was hashed with and
// checks use that stored count, so a change here leaves existing passwords working.
constexpr int kPasswordIterations = 10000;

// sqlite3_errmsg describes the latest failed call on the connection, so this must run before
// another SQLite call on db can replace the text.
base::Error SqlError(sqlite3* db, std::string_view what) {
  return base::Error(base::ErrorKind::Generic,
                     "sqlite " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; values are always bound, never spliced.
class Stmt {
 public:
  // A failed prepare is kept in err_ and not reported here. The Binds then do nothing, and Step
  // returns SQLITE_ERROR with the prepare message still in err(), so callers check only after Step
  // or Run.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      err_ = SqlError(db, "prepare");
      st_ = nullptr;
    }
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no case of its own. A
  // return from the middle of a row loop ends the read here too.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameter numbers start at 1, while the column numbers of Int, IsNull and Text start at 0.
  Stmt& Bind(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers bind temporaries, such as a
    // fresh hash or a formatted time, that are gone before Step runs.
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error in err().
  int Step() {
    if (!st_) return SQLITE_ERROR;
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) err_ = SqlError(db_, "step");
    return rc;
  }
  // Runs a statement that returns no rows.
  base::Error Run() {
    int rc = Step();
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return {};
    return err_;
  }
  // The column readers are meaningful only after Step has returned SQLITE_ROW, and describe that
  // row until the next Step.
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  bool IsNull(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Text(int col) {
    // The text call comes first because it may convert the value, and the byte count must be that
    // of the converted text. NULL comes back as an empty string; use IsNull where the difference
    // matters.
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
             : std::string();
  }
  const base::Error& err() const { return err_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  base::Error err_;
};

// Two lower-case digits per byte, high half first: 0x3f gives the indexes 3 and 15, so "3f".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The text is twice as long as the byte count: the 16 bytes of a salt give 32 characters, the 32
// bytes of a token give 64.
base::Result<std::string> RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
    return base::Error::New("random source failed");
  return Hex(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

// PBKDF2 with HMAC-SHA-256, 32 bytes returned as 64 hex digits. The salt goes in as its stored hex
// text, not decoded to bytes; decoding it would change the result and no stored password would
// match any more.
std::string PasswordHash(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
  return Hex(out, sizeof out);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so the lengths must be compared first.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Service times are compared as nanoseconds since 1970; times far outside
// what a nanosecond count holds (the zero time) saturate.
int64_t NsKey(base::Time t) {
  int64_t s = t.Unix();
  // The bounds leave room for the nanoseconds: 9223372035 * 1000000000 + 999999999 is
  // 9223372035999999999, still below the int64_t limit of 9223372036854775807, so the sum below
  // cannot overflow.
  if (s < -9223372035) return LLONG_MIN;
  if (s > 9223372035) return LLONG_MAX;
  return s * 1000000000 + t.Nanosecond();
}

// Text that does not parse gives a default Time instead of an error, so a bad time does not make
// the whole entry unreadable.
base::Time TimeFromText(const std::string& s) {
  auto t = base::Time::ParseRFC3339(s);
  return t.ok() ? *t : base::Time();
}

// Runs at every Open, and IF NOT EXISTS leaves an existing table as it is, so a column added here
// also needs an ALTER in Open. NOCASE on the email columns makes comparisons and joins on them
// ignore ASCII case. The primary keys and UNIQUE (group_id, path) are the conflict targets the
// upserts below name; without them those statements fail to prepare.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  email TEXT PRIMARY KEY COLLATE NOCASE,
  salt TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  pwhash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL COLLATE NOCASE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS members (
  group_id INTEGER NOT NULL,
  email TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY (group_id, email)
);
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  hash TEXT NOT NULL,
  name TEXT NOT NULL,
  dir TEXT NOT NULL,
  size INTEGER NOT NULL,
  metadata_version INTEGER NOT NULL,
  metadata TEXT NOT NULL,
  modtime TEXT NOT NULL,
  changetime TEXT NOT NULL,
  mode INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  local_updated INTEGER NOT NULL,
  server_updated_ns INTEGER NOT NULL,
  local_updated_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  writer TEXT NOT NULL DEFAULT '',
  content_ns INTEGER NOT NULL DEFAULT 0,
  UNIQUE (group_id, path)
);
CREATE INDEX IF NOT EXISTS entries_changes ON entries (group_id, is_dir, server_updated_ns);
CREATE TABLE IF NOT EXISTS published (
  platform TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_releases (
  build INTEGER PRIMARY KEY,
  version TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  signature TEXT NOT NULL,
  notes TEXT NOT NULL
);
)sql";

// ReadEntry picks these up by position, so the two must change together. writer and content_ns are
// left out: they are not part of a FileRecord and are read only by the statements that need them.
constexpr const char* kEntryColumns =
    "id, group_id, path, is_dir, hash, name, dir, size, metadata_version, metadata, modtime, "
    "changetime, mode, deleted, local_updated, server_updated_ns, local_updated_at, created_at, "
    "updated_at";

FileRecord ReadEntry(Stmt& st) {
  FileRecord r;
  r.ID = st.Int(0);
  // A path has one row, rewritten in place, so the row id serves as both ids and the record read
  // is the current one.
  r.FileID = r.ID;
  r.Current = true;
  r.GroupID = st.Int(1);
  r.Path = st.Text(2);
  r.IsDir = st.Int(3) != 0;
  r.Hash = st.Text(4);
  r.Name = st.Text(5);
  r.Dir = st.Text(6);
  r.Size = st.Int(7);
  r.MetadataVersion = st.Int(8);
  r.Metadata = st.Text(9);
  r.ModTime = TimeFromText(st.Text(10));
  r.ChangeTime = TimeFromText(st.Text(11));
  r.Mode = static_cast<uint32_t>(st.Int(12));
  r.Deleted = st.Int(13) != 0;
  r.LocalUpdated = st.Int(14) != 0;
  // Stored as an integer, unlike the text times around it, so that SQL can compare it in Changes
  // and take its maximum in Stats.
  r.ServerUpdatedAt = base::Time::FromUnixNano(st.Int(15));
  r.LocalUpdatedAt = TimeFromText(st.Text(16));
  r.CreatedAt = TimeFromText(st.Text(17));
  r.UpdatedAt = TimeFromText(st.Text(18));
  return r;
}

// Callers pass c_str() of the temporary result. It lives until the Stmt constructor has returned,
// which is long enough because the prepare happens in there.
std::string Sql(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  std::string path = dir + "/service.db";
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails; it holds the message and
    // must still be closed. The text is copied before the close, and closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::Error::New("open " + path + ": " + msg);
  }
  // When another connection to the file holds a conflicting lock, SQLite keeps trying for about
  // 5000 ms before the statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // From here the Store owns the connection, so the early returns below close it through the
  // destructor.
  std::unique_ptr<Store> s(new Store(db));
  if (auto err = s->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) return err;
  if (auto err = s->Exec(kSchema)) return err;
  // A database made before the per-device upload decisions lacks their
  // columns; an entry of such a database last changed its content when it
  // was last written.
  for (const char* alter : {"ALTER TABLE entries ADD COLUMN writer TEXT NOT NULL DEFAULT ''",
                            "ALTER TABLE entries ADD COLUMN content_ns INTEGER NOT NULL DEFAULT 0"}) {
    // Where the column exists already, as in a table kSchema has just created, the ALTER fails
    // with a "duplicate column" message. That is the expected outcome; another error ends the
    // open.
    base::Error err = s->Exec(alter);
    if (err && err.Text().find("duplicate column") == std::string::npos) return err;
  }
  // 0 is the default the ALTER gives to old rows. PutLocked stores a service time in this column,
  // so a later Open does not overwrite what it recorded.
  if (auto err = s->Exec("UPDATE entries SET content_ns = server_updated_ns WHERE content_ns = 0"))
    return err;
  return s;
}

// sqlite3_close refuses while a statement is open. Each Stmt is a local of the call that made it,
// so none is left by now.
Store::~Store() { sqlite3_close(db_); }

// For constant SQL without values; one string may hold several statements. It takes no lock
// itself: Open calls it before the Store is handed out, the other callers hold mu_.
base::Error Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::Error::New("sqlite exec: " + text);
  }
  return {};
}

base::Error Store::SetUser(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  // The password alone names the user at the token exchange, so two users
  // must not share one.
  {
    // The column is NOCASE, so <> ignores case too: for "USER1" the row stored as "user1" is
    // skipped, and a user can set the same password again. The block finalizes this read before
    // the write below.
    Stmt st(db_, "SELECT email, salt, iterations, pwhash FROM users WHERE email <> ?");
    st.Bind(1, email);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      if (SameText(PasswordHash(password, st.Text(1), static_cast<int>(st.Int(2))), st.Text(3)))
        return base::Error(base::ErrorKind::Invalid,
                           "user " + email + ": another user has the same password");
    }
    if (rc != SQLITE_DONE) return st.err();
  }
  auto salt = RandomHex(16);
  if (!salt.ok()) return salt.error();
  // The salt is new at each call, so the stored hash changes even when the password does not. The
  // update does not touch email, so the spelling first stored stays.
  Stmt st(db_,
          "INSERT INTO users (email, salt, iterations, pwhash) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (email) DO UPDATE SET salt = excluded.salt, "
          "iterations = excluded.iterations, pwhash = excluded.pwhash");
  st.Bind(1, email).Bind(2, *salt).Bind(3, int64_t{kPasswordIterations});
  st.Bind(4, PasswordHash(password, *salt, kPasswordIterations));
  return st.Run();
}

base::Result<bool> Store::UserExists(const std::string& email) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT 1 FROM users WHERE email = ?");
  st.Bind(1, email);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return st.err();
}

base::Result<std::optional<std::string>> Store::UserForPassword(const std::string& password) {
  std::lock_guard lock(mu_);
  // Each row has its own salt, so the password cannot be hashed once and looked up; it is hashed
  // again for each user until one matches. The time grows with the number of users, and other
  // calls wait on mu_ meanwhile.
  Stmt st(db_, "SELECT email, salt, iterations, pwhash FROM users ORDER BY email");
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    if (SameText(PasswordHash(password, st.Text(1), static_cast<int>(st.Int(2))), st.Text(3)))
      return std::optional<std::string>(st.Text(0));
  }
  if (rc != SQLITE_DONE) return st.err();
  return std::optional<std::string>();
}

base::Result<std::string> Store::IssueToken(const std::string& email) {
  auto token = RandomHex(32);
  if (!token.ok()) return token.error();
  std::lock_guard lock(mu_);
  Stmt st(db_, "INSERT INTO tokens (token_sha256, email, created_at) VALUES (?, ?, ?)");
  // Only the hash of the token's text reaches the database, so the token itself can be had only
  // from this return value. UserForToken must hash the same hex text to find the row.
  st.Bind(1, Sha256Hex(*token)).Bind(2, email).Bind(3, FormatTime(base::Time::SystemNow()));
  if (auto err = st.Run()) return err;
  return token;
}

base::Result<std::optional<std::string>> Store::UserForToken(const std::string& token) {
  std::lock_guard lock(mu_);
  // The join makes a token count only while its e-mail address has a row in users. An unknown
  // token gives an empty optional, not an error.
  Stmt st(db_,
          "SELECT t.email FROM tokens t JOIN users u ON u.email = t.email "
          "WHERE t.token_sha256 = ?");
  st.Bind(1, Sha256Hex(token));
  int rc = st.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(st.Text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return st.err();
}

base::Error Store::SetGroup(int64_t id, const std::string& name,
                            const std::vector<std::string>& members) {
  // Only adds members: those already in the group but missing from the list stay, and repeats are
  // ignored. ReplaceUserGroups is the call that takes memberships away.
  std::lock_guard lock(mu_);
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  // The steps sit in a lambda so that an early return still reaches the COMMIT or ROLLBACK below,
  // with its statements already finalized.
  auto body = [&]() -> base::Error {
    Stmt g(db_,
           "INSERT INTO groups (id, name) VALUES (?, ?) "
           "ON CONFLICT (id) DO UPDATE SET name = excluded.name");
    g.Bind(1, id).Bind(2, name);
    if (auto err = g.Run()) return err;
    for (const std::string& m : members) {
      Stmt st(db_, "INSERT OR IGNORE INTO members (group_id, email) VALUES (?, ?)");
      st.Bind(1, id).Bind(2, m);
      if (auto err = st.Run()) return err;
    }
    return {};
  };
  base::Error err = body();
  // The first error wins: a failing ROLLBACK does not hide why body failed, while a failing COMMIT
  // turns success into an error.
  if (auto e2 = Exec(err ? "ROLLBACK" : "COMMIT"); e2 && !err) err = e2;
  return err;
}

base::Result<std::vector<Group>> Store::GroupsOf(const std::string& email) {
  std::lock_guard lock(mu_);
  // The join leaves out a membership whose group has no row in groups; IsMember reads members
  // alone and would still report it.
  Stmt st(db_,
          "SELECT g.id, g.name FROM groups g JOIN members m ON m.group_id = g.id "
          "WHERE m.email = ? ORDER BY g.id");
  st.Bind(1, email);
  std::vector<Group> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back(Group{st.Int(0), st.Text(1)});
  if (rc != SQLITE_DONE) return st.err();
  return out;
}

base::Result<bool> Store::IsMember(const std::string& email, int64_t groupID) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT 1 FROM members WHERE group_id = ? AND email = ?");
  st.Bind(1, groupID).Bind(2, email);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return st.err();
}

base::Result<std::optional<Group>> Store::GetGroup(int64_t groupID) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT id, name FROM groups WHERE id = ?");
  st.Bind(1, groupID);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return std::optional<Group>(Group{st.Int(0), st.Text(1)});
  if (rc == SQLITE_DONE) return std::optional<Group>();
  return st.err();
}

base::Result<bool> Store::GroupExists(int64_t groupID) {
  // No lock here, because GetGroup takes mu_ and locking it twice on one thread would deadlock.
  auto g = GetGroup(groupID);
  if (!g.ok()) return g.error();
  return g->has_value();
}

base::Error Store::ReplaceUserGroups(const std::string& email, const std::vector<Group>& groups) {
  std::lock_guard lock(mu_);
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  auto body = [&]() -> base::Error {
    // Clears the user's memberships, then adds the wanted ones. In one transaction, so a failure
    // halfway brings the old set back. An empty list leaves the user in no group; the rows in
    // groups stay either way.
    Stmt del(db_, "DELETE FROM members WHERE email = ?");
    del.Bind(1, email);
    if (auto err = del.Run()) return err;
    for (const Group& g : groups) {
      Stmt up(db_,
              "INSERT INTO groups (id, name) VALUES (?, ?) "
              "ON CONFLICT (id) DO UPDATE SET name = excluded.name");
      up.Bind(1, g.GroupID).Bind(2, g.Name);
      if (auto err = up.Run()) return err;
      Stmt m(db_, "INSERT OR IGNORE INTO members (group_id, email) VALUES (?, ?)");
      m.Bind(1, g.GroupID).Bind(2, email);
      if (auto err = m.Run()) return err;
    }
    return {};
  };
  base::Error err = body();
  if (auto e2 = Exec(err ? "ROLLBACK" : "COMMIT"); e2 && !err) err = e2;
  return err;
}

// The caller must hold mu_ and have a transaction open. The new value is written to meta in that
// transaction, so it commits or rolls back together with the entry that carries it.
base::Result<base::Time> Store::NextServerTime() {
  Stmt get(db_, "SELECT value FROM meta WHERE key = 'last_server_ns'");
  int64_t last = LLONG_MIN;
  int rc = get.Step();
  if (rc == SQLITE_ROW)
    last = get.Int(0);
  else if (rc != SQLITE_DONE)
    return get.err();
  // Microseconds: max(now, last + 1 µs).
  int64_t now = NsKey(base::Time::SystemNow());
  // Cut to whole microseconds. With last 5000000 and a clock at 7000999 the result is 7000000;
  // with the clock behind at 4200750 it is 5001000, so a clock set back cannot repeat or lower a
  // service time.
  now -= now % 1000;
  int64_t next = last == LLONG_MIN ? now : std::max(now, last + 1000);
  Stmt put(db_,
           "INSERT INTO meta (key, value) VALUES ('last_server_ns', ?) "
           "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  put.Bind(1, next);
  if (auto err = put.Run()) return err;
  return base::Time::FromUnixNano(next);
}

// The caller must hold mu_. A deleted entry is returned like any other, so callers must look at
// Deleted; an empty optional means the path was never stored.
base::Result<std::optional<FileRecord>> Store::GetLocked(int64_t groupID, const std::string& path) {
  Stmt st(db_,
          Sql("SELECT ", kEntryColumns, " FROM entries WHERE group_id = ? AND path = ?").c_str());
  st.Bind(1, groupID).Bind(2, path);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return std::optional<FileRecord>(ReadEntry(st));
  if (rc == SQLITE_DONE) return std::optional<FileRecord>();
  return st.err();
}

base::Result<bool> Store::Tx::Unseen(int64_t groupID, const std::string& path,
                                     const std::string& tokenSha256, base::Time basedOn) {
  // The path has at most one row, so the count is 0 or 1. If another token changed the content at
  // 500, basedOn 400 gives true and 500 gives false. A zero basedOn saturates in NsKey, so that
  // change then counts whatever its time.
  Stmt st(s_.db_,
          "SELECT count(*) FROM entries WHERE group_id = ? AND path = ? AND writer != ? "
          "AND content_ns > ?");
  st.Bind(1, groupID).Bind(2, path).Bind(3, tokenSha256).Bind(4, NsKey(basedOn));
  // A count without GROUP BY yields one row even when nothing matches, so a result other than
  // SQLITE_ROW is an error.
  if (st.Step() != SQLITE_ROW) return st.err();
  return st.Int(0) > 0;
}

base::Result<bool> Store::Tx::UnseenBelow(int64_t groupID, const std::string& dir,
                                          const std::string& tokenSha256) {
  Stmt st(s_.db_,
          "SELECT count(*) FROM entries WHERE group_id = ? AND deleted = 0 "
          "AND substr(path, 1, ?) = ? AND writer != ?");
  // The slash keeps "a" from matching "ab/c", and keeps the entry of dir itself out of the count.
  std::string prefix = dir + "/";
  st.Bind(1, groupID).Bind(2, static_cast<int64_t>(prefix.size())).Bind(3, prefix);
  st.Bind(4, tokenSha256);
  if (st.Step() != SQLITE_ROW) return st.err();
  return st.Int(0) > 0;
}

// Needs the lock and the open transaction that Update provides: the old row, the new service time
// and the write must belong together.
base::Result<FileRecord> Store::PutLocked(FileRecord r, const std::string& writer) {
  // Who last changed the content, and when: kept from the entry when only
  // its times or mode change.
  std::string contentWriter = writer;
  std::optional<int64_t> contentNs;
  {
    Stmt was(db_,
             "SELECT is_dir, deleted, hash, writer, content_ns FROM entries "
             "WHERE group_id = ? AND path = ?");
    was.Bind(1, r.GroupID).Bind(2, r.Path);
    int rc = was.Step();
    if (rc == SQLITE_ROW) {
      const bool isDir = was.Int(0) != 0, deleted = was.Int(1) != 0;
      // Hashes matter only between two live files. If token X stored hash h at 500 and token Y
      // then sends h with a new mode, writer stays X and content_ns stays 500; with another hash,
      // or a deletion, both are set anew.
      const bool same = isDir == r.IsDir && deleted == r.Deleted &&
                        (deleted || isDir || was.Text(2) == r.Hash);
      if (same) {
        contentWriter = was.Text(3);
        contentNs = was.Int(4);
      }
    } else if (rc != SQLITE_DONE) {
      return was.err();
    }
  }
  // Drawn even when the content is the same, so that a change of times or mode alone still shows
  // up in Changes.
  auto sua = NextServerTime();
  if (!sua.ok()) return sua.error();
  const std::string now = FormatTime(base::Time::SystemNow());
  // id and created_at are not in the update list, so a path keeps both through rewrites, deletion
  // and return. INSERT OR REPLACE would not do here: it makes a new row with a new id.
  Stmt st(db_,
          "INSERT INTO entries (group_id, path, is_dir, hash, name, dir, size, metadata_version, "
          "metadata, modtime, changetime, mode, deleted, local_updated, server_updated_ns, "
          "local_updated_at, created_at, updated_at, writer, content_ns) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (group_id, path) DO UPDATE SET is_dir = excluded.is_dir, "
          "hash = excluded.hash, name = excluded.name, dir = excluded.dir, size = excluded.size, "
          "metadata_version = excluded.metadata_version, metadata = excluded.metadata, "
          "modtime = excluded.modtime, changetime = excluded.changetime, mode = excluded.mode, "
          "deleted = excluded.deleted, local_updated = excluded.local_updated, "
          "server_updated_ns = excluded.server_updated_ns, "
          "local_updated_at = excluded.local_updated_at, updated_at = excluded.updated_at, "
          "writer = excluded.writer, content_ns = excluded.content_ns");
  st.Bind(1, r.GroupID).Bind(2, r.Path).Bind(3, int64_t{r.IsDir}).Bind(4, r.Hash).Bind(5, r.Name);
  st.Bind(6, r.Dir).Bind(7, r.Size).Bind(8, r.MetadataVersion).Bind(9, r.Metadata);
  st.Bind(10, FormatTime(r.ModTime)).Bind(11, FormatTime(r.ChangeTime));
  st.Bind(12, int64_t{r.Mode}).Bind(13, int64_t{r.Deleted}).Bind(14, int64_t{r.LocalUpdated});
  st.Bind(15, NsKey(*sua)).Bind(16, FormatTime(r.LocalUpdatedAt)).Bind(17, now).Bind(18, now);
  st.Bind(19, contentWriter).Bind(20, contentNs ? *contentNs : NsKey(*sua));
  if (auto err = st.Run()) return err;
  // Read back because the id and the original created_at of an existing path are known only to the
  // database. The caller also gets the times as they were stored.
  auto stored = GetLocked(r.GroupID, r.Path);
  if (!stored.ok()) return stored.error();
  if (!stored->has_value()) return base::Error::New("entry vanished after it was written");
  return **stored;
}

base::Result<std::optional<FileRecord>> Store::Tx::Get(int64_t groupID, const std::string& path) {
  return s_.GetLocked(groupID, path);
}

base::Result<FileRecord> Store::Tx::Put(FileRecord r, const std::string& writer) {
  return s_.PutLocked(std::move(r), writer);
}

base::Result<std::vector<FileRecord>> Store::Tx::LiveBelow(int64_t groupID,
                                                           const std::string& dir) {
  // Paths below dir begin with "dir/"; compared as bytes, so no LIKE and no
  // wildcard in a name can widen the match.
  Stmt st(s_.db_, Sql("SELECT ", kEntryColumns,
                      " FROM entries WHERE group_id = ? AND deleted = 0 "
                      "AND substr(path, 1, ?) = ? ORDER BY path")
                      .c_str());
  std::string prefix = dir + "/";
  st.Bind(1, groupID).Bind(2, static_cast<int64_t>(prefix.size())).Bind(3, prefix);
  // The rows are copied out and the read has ended on return, so the caller may go on to Put over
  // the same entries.
  std::vector<FileRecord> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back(ReadEntry(st));
  if (rc != SQLITE_DONE) return st.err();
  return out;
}

base::Error Store::Update(const std::function<base::Error(Tx&)>& fn) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock before fn reads anything. A plain BEGIN would take it at the
  // first write, which can fail if another connection has written since the read.
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  // Refers to this Store and is good only while fn runs; used later, it would act without the lock
  // and outside the transaction. fn must work through it, since a public call on the Store would
  // wait for mu_ forever.
  Tx tx(*this);
  base::Error err = fn(tx);
  if (auto e2 = Exec(err ? "ROLLBACK" : "COMMIT"); e2 && !err) err = e2;
  return err;
}

base::Result<std::optional<FileRecord>> Store::GetEntry(int64_t groupID, const std::string& path) {
  std::lock_guard lock(mu_);
  return GetLocked(groupID, path);
}

base::Error Store::Changes(int64_t groupID, base::Time dirsTS, base::Time filesTS,
                           const std::function<base::Error(const FileRecord&)>& fn) {
  std::lock_guard lock(mu_);
  // Folders first, then files, each pass with its own time. With dirsTS 100 and filesTS 200, a
  // folder changed at 150 is passed on and a file changed at 150 is not. The comparison is strict,
  // so an entry at exactly the given time is left out.
  for (int isDir = 1; isDir >= 0; --isDir) {
    Stmt st(db_, Sql("SELECT ", kEntryColumns,
                     " FROM entries WHERE group_id = ? AND is_dir = ? AND server_updated_ns > ? "
                     "ORDER BY path")
                     .c_str());
    st.Bind(1, groupID).Bind(2, int64_t{isDir}).Bind(3, NsKey(isDir ? dirsTS : filesTS));
    int rc;
    // fn runs with mu_ held and the read still open, so it must not call back into the Store. Its
    // error ends the walk at once; the records it has already been given are not taken back.
    while ((rc = st.Step()) == SQLITE_ROW)
      if (auto err = fn(ReadEntry(st))) return err;
    if (rc != SQLITE_DONE) return st.err();
  }
  return {};
}

base::Result<GroupStats> Store::Stats(int64_t groupID) {
  std::lock_guard lock(mu_);
  // ItemsCount includes folders, ItemsSizeSum does not: one folder and files of 10 and 20 bytes
  // give 3, 1 and 30. Over no rows SUM and MAX are NULL, hence the COALESCE and the IsNull check,
  // which leaves ServerUpdatedAt at its default. Deleted entries do not count, so a deletion does
  // not raise the time.
  Stmt st(db_,
          "SELECT COUNT(*), COALESCE(SUM(is_dir), 0), "
          "COALESCE(SUM(CASE WHEN is_dir THEN 0 ELSE size END), 0), MAX(server_updated_ns) "
          "FROM entries WHERE group_id = ? AND deleted = 0");
  st.Bind(1, groupID);
  if (st.Step() != SQLITE_ROW) return st.err();
  GroupStats s;
  s.ItemsCount = st.Int(0);
  s.DirsCount = st.Int(1);
  s.ItemsSizeSum = st.Int(2);
  if (!st.IsNull(3)) s.ServerUpdatedAt = base::Time::FromUnixNano(st.Int(3));
  return s;
}

base::Result<std::vector<FileRecord>> Store::AllEntries() {
  std::lock_guard lock(mu_);
  // Reads all groups, deleted entries included, into memory at once.
  Stmt st(db_, Sql("SELECT ", kEntryColumns, " FROM entries ORDER BY group_id, path").c_str());
  std::vector<FileRecord> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back(ReadEntry(st));
  if (rc != SQLITE_DONE) return st.err();
  return out;
}

base::Error Store::Publish(const Published& p) {
  std::lock_guard lock(mu_);
  // One row per platform: publishing again replaces the hashes and size, and the earlier values
  // are gone.
  Stmt st(db_,
          "INSERT INTO published (platform, hash, sha256, size) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (platform) DO UPDATE SET hash = excluded.hash, sha256 = excluded.sha256, "
          "size = excluded.size");
  st.Bind(1, p.platform).Bind(2, p.hashText).Bind(3, p.sha256).Bind(4, p.size);
  return st.Run();
}

base::Result<std::optional<Published>> Store::GetPublished(const std::string& platform) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT platform, hash, sha256, size FROM published WHERE platform = ?");
  st.Bind(1, platform);
  int rc = st.Step();
  if (rc == SQLITE_ROW)
    return std::optional<Published>(Published{st.Text(0), st.Text(1), st.Text(2), st.Int(3)});
  if (rc == SQLITE_DONE) return std::optional<Published>();
  return st.err();
}

base::Result<std::map<std::string, std::string>> Store::Metadata() {
  std::lock_guard lock(mu_);
  // Gives the hash text, not the sha256 column, for each platform; with nothing published the map
  // is empty.
  Stmt st(db_, "SELECT platform, hash FROM published ORDER BY platform");
  std::map<std::string, std::string> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out[st.Text(0)] = st.Text(1);
  if (rc != SQLITE_DONE) return st.err();
  return out;
}

base::Error Store::PublishApp(const AppRelease& r) {
  std::lock_guard lock(mu_);
  // Other build numbers keep their rows, so an older build can still be fetched with GetApp.
  Stmt st(db_,
          "INSERT INTO app_releases (build, version, sha256, size, signature, notes) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (build) DO UPDATE SET version = excluded.version, "
          "sha256 = excluded.sha256, size = excluded.size, signature = excluded.signature, "
          "notes = excluded.notes");
  st.Bind(1, r.build).Bind(2, r.version).Bind(3, r.sha256).Bind(4, r.size).Bind(5, r.signature);
  st.Bind(6, r.notes);
  return st.Run();
}

namespace {

// ReadApp reads these by position and fills AppRelease in the same order, so the list, the reader
// and the struct's fields must change together.
constexpr const char* kAppColumns = "build, version, sha256, size, signature, notes";

// Makes the single Step itself, so the caller must have bound its values and must not step first.
// No row gives an empty optional.
base::Result<std::optional<AppRelease>> ReadApp(Stmt& st) {
  int rc = st.Step();
  if (rc == SQLITE_ROW)
    return std::optional<AppRelease>(
        AppRelease{st.Int(0), st.Text(1), st.Text(2), st.Int(3), st.Text(4), st.Text(5)});
  if (rc == SQLITE_DONE) return std::optional<AppRelease>();
  return st.err();
}

}  // namespace

base::Result<std::optional<AppRelease>> Store::NewestApp() {
  std::lock_guard lock(mu_);
  // build is an integer column, so 10 sorts above 9, which text order would reverse. The version
  // text plays no part in the choice.
  Stmt st(db_,
          Sql("SELECT ", kAppColumns, " FROM app_releases ORDER BY build DESC LIMIT 1").c_str());
  return ReadApp(st);
}

base::Result<std::optional<AppRelease>> Store::GetApp(int64_t build) {
  std::lock_guard lock(mu_);
  Stmt st(db_, Sql("SELECT ", kAppColumns, " FROM app_releases WHERE build = ?").c_str());
  st.Bind(1, build);
  return ReadApp(st);
}

}  // namespace devservice
