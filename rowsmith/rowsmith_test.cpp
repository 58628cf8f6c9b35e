/*
 * Checks the generated SQL in two ways: by comparing it with texts written out in full, and by
 * running it on a real SQLite file and a PostgreSQL schema. The records in namespace gen supply
 * the field kinds and tags that CreateTable branches on, and kFileIndexes drives both the naming
 * test and the schema set-up. In the Execute tests CreateSchema has to come before Exercise, which
 * inserts, reads, updates and counts a single row. Exercise expects an empty table, since it
 * checks exact row counts.
 */
#include "rowsmith/rowsmith.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "rowsmith/dbstruct/dbstruct.hpp"
#include "rowsmith/selectbuilder/selectbuilder.hpp"
#include "rowsmith/sqldb/pgtest.hpp"
#include "rowsmith/sqldb/sqldb.hpp"

namespace gen {

// The shape of the engine's file record: the table it describes is the
// table the engine creates.
struct Entry {
  int64_t ID = 0;
  int64_t FileID = 0;
  bool Current = false;
  int64_t GroupID = 0;
  bool IsDir = false;
  std::string Path;
  std::string Hash;
  std::string Name;
  std::string Dir;
  int64_t Size = 0;
  int64_t MetadataVersion = 0;
  std::string Metadata;
  base::Time ModTime;
  base::Time ChangeTime;
  uint32_t Mode = 0;
  bool Deleted = false;
  bool LocalUpdated = false;
  base::Time ServerUpdatedAt;
  base::Time LocalUpdatedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};
// Fields are listed in the order the columns must have in the expected tables. ID and Current have
// no db tag, so their columns id and current come from the field names. The rowsmith_dbtype tags
// on Metadata, CreatedAt and UpdatedAt select the special column types and the trigger.
ROWSMITH_RECORD(
    Entry, ROWSMITH_FIELD(ID, R"(rowsmith_access:"hidden")"),
    ROWSMITH_FIELD(FileID, R"(db:"file_id" rowsmith_access:"readonly")"),
    ROWSMITH_FIELD(Current, R"(rowsmith_access:"hidden" rowsmith_current:"FileID")"),
    ROWSMITH_FIELD(GroupID, R"(db:"group_id")"), ROWSMITH_FIELD(IsDir, R"(db:"is_dir")"),
    ROWSMITH_FIELD(Path, R"(db:"path")"), ROWSMITH_FIELD(Hash, R"(db:"hash")"),
    ROWSMITH_FIELD(Name, R"(db:"name")"), ROWSMITH_FIELD(Dir, R"(db:"dir")"),
    ROWSMITH_FIELD(Size, R"(db:"size")"),
    ROWSMITH_FIELD(MetadataVersion, R"(db:"metadata_version")"),
    ROWSMITH_FIELD(Metadata, R"(db:"metadata" rowsmith_dbtype:"json")"),
    ROWSMITH_FIELD(ModTime, R"(db:"modtime")"), ROWSMITH_FIELD(ChangeTime, R"(db:"changetime")"),
    ROWSMITH_FIELD(Mode, R"(db:"mode")"), ROWSMITH_FIELD(Deleted, R"(db:"deleted")"),
    ROWSMITH_FIELD(LocalUpdated, R"(db:"local_updated")"),
    ROWSMITH_FIELD(ServerUpdatedAt, R"(db:"server_updated_at")"),
    ROWSMITH_FIELD(LocalUpdatedAt, R"(db:"local_updated_at")"),
    ROWSMITH_FIELD(CreatedAt,
                   R"(db:"created_at" rowsmith_access:"hidden" rowsmith_dbtype:"timestamp_now")"),
    ROWSMITH_FIELD(
        UpdatedAt,
        R"(db:"updated_at" rowsmith_access:"hidden" rowsmith_dbtype:"timestamp_current")"))

struct OnlyIndex {
  int64_t ID = 0;
};
// With no field besides the index, the field loop of CreateTable adds nothing after the primary
// key.
ROWSMITH_RECORD(OnlyIndex, ROWSMITH_FIELD(ID, ""))

struct Odd {
  int64_t ID = 0;
  std::string Doc;
  base::Time Gone;
  // Gets no column while empty and the column type of its content once filled; the test uses it
  // both ways.
  rowsmith::structs::Value Open;
  // Together with Small this shows that narrow number types get the same column types as wide
  // ones.
  float Share = 0;
  uint8_t Small = 0;
};
ROWSMITH_RECORD(Odd, ROWSMITH_FIELD(ID, ""), ROWSMITH_FIELD(Doc, R"(rowsmith_dbtype:"json")"),
                ROWSMITH_FIELD(Gone, R"(rowsmith_dbtype:"timestamp_null")"),
                ROWSMITH_FIELD(Open, ""), ROWSMITH_FIELD(Share, ""), ROWSMITH_FIELD(Small, ""))

struct WithList {
  int64_t ID = 0;
  // CreateTable has no column type for a list, so this record leads to its error return.
  std::vector<std::string> Tags;
};
ROWSMITH_RECORD(WithList, ROWSMITH_FIELD(ID, ""), ROWSMITH_FIELD(Tags, ""))

}  // namespace gen

