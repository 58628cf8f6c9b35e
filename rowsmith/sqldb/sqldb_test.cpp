/*
 * Exercises the SQL layer end to end through Open, Exec, Query, Select and transactions on real
 * databases. Parameterized tests get a fresh database with table t from their fixture and run the
 * same body on SQLite, the in-memory driver and PostgreSQL, while the tests after them pin down
 * behaviour particular to one driver or to placeholder rewriting. A result's error converts to
 * true on failure, so ASSERT_FALSE(....error()) reads as "this must succeed". Fatal ASSERT checks
 * guard steps that later lines build on, and EXPECT is used where the test can go on or where a
 * helper returns a value.
 */
#include "rowsmith/sqldb/sqldb.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/timer.hpp"
#include "rowsmith/sqldb/pgtest.hpp"
#include "rowsmith/structs/timeform.hpp"

namespace sqltest {

// Mirrors the columns created by RowsTable. The member defaults matter: a NULL cell reads as the
// zero value, which the tests compare against.
struct Row {
  int64_t ID = 0;
  bool Flag = false;
  int64_t Count = 0;
  uint32_t Mode = 0;
  double Ratio = 0;
  std::string Name;
  base::Time At;
  std::string Note;
};
// Binds fields to columns for Select and Get. ID and Ratio carry no tag on purpose, so they are
// found as "id" and "ratio" by their lower-cased names, while Count shows a tag overriding the
// name, since its column is item_count.
ROWSMITH_RECORD(Row, ROWSMITH_FIELD(ID, ""), ROWSMITH_FIELD(Flag, R"(db:"flag")"),
                ROWSMITH_FIELD(Count, R"(db:"item_count")"), ROWSMITH_FIELD(Mode, R"(db:"mode")"),
                ROWSMITH_FIELD(Ratio, ""), ROWSMITH_FIELD(Name, R"(db:"name")"),
                ROWSMITH_FIELD(At, R"(db:"at")"), ROWSMITH_FIELD(Note, R"(db:"note")"))

}  // namespace sqltest

