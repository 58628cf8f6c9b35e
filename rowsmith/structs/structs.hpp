// rowsmith/structs: reading described records as columns.
//
// The free operations over a record's field table (record.hpp): its column
// map, its fields with the index field first, a field's value, kind, column
// name and tags, and the snake-case conversion of field names to column names.
// A field name that the record does not have is a programming error and ends
// the process with "field not found". All operations are pure functions of the
// record handed in and may run on any thread at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/structs/record.hpp"
#include "rowsmith/structs/value.hpp"

namespace rowsmith::structs {

// Column name to value, one entry per field; times are UTC instants.
using ColumnMap = std::map<std::string, Value>;

// The column map of a record (the index field included).
ColumnMap DBMap(ConstRecord record);
// The index field first (when indexName names one), then every other field in
// declaration order; else all fields in declaration order.
std::vector<const FieldInfo*> FieldsWithIndex(ConstRecord record, std::string_view indexName);
std::vector<std::string> FieldNames(ConstRecord record, std::string_view indexName);
Value FieldValue(ConstRecord record, std::string_view fieldName);
// The kind name of the field's value ("int64", "time", ...); an open-typed
// field reports the kind of what it holds ("invalid" when empty).
std::string FieldKind(ConstRecord record, std::string_view fieldName);
// The kind name of a value (the library's `Kind` of a value).
std::string_view KindName(const Value& v);
std::string FieldDBName(ConstRecord record, std::string_view fieldName);
std::string DBNameFromField(const FieldInfo& field);
std::string FieldTag(ConstRecord record, std::string_view fieldName, std::string_view typeTag);

// The field, or the process ends with "field not found".
const FieldInfo& MustFind(ConstRecord record, std::string_view fieldName);

// "GroupID" -> "group_id", "ServerUpdatedAt" -> "server_updated_at",
// "HTTPServer" -> "http_server", "a1b" -> "a_1_b".
std::string SnakeCase(std::string_view name);

}  // namespace rowsmith::structs
