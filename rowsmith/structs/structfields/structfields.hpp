// rowsmith/structs/structfields: a record paired with its index field.
//
// Fields answers the questions the files table asks of its record type: field
// names with the index field first, column names, tags, input types, and which
// field is the current-row marker and which column is its version key. A
// Fields owns a copy of the record it was made from. Its methods are const and
// may run on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rowsmith/structs/record.hpp"
#include "rowsmith/templates/templates.hpp"

namespace rowsmith::structs::structfields {

class Fields {
 public:
  Fields(AnyRecord v, std::string indexName) : v(std::move(v)), IndexName(std::move(indexName)) {}

  std::vector<std::string> FieldNames() const;
  std::string FieldDBName(std::string_view fieldName) const;
  std::string Tag(std::string_view fieldName, std::string_view tagName) const;
  std::string Kind(std::string_view fieldName) const;
  std::string AccessType(std::string_view fieldName) const;  // "rowsmith_access"
  std::string FileType(std::string_view fieldName) const;    // "rowsmith_files"
  // "rowsmith_inputtype" when set; else "number" for integers, "datetime-local"
  // for times, "text" for everything else.
  std::string InputType(std::string_view fieldName) const;
  // The current-row marker field's name, "" when no field carries
  // "rowsmith_current".
  std::string CurrentName() const;
  // The column of the field that the marker names (the version key), "" when none.
  std::string CurrentDBValue() const;
  templates::Field TemplateField(std::string_view fieldName, bool isNew) const;
  std::optional<templates::Field> CurrentTemplateField(bool isNew) const;
  std::string CurrentDBName() const;

  AnyRecord v;
  std::string IndexName;

 private:
  // (marker field name, tag value) of the first field, index first, that
  // carries "rowsmith_current"; two empty texts when none does.
  std::pair<std::string, std::string> currentNameAndValue() const;
};

template <Described R>
Fields Get(const R& v, std::string indexName) {
  return Fields(AnyRecord(v), std::move(indexName));
}
inline Fields Get(AnyRecord v, std::string indexName) {
  return Fields(std::move(v), std::move(indexName));
}

}  // namespace rowsmith::structs::structfields