namespace rowsmith {
namespace {

using base::Context;

// Each expected text is spelled out in full, so any change in column order, type or spacing fails
// the comparison. A change to Entry needs the same change here and in kPostgresTable.
const char* kSQLiteTable =
    "CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY, file_id INT, current BOOL, "
    "group_id INT, is_dir BOOL, path TEXT, hash TEXT, name TEXT, dir TEXT, size INT, "
    "metadata_version INT, metadata TEXT, modtime TIMESTAMP, changetime TIMESTAMP, mode INT, "
    "deleted BOOL, local_updated BOOL, server_updated_at TIMESTAMP, local_updated_at TIMESTAMP, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP)";
// The tabs and line breaks are part of the comparison; lines are joined by a line break, with none
// after the last.
const char* kSQLiteTrigger =
    "CREATE TRIGGER [update_files_updated_at]\n"
    "\t\t\t  AFTER UPDATE\n"
    "\t\t\t    ON files\n"
    "\t\t\t  BEGIN\n"
    "\t\t\t    UPDATE files SET updated_at=STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW') WHERE id=NEW.id;\n"
    "\t\t\t  END;";
// Differs from the SQLite table in the key type, BIGINT for INT, JSONB for the json field, and NOT
// NULL on the two defaulted timestamps.
const char* kPostgresTable =
    "CREATE TABLE IF NOT EXISTS files (id BIGSERIAL PRIMARY KEY, file_id BIGINT, current BOOL, "
    "group_id BIGINT, is_dir BOOL, path TEXT, hash TEXT, name TEXT, dir TEXT, size BIGINT, "
    "metadata_version BIGINT, metadata JSONB, modtime TIMESTAMP, changetime TIMESTAMP, mode "
    "BIGINT, deleted BOOL, local_updated BOOL, server_updated_at TIMESTAMP, local_updated_at "
    "TIMESTAMP, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP NOT "
    "NULL DEFAULT CURRENT_TIMESTAMP)";
// The blank after "now();" is in the generated text as well and has to stay.
const char* kPostgresFunction =
    "CREATE OR REPLACE FUNCTION update_updated_at_column()\n"
    "\t\t\tRETURNS TRIGGER AS $$\n"
    "\t\t\tBEGIN\n"
    "\t\t\t   NEW.updated_at = now(); \n"
    "\t\t\t   RETURN NEW;\n"
    "\t\t\tEND;\n"
    "\t\t\t$$ language 'plpgsql';";
// Ends in two tabs because the last of the joined lines holds nothing else.
const char* kPostgresTrigger =
    "CREATE TRIGGER update_files_updated_at \n"
    "\t\t\t\tBEFORE UPDATE\n"
    "\t\t\t\tON files \n"
    "\t\t\t\tFOR EACH ROW \n"
    "\t\t\t\tEXECUTE PROCEDURE update_updated_at_column();\n"
    "\t\t";

TEST(CreateTable, FileTableForBothDrivers) {
  // The sqlite3 half goes through dbstruct, which turns the field name "ID" into the column name;
  // the postgres half passes the column name and the record directly.
  auto s = dbstruct::New(gen::Entry{}, "files", "ID");
  auto lite = CreateTable("sqlite3", "files", s.IndexDBName(), s.InputStruct);
  ASSERT_TRUE(lite.ok()) << lite.error().Text();
  // Comparing whole vectors checks the number and order of the statements too.
  EXPECT_EQ(*lite, (std::vector<std::string>{kSQLiteTable, kSQLiteTrigger}));
  auto pg = CreateTable("postgres", "files", "id", gen::Entry{});
  ASSERT_TRUE(pg.ok()) << pg.error().Text();
  EXPECT_EQ(*pg, (std::vector<std::string>{kPostgresTable, kPostgresFunction, kPostgresTrigger}));
}

TEST(CreateTable, ColumnTypesAndEdges) {
  // All fields hold their defaults. A zero time is still a time value, so "gone" gets a column,
  // while the empty Open does not.
  gen::Odd odd;
  auto lite = CreateTable("sqlite3", "odd", "id", odd);
  ASSERT_TRUE(lite.ok());
  // The empty open-typed field has no column.
  EXPECT_EQ(*lite, (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS odd (id INTEGER PRIMARY "
                                             "KEY, doc TEXT, gone TIMESTAMP NULL, share REAL, "
                                             "small INT)"}));
  // Now that Open holds a string, its column appears as TEXT between gone and share, its place in
  // field order.
  odd.Open = structs::Value("x");
  auto pg = CreateTable("postgres", "odd", "id", odd);
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(*pg, (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS odd (id BIGSERIAL PRIMARY "
                                           "KEY, doc JSONB, gone TIMESTAMP NULL, open TEXT, share "
                                           "NUMERIC, small BIGINT)"}));
  auto only = CreateTable("sqlite3", "t", "id", gen::OnlyIndex{});
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(*only,
            (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY)"}));
  gen::WithList wl;
  // The error text prints the field's value and not its name, so these two entries come back as
  // "[a b]".
  wl.Tags = {"a", "b"};
  auto list = CreateTable("sqlite3", "t", "id", wl);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Text(), "createTable type unknown: [a b]");
}

TEST(Statements, OtherDriversAreNotImplemented) {
  // The names in the wrong case show that the comparison is exact; the empty one leaves a message
  // that ends in a blank.
  for (const char* d : {"mock", "SQLite3", "Postgres", "mysql", ""}) {
    // Entry has a timestamp_current field, yet the error says "create table" and not
    // "UpdateTrigger", as the driver is refused before any field is looked at.
    auto t = CreateTable(d, "files", "id", gen::Entry{});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(),
              std::string("create table error: database type not implemented: ") + d);
    EXPECT_EQ(AddCurrentTrigger(d, "files", "id", "updated_at").error().Text(),
              std::string("UpdateTrigger error: database type not implemented: ") + d);
    EXPECT_EQ(IndexSQL(d, "btree", false, "files", {"path"}, "").error().Text(),
              std::string("IndexSQL error: database type not implemented: ") + d);
    EXPECT_EQ(VacuumFull(d).error().Text(),
              std::string("VacuumFull error: database type not implemented: ") + d);
  }
  EXPECT_EQ(*VacuumFull("sqlite3"), "VACUUM");
  EXPECT_EQ(*VacuumFull("postgres"), "VACUUM FULL");
}

TEST(Statements, InsertAndUpdateFromMap) {
  using structs::Value;
  // The index sorts first here, so the test shows it being skipped by the insert and moved from
  // first to last by the update: 7 goes behind "a.txt" and 3.
  ColumnMap m = {{"id", Value(int64_t{7})}, {"path", Value("a.txt")}, {"size", Value(int64_t{3})}};
  Statement ins = InsertFromMap("files", "id", m);
  EXPECT_EQ(ins.Text, "INSERT INTO files (path,size) VALUES (?,?)");
  EXPECT_EQ(ins.Values, (Args{Value("a.txt"), Value(int64_t{3})}));
  Statement up = UpdateFromMap("files", "id", m);
  EXPECT_EQ(up.Text, "UPDATE files SET path = ?,size = ? WHERE id = ?");
  EXPECT_EQ(up.Values, (Args{Value("a.txt"), Value(int64_t{3}), Value(int64_t{7})}));

  ColumnMap onlyIndex = {{"id", Value(int64_t{7})}};
  EXPECT_EQ(InsertFromMap("files", "id", onlyIndex).Text, "INSERT INTO files () VALUES ()");
  EXPECT_TRUE(InsertFromMap("files", "id", onlyIndex).Values.empty());
  Statement up2 = UpdateFromMap("files", "id", onlyIndex);
  EXPECT_EQ(up2.Text, "UPDATE files SET  WHERE id = ?");
  EXPECT_EQ(up2.Values, (Args{Value(int64_t{7})}));

  // The text has two "?", so a NULL has to stand in for the absent index to keep the values in
  // step.
  Statement noIndex = UpdateFromMap("files", "id", {{"path", Value("p")}});
  ASSERT_EQ(noIndex.Values.size(), 2u);
  EXPECT_TRUE(noIndex.Values[1].IsNull());
}

// The columns, where-text and unique flag are inputs to IndexSQL, and name is the index name
// expected back. Each name is also looked for in the SQLite catalogue later on.
struct IndexCase {
  std::vector<std::string> columns;
  const char* where;
  bool unique;
  const char* name;
};

// The engine's twelve indexes.
const IndexCase kFileIndexes[] = {
    {{"file_id"}, "", false, "files_file_id_idx"},
    {{"current"}, "", false, "files_current_idx"},
    {{"group_id"}, "", false, "files_group_id_idx"},
    {{"is_dir"}, "", false, "files_is_dir_idx"},
    {{"path"}, "", false, "files_path_idx"},
    {{"hash"}, "", false, "files_hash_idx"},
    {{"name"}, "", false, "files_name_idx"},
    {{"dir"}, "", false, "files_dir_idx"},
    {{"deleted"}, "", false, "files_deleted_idx"},
    {{"server_updated_at"}, "", false, "files_server_updated_at_idx"},
    {{"id"},
     "WHERE current=TRUE and deleted=FALSE",
     false,
     "files_id_w_currenttrueanddeletedfalse_idx"},
    {{"group_id", "path"}, "WHERE current=TRUE", true, "files_u_group_id_path_w_currenttrue_idx"},
};

// Keeps the expected column list independent of the Join that the generator itself uses.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + v[i];
  return s;
}