namespace rowsmith::sqldb {
namespace {

using sqltest::Row;

Context Bg() { return Context::Background(); }

// Uses EXPECT because ASSERT can only be used in functions returning void. The caller therefore
// carries on after a failure, with paths built on an empty folder name.
std::string TempDir() {
  std::string d = sqldb::pgtest::TempDir();
  EXPECT_FALSE(d.empty());
  return d;
}

// Opens a fresh database of the driver: a file in a new folder, a fresh
// schema on the test server, or a new in-memory database.
base::Result<std::shared_ptr<DB>> Fresh(const std::string& driver) {
  // The folder is new for each call, so the fixed file name t.db cannot collide between tests.
  if (driver == "sqlite3") return Open("sqlite3", TempDir() + "/t.db");
  if (driver == "postgres") {
    auto dsn = pgtest::FreshSchema();
    if (!dsn.ok()) return dsn.error();
    return Open("postgres", *dsn);
  }
  return Open(driver, "");
}

// Builds the one table definition in two dialects. SQLite numbers rows by itself only for a column
// declared exactly INTEGER PRIMARY KEY, PostgreSQL needs BIGSERIAL, and the inserts leave id out.
// PostgreSQL also needs BIGINT where SQLite's INT does, because SQLite stores integers of up to 64
// bits whatever the declared type, while a PostgreSQL INT ends at 2147483647.
std::string RowsTable(const std::string& driver) {
  bool pg = driver == "postgres";
  return std::string("CREATE TABLE t (id ") + (pg ? "BIGSERIAL" : "INTEGER") +
         " PRIMARY KEY, flag BOOL, item_count " + (pg ? "BIGINT" : "INT") + ", mode " +
         (pg ? "BIGINT" : "INT") + ", ratio " + (pg ? "NUMERIC" : "REAL") +
         ", name TEXT, at TIMESTAMP, note TEXT)";
}

// The test parameter is the driver name. Test bodies branch only on "postgres", because "sqlite3"
// and "mock" both run on SQLite and share its dialect.
class Drivers : public ::testing::TestWithParam<std::string> {
 protected:
  // A fatal failure here makes gtest skip the test body, so the bodies use db_ without checking
  // it.
  void SetUp() override {
    auto db = Fresh(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    ASSERT_FALSE(db_->Exec(Bg(), RowsTable(GetParam())).error()) << GetParam();
  }
  // Reads through db_ rather than through a transaction, so it reports committed rows. A failed
  // query gives -1, which no real count equals, so the caller's comparison fails too.
  int64_t Count() {
    auto v = db_->QueryRow(Bg(), "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? v->AsInt() : -1;
  }
  std::shared_ptr<DB> db_;
};

INSTANTIATE_TEST_SUITE_P(All, Drivers, ::testing::Values("sqlite3", "mock", "postgres"));

TEST_P(Drivers, BoundValuesRoundTripIntoRecords) {
  // Microseconds: PostgreSQL keeps no finer fraction.
  base::Time at = base::Time::Date(2024, 3, 5, 4, 7, 9, 123456000);
  // Holds both kinds of quote, a statement separator, a comment start and a question mark: pasted
  // into the SQL text it would break the statement or shift the placeholder numbering.
  const std::string name = "it's \"quoted\"; DROP TABLE t; -- ?";
  // The numbers are picked to overflow 32-bit signed columns: 1 << 40 is far beyond them, and
  // 0x80000000 | 0755 is 2147483648 + 493 = 2147484141, just above the limit of 2147483647.
  auto r = db_->Exec(Bg(),
                     "INSERT INTO t (flag, item_count, mode, ratio, name, at) VALUES (?,?,?,?,?,?)",
                     {Value(true), Value(int64_t{1} << 40), Value(uint32_t{0x80000000u | 0755}),
                      Value(2.5), Value(name), Value(at)});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->RowsAffected, 1);
  // Leaves item_count, mode and ratio NULL, but binds the zero time as a value. The second row
  // thus covers a NULL integer and a stored zero time separately.
  ASSERT_FALSE(db_->Exec(Bg(), "INSERT INTO t (flag, name, at) VALUES (?,?,?)",
                         {Value(false), Value("zero"), Value(base::Time())})
                   .error());

  auto rows = db_->Select<Row>(Bg(), "SELECT * FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const Row& a = (*rows)[0];
  EXPECT_GT(a.ID, 0);
  EXPECT_TRUE(a.Flag);
  EXPECT_EQ(a.Count, int64_t{1} << 40);
  EXPECT_EQ(a.Mode, 0x80000000u | 0755u);
  EXPECT_EQ(a.Ratio, 2.5);
  EXPECT_EQ(a.Name, name);  // the value was bound, never part of the SQL text
  EXPECT_EQ(a.At, at);
  EXPECT_EQ(a.Note, "");  // NULL reads as the zero value
  const Row& b = (*rows)[1];
  EXPECT_FALSE(b.Flag);
  EXPECT_TRUE(b.At.IsZero());  // the zero time survives the round trip
  EXPECT_EQ(b.Count, 0);

  // Comparing with a bound time and a bound boolean finds the row.
  Row got;
  // For SQLite both the stored and the bound time are text made by the same formatting function,
  // so this equality is a text comparison. It holds only as long as one instant is formatted the
  // same way on both paths.
  auto found =
      db_->Get(Bg(), got, "SELECT * FROM t WHERE at = ? AND flag = ?", {Value(at), Value(true)});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(got.Name, name);
  // Get reports a missing row as success with false, unlike QueryRow, which returns ErrNoRows.
  auto none = db_->Get(Bg(), got, "SELECT * FROM t WHERE name = ?", {Value("nobody")});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// The inserted row is needed by the last check: converting a cell can fail only when there is a
// cell, here the text "x" read into an int64_t field.
TEST_P(Drivers, ScanNeedsAFieldForEveryColumn) {
  ASSERT_FALSE(db_->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("x")}).error());
  auto r = db_->Select<Row>(Bg(), "SELECT id, name, 1 AS extra FROM t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "missing destination name extra in Row");
  // A field without a db tag matches its lower-cased name.
  auto ok = db_->Select<Row>(Bg(), "SELECT id, ratio FROM t");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // A cell that does not fit the field is an error naming the column.
  auto bad = db_->Select<Row>(Bg(), "SELECT name AS item_count FROM t");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("name \"item_count\""), std::string::npos)
      << bad.error().Text();
}

// Tells two kinds of nothing apart on the empty table. An aggregate without GROUP BY still yields
// one row, so MAX gives a successful NULL, whereas the plain SELECT yields no row and becomes
// ErrNoRows.
TEST_P(Drivers, QueryRow) {
  auto n = db_->QueryRow(Bg(), "SELECT MAX(at) FROM t");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_TRUE(n->IsNull());
  auto none = db_->QueryRow(Bg(), "SELECT id FROM t");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
}

TEST_P(Drivers, TransactionsCommitAndRollBack) {
  {
    auto tx = db_->Begin(Bg(), {.immediate = true});
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_FALSE((*tx)->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("a")}).error());
    // Asked through the transaction itself, which sees its own uncommitted row.
    auto inside = (*tx)->QueryRow(Bg(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->AsInt(), 1);
    EXPECT_FALSE((*tx)->Commit());
    // The first Commit ended the transaction although the object is still alive, so a second
    // Commit and any further Exec report ErrTxDone instead of reaching the database.
    EXPECT_TRUE((*tx)->Commit().Is(ErrTxDone()));
    EXPECT_TRUE((*tx)->Exec(Bg(), "SELECT 1").error().Is(ErrTxDone()));
  }
  EXPECT_EQ(Count(), 1);
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE((*tx)->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("b")}).error());
    EXPECT_FALSE((*tx)->Rollback());
  }
  // Still 1: only "a" was committed, and the same number must hold after "c" is dropped below.
  EXPECT_EQ(Count(), 1);
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE((*tx)->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("c")}).error());
  }  // dropped without commit: rolled back
  EXPECT_EQ(Count(), 1);
}

