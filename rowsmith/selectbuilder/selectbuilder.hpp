// rowsmith/selectbuilder: one SELECT statement with "?" placeholders.
//
// A Builder joins a table name, conditions, an ordering and a limit into one
// SELECT text and keeps the values of the conditions' placeholders in order;
// the n-th "?" belongs to the n-th parameter. It knows nothing of drivers
// (sqldb rebinds the placeholders). A Builder belongs to the thread that
// builds it; Select() changes nothing and may be called again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rowsmith/structs/value.hpp"

namespace rowsmith::selectbuilder {

struct Builder {
  std::string TableName;
  std::string WhereString;    // conditions joined by " AND "
  std::string OrderByString;  // "ORDER BY c ASC" / "ORDER BY c DESC" or empty
  std::string LimitString;    // "LIMIT n" or empty
  std::string OffsetString;   // after the limit; nothing in the system sets it
  std::vector<structs::Value> Params;

  void AddWhereString(std::string_view condition);
  // Adds "<column> <op> ?" and the value.
  void AddWhereUpdateColumn(std::string_view columnName, std::string_view updateString,
                            structs::Value value);
  void AddWhereColumn(std::string_view columnName, structs::Value value) {
    AddWhereUpdateColumn(columnName, "=", std::move(value));
  }
  void OrderByAscending(std::string_view columnName);
  void OrderByDescending(std::string_view columnName);
  void SetLimit(int64_t limit);
  // The statement with selectString ("*", "COUNT(*)", ...) and a copy of Params.
  std::pair<std::string, std::vector<structs::Value>> Select(std::string_view selectString) const;
};

Builder New(std::string tableName);

}  // namespace rowsmith::selectbuilder