TEST(Statements, IndexNamesAndTexts) {
  for (const auto& c : kFileIndexes) {
    auto lite = IndexSQL("sqlite3", "btree", c.unique, "files", c.columns, c.where);
    ASSERT_TRUE(lite.ok());
    // A plain index has two blanks after CREATE, and an empty where-text leaves one blank at the
    // end of the statement.
    EXPECT_EQ(*lite, std::string("CREATE ") + (c.unique ? "UNIQUE" : "") + " INDEX IF NOT EXISTS " +
                         c.name + " ON files (" + Joined(c.columns) + ") " + c.where);
    auto pg = IndexSQL("postgres", "btree", c.unique, "files", c.columns, c.where);
    ASSERT_TRUE(pg.ok());
    EXPECT_EQ(*pg, std::string("CREATE ") + (c.unique ? "UNIQUE" : "") + " INDEX IF NOT EXISTS " +
                       c.name + " ON files USING btree (" + Joined(c.columns) + ") " + c.where);
  }
  EXPECT_EQ(*IndexSQL("sqlite3", "btree", false, "files", {"path"}, ""),
            "CREATE  INDEX IF NOT EXISTS files_path_idx ON files (path) ");
  // The index type may be empty for sqlite3, whose text has no USING part.
  EXPECT_EQ(*IndexSQL("sqlite3", "", true, "files", {"group_id", "path"}, "WHERE current=TRUE"),
            "CREATE UNIQUE INDEX IF NOT EXISTS files_u_group_id_path_w_currenttrue_idx ON files "
            "(group_id, path) WHERE current=TRUE");
}