TEST_P(Drivers, GuardedConnectionCannotCommitAfterItsGuardEnded) {
  auto conn = db_->Connection(Bg());
  ASSERT_TRUE(conn.ok());
  // The guard is a context apart from the Bg() passed to the calls below. Those calls have no
  // cancelled context of their own, so each "context canceled" can only come from the guard.
  auto [guard, cancel] = base::WithCancel(Bg());
  (*conn)->SetGuard(guard);
  auto tx = (*conn)->Begin(Bg(), {.immediate = true});
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_FALSE((*tx)->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("late")}).error());
  cancel();  // the lock this connection was handed under is gone
  // The insert succeeded while the guard was alive, which leaves Commit as the last point where
  // the write can be stopped. It has to fail and also undo the insert, as the count below
  // confirms.
  Error e = (*tx)->Commit();
  EXPECT_EQ(e.Text(), "context canceled");
  EXPECT_EQ(Count(), 0);  // rolled back
  auto again = (*conn)->Begin(Bg());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "context canceled");
  // Nor does any other statement: the holder that lost its lock must not
  // write beside the next one.
  EXPECT_EQ((*conn)->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("x")}).error().Text(),
            "context canceled");
  EXPECT_EQ((*conn)->Query(Bg(), "SELECT name FROM t").error().Text(), "context canceled");
  EXPECT_EQ(Count(), 0);
}

TEST_P(Drivers, CancelInterruptsARunningStatement) {
  auto [ctx, cancel] = base::WithCancel(Bg());
  // The delay lets the statement start, so that the cancel hits it while it runs. Cancelling
  // earlier would only test the check made on entry, which the last line of this test covers.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // Statements that outlast the test's time-out: only the cancel ends them.
  std::string slow = GetParam() == "postgres"
                         ? "SELECT pg_sleep(3600)"
                         : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                           "i < 2000000000) SELECT COUNT(*) FROM n";
  // On SQLite the cancel calls sqlite3_interrupt, the step under way then fails, and the driver
  // reports the context's error in place of SQLite's own interrupt message.
  auto r = db_->QueryRow(ctx, slow);
  // Joins before the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "context canceled");
  // The connection went back to the pool in working order.
  EXPECT_EQ(Count(), 0);
  // An ended context refuses the call at once.
  EXPECT_EQ(db_->Exec(ctx, "SELECT 1").error().Text(), "context canceled");
}

