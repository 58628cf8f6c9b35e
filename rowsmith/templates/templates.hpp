// rowsmith/templates: the form-field description of one record field.
//
// A Field describes how one field of a described record would be shown in a
// form: names, access type, kind, input type, file type and value. Plain data;
// FieldFromStruct is a pure function and may run on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "rowsmith/structs/record.hpp"
#include "rowsmith/structs/value.hpp"

namespace rowsmith::templates {

struct Field {
  std::string FieldName;  // the field's declared name
  std::string DBName;     // its column name
  std::string ID;         // "input" + FieldName
  std::string LabelName;  // "input" + FieldName
  std::string Label;      // FieldName
  std::string AccessType;
  std::string Kind;
  std::string InputType;
  std::string FileType;
  std::map<std::string, structs::Value> Params;
  structs::Value Value;  // the field's value; times are UTC instants
  bool IsNew = false;
};

// Fills a Field for fieldName of record (ends the process when the record has
// no such field).
Field FieldFromStruct(structs::ConstRecord record, std::string_view fieldName,
                      std::string accessType, std::string kind, std::string inputType,
                      std::string fileType, std::map<std::string, structs::Value> params,
                      bool isNew);

}  // namespace rowsmith::templates