TEST(Statements, IndexTitlesAndLongNames) {
  // Longer than 58 characters and in mixed case, to show that a given title is neither cut nor
  // lower-cased.
  std::string title = "My_Very_Long_Index_Title_That_Goes_On_And_On_Far_Beyond_Fifty_Eight";
  EXPECT_EQ(*IndexSQLWithTitle(title, "sqlite3", "", false, "t", {"a"}, ""),
            "CREATE  INDEX IF NOT EXISTS " + title + " ON t (a) ");
  // 58 characters at most; the cut may leave a trailing "_".
  auto cut = IndexSQL("sqlite3", "", false, "files",
                      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbb"}, "");
  ASSERT_TRUE(cut.ok());
  // "files_" takes 6 characters, the run of "a" 51 and the "_" after it is the 58th, so "bbbb" and
  // "idx" are lost from the name but the column list stays whole.
  EXPECT_EQ(
      *cut,
      "CREATE  INDEX IF NOT EXISTS files_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_ "
      "ON files (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, bbbb) ");
}

TEST(Statements, EscapedSnakeCase) {
  // The cases cover folding and trimming, punctuation that vanishes without leaving a separator
  // ("a-b.c(d)" gives "abcd"), and input of which nothing remains.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"WHERE current=TRUE", "where_currenttrue"},
      {"  a  b  ", "a_b"},
      {"__x__y__", "x_y"},
      {"files__u___path", "files_u_path"},
      {"Größe = 1", "gre_1"},
      {"a-b.c(d)", "abcd"},
      {"", ""},
      {"___", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapedSnakeCase(c.in), c.out) << c.in;
}

// Running the generated statements on real databases.

Context Bg() { return Context::Background(); }

// Without these two entries the INSERT does not mention the columns, so the database's defaults
// fill them; otherwise the record's own unset times would be sent. The id may stay, as
// InsertFromMap skips it.
ColumnMap InsertMap(const gen::Entry& e) {
  ColumnMap m = structs::DBMap(e);
  m.erase("created_at");
  m.erase("updated_at");
  return m;
}

// Two samples with the same path agree in group and path and are both current, which is just what
// the unique index forbids. Exercise relies on this and on the group 5 and size 3 set here.
gen::Entry Sample(const std::string& path) {
  gen::Entry e;
  e.FileID = 1;
  e.Current = true;
  e.GroupID = 5;
  e.Path = path;
  e.Name = path;
  e.Hash = "h";
  e.Size = 3;
  // The column is JSONB on PostgreSQL, which refuses an empty string, so this has to be valid
  // JSON.
  e.Metadata = "{}";
  e.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  e.Mode = 0644;
  // The fraction is read back and compared exactly. PostgreSQL timestamps hold microseconds, so a
  // finer one would not come back equal.
  e.LocalUpdatedAt = base::Time::Date(2024, 3, 6, 1, 2, 3, 250000);
  return e;
}

// Creates the table, its trigger and its indexes twice over; the second
// round may fail only with "already exists" (the trigger has no IF NOT EXISTS).
void CreateSchema(sqldb::DB& db, const std::string& driver) {
  for (int round = 0; round < 2; round++) {
    auto stmts = CreateTable(driver, "files", "id", gen::Entry{});
    // A fatal assertion in a helper ends only the helper; the calling test carries on with
    // whatever part of the schema exists.
    ASSERT_TRUE(stmts.ok());
    for (const auto& s : *stmts) {
      auto r = db.Exec(Bg(), s);
      // In the second round the table is covered by IF NOT EXISTS and the PostgreSQL function by
      // OR REPLACE, which leaves the trigger as the statement that may fail.
      if (round == 1 && !r.ok()) {
        EXPECT_NE(r.error().Text().find("already exists"), std::string::npos) << r.error().Text();
      } else {
        ASSERT_TRUE(r.ok()) << s << ": " << r.error().Text();
      }
    }
    for (const auto& c : kFileIndexes) {
      auto s = IndexSQL(driver, "btree", c.unique, "files", c.columns, c.where);
      ASSERT_TRUE(s.ok());
      // No failure is allowed in either round, because the index statements carry IF NOT EXISTS
      // for both drivers.
      ASSERT_FALSE(db.Exec(Bg(), *s).error()) << *s;
    }
  }
}

// Insert, read back, update (the trigger stamps updated_at), refuse a second
// current row, count with the builder, vacuum.
void Exercise(sqldb::DB& db, const std::string& driver) {
  gen::Entry a = Sample("a.txt");
  Statement ins = InsertFromMap("files", "id", InsertMap(a));
  ASSERT_FALSE(db.Exec(Bg(), ins.Text, ins.Values).error());

  auto rows = db.Select<gen::Entry>(Bg(), "SELECT * FROM files");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  gen::Entry got = (*rows)[0];
  // The id was not part of the INSERT, so a positive value shows that the database assigned it.
  EXPECT_GT(got.ID, 0);
  EXPECT_EQ(got.Path, "a.txt");
  EXPECT_EQ(got.Mode, 0644u);
  EXPECT_EQ(got.ModTime, a.ModTime);
  EXPECT_EQ(got.LocalUpdatedAt, a.LocalUpdatedAt);
  // Sample leaves this field unset, and it has to come back as the zero time.
  EXPECT_TRUE(got.ServerUpdatedAt.IsZero());
  EXPECT_FALSE(got.CreatedAt.IsZero());  // the database's default
  base::Time firstUpdated = got.UpdatedAt;
  EXPECT_FALSE(firstUpdated.IsZero());

  // A second current row for the same path is refused by the unique index.
  Statement dup = InsertFromMap("files", "id", InsertMap(Sample("a.txt")));
  base::Error e = db.Exec(Bg(), dup.Text, dup.Values).error();
  ASSERT_TRUE(e);
  // SQLite writes the word in capitals and PostgreSQL in small letters, so either spelling will
  // do.
  EXPECT_TRUE(e.Text().find("UNIQUE") != std::string::npos ||
              e.Text().find("unique") != std::string::npos)
      << e.Text();

  std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the trigger's clock has ms
  got.Size = 4;
  ColumnMap um = structs::DBMap(got);
  // With the column gone from SET, a later updated_at can only come from the trigger. The id stays
  // in the map, because UpdateFromMap takes the WHERE value from it.
  um.erase("updated_at");
  Statement up = UpdateFromMap("files", "id", um);
  auto ur = db.Exec(Bg(), up.Text, up.Values);
  ASSERT_TRUE(ur.ok()) << ur.error().Text();
  // On SQLite the trigger runs an UPDATE of its own, which must not add to this count.
  EXPECT_EQ(ur->RowsAffected, 1);
  gen::Entry after;
  auto found = db.Get(Bg(), after, "SELECT * FROM files WHERE id = ?", {structs::Value(got.ID)});
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(after.Size, 4);
  // Depends on the pause before the update; without it both stamps could fall in the same
  // millisecond.
  EXPECT_GT(after.UpdatedAt, firstUpdated);

  // The conditions fit the one stored row: it is current, in group 5 and not deleted, and the
  // duplicate was refused, so the count is 1.
  auto sb = selectbuilder::New("files");
  sb.AddWhereColumn("current", structs::Value(true));
  sb.AddWhereColumn("group_id", structs::Value(int64_t{5}));
  sb.AddWhereColumn("deleted", structs::Value(false));
  auto [text, params] = sb.Select("COUNT(*)");
  auto n = db.QueryRow(Bg(), text, params);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->AsInt(), 1);
  // Asks the same builder for another expression, so the same conditions and their values apply.
  auto sum = db.QueryRow(Bg(), sb.Select("SUM(size)").first, sb.Params);
  ASSERT_TRUE(sum.ok());
  int64_t total = 0;
  // PostgreSQL's SUM over a BIGINT column is not an integer type, so the value goes through a
  // conversion here, while COUNT can be read directly.
  ASSERT_FALSE(structs::AssignInt(total, *sum, INT64_MIN, INT64_MAX));  // numeric on PostgreSQL
  // One row whose size the update changed from 3 to 4.
  EXPECT_EQ(total, 4);

  // Neither database allows VACUUM inside a transaction, so it has to be run directly on db.
  auto vac = VacuumFull(driver);
  ASSERT_TRUE(vac.ok());
  EXPECT_FALSE(db.Exec(Bg(), *vac).error());
}