TEST_P(Drivers, CancelStopsACursor) {
  // Three rows, so that two are still unread at the cancel. The false from the second Next then
  // means "stopped", not "end of rows", and Err tells the two apart.
  for (int i = 0; i < 3; i++)
    ASSERT_FALSE(db_->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("r")}).error());
  auto [ctx, cancel] = base::WithCancel(Bg());
  auto rows = db_->Query(ctx, "SELECT * FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  cancel();
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err().Text(), "context canceled");
  EXPECT_FALSE(rows->Close());
}

TEST_P(Drivers, ClosedDatabaseRefusesEverything) {
  // Taken before the close, to show that a connection already handed out is refused as well, not
  // just new calls on the database.
  auto conn = db_->Connection(Bg());
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(db_->Close());
  EXPECT_FALSE(db_->Close());  // idempotent
  EXPECT_TRUE(db_->Closed());
  EXPECT_EQ(db_->Exec(Bg(), "SELECT 1").error().Text(), "sql: database is closed");
  EXPECT_TRUE((*conn)->Exec(Bg(), "SELECT 1").error().Is(ErrClosed()));
  EXPECT_TRUE((*conn)->Begin(Bg()).error().Is(ErrClosed()));
}

TEST_P(Drivers, ArgumentErrors) {
  Error e =
      db_->Exec(Bg(), "INSERT INTO t (name, note) VALUES (?, ?)", {Value("only one")}).error();
  ASSERT_TRUE(e);
  // The exact text is checked only for the SQLite-based drivers, which compare the counts before
  // running the statement: two placeholders against one value. For PostgreSQL the test asks only
  // that there is an error.
  if (GetParam() != "postgres") {
    EXPECT_EQ(e.Text(), "sql: expected 2 arguments, got 1");
  }
  // A slice has no SQL form, so binding rejects it before the statement runs. The message counts
  // arguments from 1, so index 0 is named $1, and the count of 0 below shows that nothing was
  // inserted.
  Error list = db_->Exec(Bg(), "INSERT INTO t (name) VALUES (?)",
                         {Value::Other(structs::Kind::Slice, "[a b]")})
                   .error();
  EXPECT_EQ(list.Text(), "sql: converting argument $1 type: unsupported type slice");
  EXPECT_EQ(Count(), 0);
}

// Matters most for the in-memory driver, where two connections must still reach the same tables.
// The insert runs outside a transaction, so it is committed before the second connection reads.
TEST_P(Drivers, ConnectionsShareOneDatabase) {
  auto c1 = db_->Connection(Bg());
  auto c2 = db_->Connection(Bg());
  ASSERT_TRUE(c1.ok() && c2.ok());
  ASSERT_FALSE((*c1)->Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("shared")}).error());
  auto v = (*c2)->QueryRow(Bg(), "SELECT name FROM t");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->AsText(), "shared");
}

// Pins the stored representation itself, which typeof reports from inside SQLite. Files written
// earlier hold these forms, and lookups by time compare the text, so a changed format would no
// longer match existing rows. The half second is written as ".5", without trailing zeros, and the
// offset as "+00:00".
TEST(SQLite, StoredForms) {
  auto db = Open("sqlite3", TempDir() + "/forms.db");
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE((*db)->Exec(Bg(), RowsTable("sqlite3")).error());
  base::Time at = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  ASSERT_FALSE((*db)
                   ->Exec(Bg(), "INSERT INTO t (flag, at) VALUES (?, ?)", {Value(true), Value(at)})
                   .error());
  auto rows = (*db)->Query(Bg(), "SELECT typeof(flag), flag, typeof(at), at FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Values()[0], Value("integer"));
  EXPECT_EQ(rows->Values()[1], Value(int64_t{1}));
  EXPECT_EQ(rows->Values()[2], Value("text"));
  EXPECT_EQ(rows->Values()[3], Value("2024-03-05 04:07:09.5+00:00"));
}

TEST(SQLite, ExecRunsEveryStatementOfAText) {
  auto db = Open("sqlite3", TempDir() + "/multi.db");
  ASSERT_TRUE(db.ok());
  // Arguments are handed out across the statements in order: CREATE takes none, the first INSERT
  // takes 1 and the second takes 2, giving the sum 3. Each statement is prepared only after the
  // one before it ran; otherwise the inserts would fail, as table a would not exist yet.
  auto r = (*db)->Exec(
      Bg(), "CREATE TABLE a (x INT); INSERT INTO a VALUES (?); INSERT INTO a VALUES (?);",
      {Value(int64_t{1}), Value(int64_t{2})});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto sum = (*db)->QueryRow(Bg(), "SELECT SUM(x) FROM a");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->AsInt(), 3);
  // Query returns one cursor for one statement, so it refuses a text with a second statement
  // instead of dropping the rest.
  EXPECT_TRUE((*db)->Query(Bg(), "SELECT 1; SELECT 2").error());
}

