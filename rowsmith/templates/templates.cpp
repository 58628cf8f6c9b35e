/*
 * Turns one described field of a record into a filled form-field description, taking the names and
 * value from the record and the remaining settings from the caller.
 */
#include "rowsmith/templates/templates.hpp"

#include "rowsmith/structs/structs.hpp"

namespace rowsmith::templates {

Field FieldFromStruct(structs::ConstRecord record, std::string_view fieldName,
                      std::string accessType, std::string kind, std::string inputType,
                      std::string fileType, std::map<std::string, structs::Value> params,
                      bool isNew) {
  // The names below come from f rather than from the fieldName argument, so this lookup has to run
  // first.
  const structs::FieldInfo& f = structs::MustFind(record, fieldName);
  Field out;
  out.FieldName = f.name;
  out.DBName = structs::DBNameFromField(f);
  out.ID = "input" + f.name;
  out.LabelName = "input" + f.name;
  out.Label = f.name;
  out.AccessType = std::move(accessType);
  out.Kind = std::move(kind);
  out.InputType = std::move(inputType);
  out.FileType = std::move(fileType);
  out.Params = std::move(params);
  out.Value = record.Get(f);
  out.IsNew = isNew;
  return out;
}

}  // namespace rowsmith::templates
