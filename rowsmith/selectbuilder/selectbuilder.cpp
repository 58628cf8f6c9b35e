/*
 * Each setter stores a finished clause as text, and Select() joins the clauses in SQL order around
 * the table name. Names, operators and conditions enter the text exactly as given, while values
 * stay apart in Params.
 */
#include "rowsmith/selectbuilder/selectbuilder.hpp"

#include <fmt/format.h>

namespace rowsmith::selectbuilder {

Builder New(std::string tableName) {
  Builder b;
  b.TableName = std::move(tableName);
  return b;
}

void Builder::AddWhereString(std::string_view condition) {
  if (WhereString.empty()) {
    WhereString = std::string(condition);
  } else {
    WhereString = fmt::format("{} AND {}", WhereString, condition);
  }
}

void Builder::AddWhereUpdateColumn(std::string_view columnName, std::string_view updateString,
                                   structs::Value value) {
  // Text and value are added in the same call, which keeps the n-th "?" matched to the n-th entry
  // of Params.
  AddWhereString(fmt::format("{} {} ?", columnName, updateString));
  Params.push_back(std::move(value));
}

void Builder::OrderByAscending(std::string_view columnName) {
  OrderByString = fmt::format("ORDER BY {} ASC", columnName);
}

void Builder::OrderByDescending(std::string_view columnName) {
  OrderByString = fmt::format("ORDER BY {} DESC", columnName);
}

void Builder::SetLimit(int64_t limit) { LimitString = fmt::format("LIMIT {}", limit); }

std::pair<std::string, std::vector<structs::Value>> Builder::Select(
    std::string_view selectString) const {
  // An empty clause still leaves its separating space: with nothing set, the statement ends in
  // three spaces after the table name.
  std::string tail = fmt::format("{} {}", LimitString, OffsetString);
  std::string text;
  if (!WhereString.empty()) {
    text = fmt::format("SELECT {} FROM {} WHERE {} {} {}", selectString, TableName, WhereString,
                       OrderByString, tail);
  } else {
    text = fmt::format("SELECT {} FROM {} {} {}", selectString, TableName, OrderByString, tail);
  }
  return {std::move(text), Params};
}

}  // namespace rowsmith::selectbuilder