// The statements of one connection of a fresh SQLite database: a
// connection keeps the statements it ran prepared.
class KeptStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open("sqlite3", TempDir() + "/kept.db");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    auto conn = db_->Connection(Bg());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn_ = *conn;
  }
  std::shared_ptr<DB> db_;
  // Prepared statements belong to a connection, so the tests run their statements on this one.
  // Going through db_ would not tie the runs to a single set of kept statements.
  std::shared_ptr<Conn> conn_;
};

// A kept statement runs again:
// each run binds its own values, more texts than are kept still all run, and
// a row looked for that is not there finds nothing of the run before.
TEST_F(KeptStatements, StatementsRunAgainWithTheirOwnValues) {
  Conn& c = *conn_;
  ASSERT_FALSE(c.Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").error());
  for (int64_t i = 1; i <= 5; i++) {
    auto r = c.Exec(Bg(), "INSERT INTO t (name) VALUES (?)", {Value("n" + std::to_string(i))});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->LastInsertId, i);
    EXPECT_EQ(r->RowsAffected, 1);
  }
  // The first round leaves the SELECT kept and the second reuses it. Looking up the absent id 9
  // between hits shows that the old binding and the old row are gone.
  for (int round = 0; round < 2; round++) {
    for (int64_t i = 1; i <= 5; i++) {
      auto name = c.QueryRow(Bg(), "SELECT name FROM t WHERE id = ?", {Value(i)});
      ASSERT_TRUE(name.ok()) << name.error().Text();
      EXPECT_EQ(name->String(), "n" + std::to_string(i));
    }
    auto none = c.QueryRow(Bg(), "SELECT name FROM t WHERE id = ?", {Value(int64_t{9})});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Text(), "sql: no rows in result set");
  }
  // Forty texts, each run twice, in turn: more than a connection keeps.
  for (int round = 0; round < 2; round++)
    for (int k = 0; k < 40; k++) {
      // A connection keeps 32 statements and drops the least recently used. After the first round
      // only k = 8 to 39 remain; running k = 0 again pushes out 8, and so on, so each text of the
      // second round has to be prepared anew.
      auto v = c.QueryRow(Bg(), fmt::format("SELECT COUNT(*) + {} FROM t WHERE id >= ?", k),
                          {Value(int64_t{round + 1})});
      ASSERT_TRUE(v.ok()) << v.error().Text();
      // Round 0 counts ids from 1, which is 5 rows, and round 1 counts ids from 2, which is 4. For
      // k = 7 in round 1 the result is 7 + 4 = 11; a leftover binding would give 12.
      EXPECT_EQ(v->AsInt(), k + 5 - round) << k;
    }
  // A kept statement whose run failed runs again.
  for (int round = 0; round < 2; round++) {
    // A failed step finalizes the statement instead of giving it back, so the next run of this
    // text prepares it again. The insert of id 6 after the loop uses the same text and must not
    // inherit the failure.
    auto dup = c.Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", {Value(int64_t{1}), Value("x")});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.id");
  }
  auto added = c.Exec(Bg(), "INSERT INTO t (id, name) VALUES (?, ?)", {Value(int64_t{6}), Value("n6")});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(c.QueryRow(Bg(), "SELECT name FROM t WHERE id = ?", {Value(int64_t{6})})->String(), "n6");
}

