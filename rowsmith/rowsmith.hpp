// rowsmith: SQL text for SQLite ("sqlite3") and PostgreSQL ("postgres").
//
// From a described record (structs/record.hpp) and column maps it writes the
// CREATE TABLE statement with the triggers that keep "timestamp_current"
// columns fresh, INSERT and UPDATE statements, CREATE INDEX statements with
// generated names, and the vacuum statement. Texts use "?" placeholders; the
// SQL access layer (sqldb) rebinds them for its driver and binds the values,
// so no value is ever spliced into SQL text: only table, column and index
// names, which are the program's own constants. Driver names are compared
// exactly; any other name, "mock" included, is "not implemented" here. All
// functions are pure and may run on any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rowsmith/structs/record.hpp"
#include "rowsmith/structs/structs.hpp"
#include "rowsmith/structs/value.hpp"

namespace rowsmith {

using structs::ColumnMap;
using structs::Value;
using Args = std::vector<Value>;

// A statement text with the values of its placeholders, in order.
struct Statement {
  std::string Text;
  Args Values;
};

// The CREATE TABLE statement first, then the trigger statements of the
// "timestamp_current" fields in field order. indexName is the index field's
// column name (dbstruct::Struct::IndexDBName()).
base::Result<std::vector<std::string>> CreateTable(std::string_view driverName,
                                                   std::string_view tableName,
                                                   std::string_view indexName,
                                                   structs::ConstRecord record);
// The statements that set columnName to the current time after every update.
base::Result<std::vector<std::string>> AddCurrentTrigger(std::string_view driverName,
                                                         std::string_view tableName,
                                                         std::string_view indexName,
                                                         std::string_view columnName);
// Every entry but indexName; columns in the map's (sorted) order.
Statement InsertFromMap(std::string_view tableName, std::string_view indexName, const ColumnMap& m);
// As InsertFromMap, then "WHERE <indexName> = ?" with the index entry's value
// last (NULL when the map has none).
Statement UpdateFromMap(std::string_view tableName, std::string_view indexName, const ColumnMap& m);
// A non-empty indexTitle is the index name as given; otherwise the name is
// made from table, "u" when unique, the columns, the where-text and "idx",
// cut to 58 characters. indexType is used by "postgres" only ("btree").
base::Result<std::string> IndexSQLWithTitle(std::string_view indexTitle,
                                            std::string_view driverName, std::string_view indexType,
                                            bool isUnique, std::string_view tableName,
                                            const std::vector<std::string>& indexColumns,
                                            std::string_view whereString);
base::Result<std::string> IndexSQL(std::string_view driverName, std::string_view indexType,
                                   bool isUnique, std::string_view tableName,
                                   const std::vector<std::string>& indexColumns,
                                   std::string_view whereString);
// Keeps ASCII letters, digits, "_" and blanks, lower-cases, turns blanks into
// "_", folds runs of "_" and trims "_" from both ends.
std::string EscapedSnakeCase(std::string_view text);
// "VACUUM" for "sqlite3", "VACUUM FULL" for "postgres".
base::Result<std::string> VacuumFull(std::string_view driverName);

}  // namespace rowsmith
