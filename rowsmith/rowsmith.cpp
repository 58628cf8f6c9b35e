/*
 * Builds SQL text by formatting names into fixed templates chosen by the driver name, and returns
 * an error value for a driver or field type that has no template. CreateTable walks the record's
 * fields and hands timestamp_current columns to AddCurrentTrigger, whose statements it appends
 * after the table's. The two map functions make one pass over the sorted map, so placeholders and
 * values grow in step. The index functions derive a name through EscapedSnakeCase when none is
 * given. No SQL is run here, and the one static is a start-up check.
 */
#include "rowsmith/rowsmith.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "rowsmith/cryptotools/cryptotools.hpp"

namespace rowsmith {

namespace {

using base::Error;
using base::Join;
using structs::Kind;

// The secure random source is checked once when the process starts, before
// anything else can depend on it.
[[maybe_unused]] const bool kRandomChecked = [] {
  cryptotools::MustCheckRandomSource();
  return true;
}();

Error NotImplemented(std::string_view what, std::string_view driverName) {
  return Error(base::ErrorKind::Invalid,
               fmt::format("{} error: database type not implemented: {}", what, driverName));
}

}  // namespace

base::Result<std::vector<std::string>> CreateTable(std::string_view driverName,
                                                   std::string_view tableName,
                                                   std::string_view indexName,
                                                   structs::ConstRecord record) {
  bool pg = driverName == "postgres";
  // Checked before any text is built, so from here on "not pg" means sqlite3 and the pg flag alone
  // selects the types.
  if (driverName != "sqlite3" && !pg) return NotImplemented("create table", driverName);
  std::string text = fmt::format("CREATE TABLE IF NOT EXISTS {} (", tableName);
  // The primary key comes first wherever its field stands in the record.
  text += fmt::format("{} {}", indexName, pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY");
  std::vector<std::string> triggers;
  for (const auto& f : record.table().Fields()) {
    std::string column = structs::DBNameFromField(f);
    // Already written as the primary key. The comparison is between column names, so indexName has
    // to be "id" here, not the field name "ID".
    if (column == indexName) continue;
    // The kind comes from the value this record holds, so an open-typed field takes its column
    // type from its content: holding "x" it becomes TEXT.
    Value v = record.Get(f);
    if (v.kind() == Kind::Invalid) continue;  // an open-typed field that holds nothing
    std::string_view dbtype = f.Tag("rowsmith_dbtype");
    std::string_view type;
    Kind k = v.kind();
    if (k == Kind::String) {
      // && binds tighter than ?:, so JSONB needs both the json tag and postgres; a json field on
      // sqlite3 is TEXT.
      type = dbtype == "json" && pg ? "JSONB" : "TEXT";
    } else if (structs::IsIntegerKind(k)) {
      // Width plays no part: a uint8_t field gets BIGINT on postgres just as an int64_t does.
      type = pg ? "BIGINT" : "INT";
    } else if (structs::IsFloatKind(k)) {
      type = pg ? "NUMERIC" : "REAL";
    } else if (k == Kind::Bool) {
      type = "BOOL";
    } else if (k == Kind::Time) {
      // Both tags give the column a default for inserts; timestamp_current also needs a trigger,
      // since a default does nothing on update.
      if (dbtype == "timestamp_now" || dbtype == "timestamp_current") {
        type = pg ? "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"
                  : "TIMESTAMP DEFAULT CURRENT_TIMESTAMP";
        if (dbtype == "timestamp_current") {
          auto t = AddCurrentTrigger(driverName, tableName, indexName, column);
          // AddCurrentTrigger accepts the same two drivers as the check at the top, so this fails
          // only if the two drift apart.
          if (!t.ok()) return t.error();
          for (auto& s : *t) triggers.push_back(std::move(s));
        }
      } else if (dbtype == "timestamp_null") {
        type = "TIMESTAMP NULL";
      } else {
        type = "TIMESTAMP";
      }
    } else {
      return Error(base::ErrorKind::Invalid, "createTable type unknown: " + v.String());
    }
    text += fmt::format(", {} {}", column, type);
  }
  text += ")";
  std::vector<std::string> out;
  out.push_back(std::move(text));
  // Triggers follow the table because they refer to it; run the list from front to back.
  for (auto& t : triggers) out.push_back(std::move(t));
  return out;
}

// SQLite gets one statement that updates the row a second time, finding it by indexName.
// PostgreSQL gets a function and a trigger that change NEW before the row is stored, so indexName
// is not used there.
base::Result<std::vector<std::string>> AddCurrentTrigger(std::string_view driverName,
                                                         std::string_view tableName,
                                                         std::string_view indexName,
                                                         std::string_view columnName) {
  if (driverName == "sqlite3") {
    std::vector<std::string> lines = {
        fmt::format("CREATE TRIGGER [update_{}_{}]", tableName, columnName),
        "\t\t\t  AFTER UPDATE",
        fmt::format("\t\t\t    ON {}", tableName),
        "\t\t\t  BEGIN",
        fmt::format(
            "\t\t\t    UPDATE {} SET {}=STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW') WHERE {}=NEW.{};",
            tableName, columnName, indexName, indexName),
        "\t\t\t  END;",
    };
    // One element holds the whole trigger, with a semicolon inside its body, so it must not be
    // split at semicolons before it is run.
    return std::vector<std::string>{Join(lines, "\n")};
  }
  if (driverName == "postgres") {
    // The function is named after the column alone, so tables that share a column name share the
    // function, and OR REPLACE lets each of them create it again.
    std::vector<std::string> function = {
        fmt::format("CREATE OR REPLACE FUNCTION update_{}_column()", columnName),
        "\t\t\tRETURNS TRIGGER AS $$",
        "\t\t\tBEGIN",
        fmt::format("\t\t\t   NEW.{} = now(); ", columnName),
        "\t\t\t   RETURN NEW;",
        "\t\t\tEND;",
        "\t\t\t$$ language 'plpgsql';",
    };
    std::vector<std::string> trigger = {
        fmt::format("CREATE TRIGGER update_files_{} ", columnName),
        "\t\t\t\tBEFORE UPDATE",
        fmt::format("\t\t\t\tON {} ", tableName),
        "\t\t\t\tFOR EACH ROW ",
        fmt::format("\t\t\t\tEXECUTE PROCEDURE update_{}_column();", columnName),
        "\t\t",
    };
    // The function goes first because the trigger names it.
    return std::vector<std::string>{Join(function, "\n"), Join(trigger, "\n")};
  }
  return NotImplemented("UpdateTrigger", driverName);
}

Statement InsertFromMap(std::string_view tableName, std::string_view indexName,
                        const ColumnMap& m) {
  std::vector<std::string> columns, marks;
  Statement st;
  for (const auto& [column, value] : m) {
    // Left out so that the database assigns the key.
    if (column == indexName) continue;
    columns.push_back(column);
    marks.push_back("?");
    st.Values.push_back(value);
  }
  st.Text = fmt::format("INSERT INTO {} ({}) VALUES ({})", tableName, Join(columns, ","),
                        Join(marks, ","));
  return st;
}

Statement UpdateFromMap(std::string_view tableName, std::string_view indexName,
                        const ColumnMap& m) {
  std::vector<std::string> sets;
  Statement st;
  Value index;  // NULL when the map has no index entry
  for (const auto& [column, value] : m) {
    if (column == indexName) {
      index = value;
      continue;
    }
    sets.push_back(column + " = ?");
    st.Values.push_back(value);
  }
  // Pushed even when NULL, to keep one value for each "?". With NULL the WHERE matches no row, as
  // "id = NULL" is not true in SQL.
  st.Values.push_back(index);
  st.Text = fmt::format("UPDATE {} SET {} WHERE {} = ?", tableName, Join(sets, ","), indexName);
  return st;
}

std::string EscapedSnakeCase(std::string_view text) {
  std::string s;
  for (char c : text) {
    // Tests single bytes, so a UTF-8 letter such as "ö" loses all of its bytes and leaves nothing
    // behind.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == ' ';
    if (!keep) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
    s += c;
  }
  // Folding has to follow the filter, because a dropped character can bring two "_" together:
  // "Größe = 1" is "gre__1" at this point and ends as "gre_1".
  std::string folded;
  for (char c : s) {
    if (c == '_' && !folded.empty() && folded.back() == '_') continue;
    folded += c;
  }
  size_t b = folded.find_first_not_of('_');
  // Nothing but "_" is left, or nothing at all; without this return, substr would get npos as its
  // start and throw.
  if (b == std::string::npos) return "";
  size_t e = folded.find_last_not_of('_');
  return folded.substr(b, e - b + 1);
}

base::Result<std::string> IndexSQLWithTitle(std::string_view indexTitle,
                                            std::string_view driverName, std::string_view indexType,
                                            bool isUnique, std::string_view tableName,
                                            const std::vector<std::string>& indexColumns,
                                            std::string_view whereString) {
  std::string name(indexTitle);
  if (name.empty()) {
    std::string shortWhere = EscapedSnakeCase(whereString);
    // The where-text shrinks in steps: "WHERE current=TRUE" becomes "where_currenttrue", then
    // "_currenttrue", "currenttrue" and finally "w_currenttrue".
    if (shortWhere.size() > 4 && shortWhere.compare(0, 5, "where") == 0)
      shortWhere = shortWhere.substr(5);
    std::erase(shortWhere, '_');
    if (!shortWhere.empty()) shortWhere = "w_" + shortWhere;
    // Empty parts only leave extra "_", which EscapedSnakeCase folds: "files__path__idx" becomes
    // "files_path_idx".
    name = EscapedSnakeCase(Join(
        {std::string(tableName), isUnique ? "u" : "", Join(indexColumns, "_"), shortWhere, "idx"},
        "_"));
    if (name.size() > 58) name.resize(58);  // only ASCII is left
  }
  std::string columns = Join(indexColumns, ", ");
  // When not unique, the empty word leaves two blanks after CREATE, which the tests expect.
  std::string_view unique = isUnique ? "UNIQUE" : "";
  if (driverName == "sqlite3")
    return fmt::format("CREATE {} INDEX IF NOT EXISTS {} ON {} ({}) {}", unique, name, tableName,
                       columns, whereString);
  if (driverName == "postgres")
    return fmt::format("CREATE {} INDEX IF NOT EXISTS {} ON {} USING {} ({}) {}", unique, name,
                       tableName, indexType, columns, whereString);
  return NotImplemented("IndexSQL", driverName);
}

base::Result<std::string> IndexSQL(std::string_view driverName, std::string_view indexType,
                                   bool isUnique, std::string_view tableName,
                                   const std::vector<std::string>& indexColumns,
                                   std::string_view whereString) {
  // The empty title is what selects the generated name.
  return IndexSQLWithTitle("", driverName, indexType, isUnique, tableName, indexColumns,
                           whereString);
}

base::Result<std::string> VacuumFull(std::string_view driverName) {
  if (driverName == "sqlite3") return std::string("VACUUM");
  if (driverName == "postgres") return std::string("VACUUM FULL");
  return NotImplemented("VacuumFull", driverName);
}

}  // namespace rowsmith