// Two cursors of one text open at once on one connection each read their own
// rows, and the text runs on after both were closed.
TEST_F(KeptStatements, TwoCursorsOfOneTextAtOnce) {
  Conn& c = *conn_;
  ASSERT_FALSE(c.Exec(Bg(), "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2), (3), (4)")
                   .error());
  const std::string q = "SELECT n FROM t WHERE n % 2 = ? ORDER BY n";
  // An open cursor has taken its statement out of the kept ones, so the second cursor prepares its
  // own. On closing, the first statement is kept and the second, finding its text already there,
  // is finalized. The second round starts with one kept statement and goes through the same steps
  // again.
  for (int round = 0; round < 2; round++) {
    auto odd = c.Query(Bg(), q, {Value(int64_t{1})});
    auto even = c.Query(Bg(), q, {Value(int64_t{0})});
    ASSERT_TRUE(odd.ok() && even.ok());
    std::vector<int64_t> got;
    // Steps the cursors in turn, so shared state would show at once: odd gives 1, even gives 2,
    // then 3 and 4.
    while (odd->Next() && even->Next()) {
      got.push_back(odd->Values()[0].AsInt());
      got.push_back(even->Values()[0].AsInt());
    }
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(odd->Close());
    EXPECT_FALSE(even->Close());
  }
  EXPECT_EQ(c.QueryRow(Bg(), q, {Value(int64_t{0})})->AsInt(), 2);
}

// A kept statement follows changes of the schema: a new column is among its
// columns, a dropped table can be dropped while its statements are kept, and
// asking it then fails as a statement never run before does.
TEST_F(KeptStatements, FollowTheSchema) {
  Conn& c = *conn_;
  ASSERT_FALSE(c.Exec(Bg(), "CREATE TABLE t (n INT); INSERT INTO t VALUES (1)").error());
  const std::string q = "SELECT * FROM t WHERE n = ?";
  auto columns = [&] {
    auto rows = c.Query(Bg(), q, {Value(int64_t{1})});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    if (!rows.ok()) return std::vector<std::string>{};
    // Next has to come before Columns: a kept statement learns of a schema change only in its
    // first step, and the cursor reads its column names again right after it.
    EXPECT_TRUE(rows->Next());
    auto cols = rows->Columns();
    EXPECT_EQ(rows->Values().size(), cols.size());
    return cols;
  };
  EXPECT_EQ(columns(), (std::vector<std::string>{"n"}));
  ASSERT_FALSE(c.Exec(Bg(), "ALTER TABLE t ADD COLUMN extra TEXT").error());
  EXPECT_EQ(columns(), (std::vector<std::string>{"n", "extra"}));
  // Besides adding a row, this leaves a two-value INSERT kept, which runs again below once the
  // table is gone.
  ASSERT_FALSE(c.Exec(Bg(), "INSERT INTO t VALUES (?, ?)", {Value(int64_t{2}), Value("e")}).error());

  ASSERT_FALSE(c.Exec(Bg(), "DROP TABLE t").error());
  auto kept = c.Query(Bg(), q, {Value(int64_t{1})});
  std::string keptErr = kept.ok() ? "" : kept.error().Text();
  // A kept statement skips preparing, so Query can succeed on the dropped table and the error
  // appears only at the first Next. A freshly prepared one fails in Query itself. Both ways are
  // accepted, and the text is compared below.
  if (kept.ok()) {
    EXPECT_FALSE(kept->Next());
    keptErr = kept->Err().Text();
  }
  auto insert = c.Exec(Bg(), "INSERT INTO t VALUES (?, ?)", {Value(int64_t{3}), Value("e")});
  ASSERT_FALSE(insert.ok());
  // A second connection has not kept this text, so it supplies the error of a statement that was
  // not run before.
  auto other = db_->Connection(Bg());
  ASSERT_TRUE(other.ok());
  auto fresh = (*other)->Query(Bg(), q, {Value(int64_t{1})});
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().Text(), "no such table: t");
  EXPECT_EQ(keptErr, "no such table: t");
  EXPECT_EQ(insert.error().Text(), "no such table: t");
}