TEST(Execute, SQLite) {
  std::string dir = sqldb::pgtest::TempDir();
  ASSERT_FALSE(dir.empty());
  auto db = sqldb::Open("sqlite3", dir + "/files.db");
  ASSERT_TRUE(db.ok()) << db.error().Text();
  CreateSchema(**db, "sqlite3");
  // What SQLite stores: the table, the trigger and the twelve indexes.
  auto names = (*db)->Query(Bg(), "SELECT type, name FROM sqlite_master ORDER BY type, name");
  ASSERT_TRUE(names.ok());
  // Names are split by type, and whatever is neither index nor trigger counts as a table, so an
  // unexpected object fails the check on tables. One entry for each also shows that the second
  // round of CreateSchema added nothing.
  std::vector<std::string> indexes, triggers, tables;
  while (names->Next()) {
    std::string type = names->Values()[0].AsText(), name = names->Values()[1].AsText();
    (type == "index" ? indexes : type == "trigger" ? triggers : tables).push_back(name);
  }
  EXPECT_EQ(tables, std::vector<std::string>{"files"});
  EXPECT_EQ(triggers, std::vector<std::string>{"update_files_updated_at"});
  // The primary key adds no entry, because an INTEGER PRIMARY KEY in SQLite is the row id itself
  // and needs no separate index.
  std::vector<std::string> want;
  for (const auto& c : kFileIndexes) want.push_back(c.name);
  // The query returns names in byte order, which is how std::sort orders strings, so the lists can
  // be compared directly.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(indexes, want);
  Exercise(**db, "sqlite3");
}

TEST(Execute, Postgres) {
  auto dsn = sqldb::pgtest::FreshSchema();
  ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
  auto db = sqldb::Open("postgres", *dsn);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  CreateSchema(**db, "postgres");
  // Limited to the current schema, so that a files table in another schema of the same database is
  // not counted.
  auto n = (*db)->QueryRow(Bg(),
                           "SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'files' AND "
                           "schemaname = current_schema()");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->AsInt(), 13);  // twelve and the primary key
  Exercise(**db, "postgres");
}

}  // namespace
}  // namespace rowsmith