// A cursor closed before its last row leaves no lock behind: with a rollback
// journal a reader's lock would refuse the writer (which does not wait here).
TEST(SQLite, AClosedCursorLeavesNoLock) {
  auto db = Open("sqlite3", "file:" + TempDir() + "/locks.db?_journal_mode=delete");
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto reader = (*db)->Connection(Bg());
  auto writer = (*db)->Connection(Bg());
  ASSERT_TRUE(reader.ok() && writer.ok());
  // Replaces the driver's wait of 5000 ms on this connection, so a refused write fails at once.
  ASSERT_FALSE((*writer)->Exec(Bg(), "PRAGMA busy_timeout = 0").error());
  ASSERT_FALSE((*writer)->Exec(Bg(), "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2)")
                   .error());
  // The second round repeats the reads with the reader's kept statement, which must give up its
  // lock on closing just like a new one.
  for (int64_t round = 0; round < 2; round++) {
    // At least two rows exist and only the first is read, so the statement is closed before its
    // end. Resetting it is what releases the read lock.
    auto first = (*reader)->QueryRow(Bg(), "SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->AsInt(), 1);
    auto w = (*writer)->Exec(Bg(), "INSERT INTO t VALUES (?)", {Value(round + 3)});
    EXPECT_TRUE(w.ok()) << w.error().Text();
    // A reader left open does hold the writer off.
    auto open = (*reader)->Query(Bg(), "SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(open->Next());
    auto held = (*writer)->Exec(Bg(), "INSERT INTO t VALUES (?)", {Value(round + 3)});
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().Text(), "database is locked");
    // Without this close, the insert that must succeed at the start of the next round would be
    // refused as well.
    EXPECT_FALSE(open->Close());
  }
}

TEST(SQLite, ImmediateTransactionsTakeTurns) {
  std::string path = TempDir() + "/turns.db";
  auto db = Open("sqlite3", path);
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE((*db)->Exec(Bg(), "CREATE TABLE c (n INT)").error());
  auto first = (*db)->Begin(Bg(), {.immediate = true});
  ASSERT_TRUE(first.ok());
  std::atomic<bool> began{false};
  std::thread second([&] {
    auto tx = (*db)->Begin(Bg(), {.immediate = true});  // waits on the busy time-out
    began = tx.ok();
    if (tx.ok()) {
      auto n = (*tx)->QueryRow(Bg(), "SELECT COUNT(*) FROM c");
      EXPECT_EQ(n.ok() ? n->AsInt() : -1, 1);  // sees the first one's row
      EXPECT_FALSE((*tx)->Commit());
    }
  });
  // Long enough for the second thread to reach Begin, yet far below the busy time-out of 5
  // seconds, after which its Begin would fail instead of waiting for the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(began.load());
  ASSERT_FALSE((*first)->Exec(Bg(), "INSERT INTO c VALUES (1)").error());
  EXPECT_FALSE((*first)->Commit());
  second.join();
  EXPECT_TRUE(began.load());
}

TEST(SQLite, OpenVerifiesTheFile) {
  std::string dir = TempDir();
  auto missing = Open("sqlite3", dir + "/no/such/folder/x.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "unable to open database file");
  {
    // The inner scope closes the stream, so the 4096 bytes are on file before Open reads them.
    std::ofstream junk(dir + "/junk.db");
    junk << std::string(4096, 'x');
  }
  auto junk = Open("sqlite3", dir + "/junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().Text(), "file is not a database");
}

TEST(SQLite, FileDatabasesRunInWALWithNormalSync) {
  std::string path = TempDir() + "/wal.db";
  auto db = Open("sqlite3", path);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  ASSERT_FALSE((*db)->Exec(Bg(), "CREATE TABLE t (n INT)").error());
  ASSERT_FALSE((*db)->Exec(Bg(), "INSERT INTO t VALUES (1)").error());
  auto mode = (*db)->QueryRow(Bg(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->String(), "wal");
  // synchronous: 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA; a setting of each connection.
  auto sync = (*db)->QueryRow(Bg(), "PRAGMA synchronous");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->AsInt(), 1);
  // Checked while the database is open, since SQLite normally deletes the log when the last
  // connection closes.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  (void)(*db)->Close();

  // The words are given in lower case and still accepted, because the driver upper-cases them
  // before comparing with its lists.
  auto legacy = Open("sqlite3", "file:" + TempDir() + "/legacy.db?_journal_mode=delete&_synchronous=full");
  ASSERT_TRUE(legacy.ok()) << legacy.error().Text();
  EXPECT_EQ((*legacy)->QueryRow(Bg(), "PRAGMA journal_mode")->String(), "delete");
  EXPECT_EQ((*legacy)->QueryRow(Bg(), "PRAGMA synchronous")->AsInt(), 2);
  (void)(*legacy)->Close();

  // Only the listed words reach the PRAGMA text.
  auto bad = Open("sqlite3", "file:" + TempDir() + "/bad.db?_synchronous=off;DROP");
  // The whole value is compared with the list, so "off;DROP" is refused even though it begins with
  // a valid word.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "sqlite: unknown _synchronous value");
}

TEST(SQLite, RemovingADatabaseRemovesItsSideFiles) {
  std::string dir = TempDir();
  std::string path = dir + "/gone.db";
  {
    auto db = Open("sqlite3", path);
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Exec(Bg(), "CREATE TABLE t (n INT)").error());
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    // Written by hand because a database in WAL mode does not leave a rollback journal of its own.
    std::ofstream(path + "-journal") << "stale";
    EXPECT_FALSE(RemoveSQLiteFiles(path));
    (void)(*db)->Close();
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  EXPECT_FALSE(RemoveSQLiteFiles(path)) << "nothing left to remove is no error";
  // A folder in the file's place makes unlink fail with something other than "no such file". The
  // side files are missing, which is ignored, so the error returned is the one for the main path.
  ASSERT_EQ(::mkdir((dir + "/busy.db").c_str(), 0700), 0);
  std::ofstream(dir + "/busy.db/x") << "x";
  auto err = RemoveSQLiteFiles(dir + "/busy.db");
  EXPECT_EQ(err.Text(), "remove " + dir + "/busy.db: is a directory");
}

TEST(Mock, IsInMemoryAndPrivate) {
  std::string dir = TempDir();
  // Any file created under a relative name would now land in this folder. The rmdir at the end
  // succeeds only on an empty folder, which proves that none was made; leaving the folder first
  // keeps the process out of a deleted directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  auto a = Open("mock", "");
  auto b = Open("mock", "");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->Exec(Bg(), "CREATE TABLE m (x INT)").error());
  EXPECT_TRUE((*b)->Exec(Bg(), "INSERT INTO m VALUES (1)").error());  // b has no table m
  // Nothing was written to disk.
  EXPECT_EQ(chdir("/"), 0);
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST(Open, UnknownDriverAndBadServer) {
  auto r = Open("mysql", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sql: unknown driver \"mysql\"");
  // A host starting with a slash is a socket folder, and this one does not exist. The failure must
  // come from Open itself, so Open has to try a connection. Only the folder name is looked for, as
  // the rest of the wording is not fixed here.
  auto pg = Open("postgres", "host=/nonexistent-socket-dir port=1 user=x connect_timeout=2");
  ASSERT_FALSE(pg.ok());
  EXPECT_NE(pg.error().Text().find("/nonexistent-socket-dir"), std::string::npos)
      << pg.error().Text();
}

// Placeholders are numbered only where they stand in plain SQL. In the third case the marks in the
// string, the quoted name and the line comment stay as they are, so the two real ones become $1
// and $2, the second after the newline that ends the comment.
TEST(Rebind, Cases) {
  struct Case {
    const char* in;
    const char* pg;
  } cases[] = {
      {"SELECT * FROM files WHERE a = ? AND b = ?", "SELECT * FROM files WHERE a = $1 AND b = $2"},
      {"INSERT INTO t (a,b) VALUES (?,?)", "INSERT INTO t (a,b) VALUES ($1,$2)"},
      {"SELECT '?' , \"col?\" , ? -- what?\n, ?", "SELECT '?' , \"col?\" , $1 -- what?\n, $2"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT $$ ? $$, $tag$ ? $tag$, ? /* ? */", "SELECT $$ ? $$, $tag$ ? $tag$, $1 /* ? */"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rebind("postgres", c.in), c.pg) << c.in;
    // SQLite understands ? itself, so for these drivers the text must come back unchanged.
    EXPECT_EQ(Rebind("sqlite3", c.in), c.in);
    EXPECT_EQ(Rebind("mock", c.in), c.in);
  }
}

}  // namespace
}  // namespace rowsmith::sqldb
