/*
 * Answers questions about one owned record by passing v to the free functions of structs, then
 * combines the answers into template fields. Names go through MustFind, so asking for the tag,
 * kind or column of an undeclared field ends the process. The current-row queries all start from
 * currentNameAndValue.
 */
#include "rowsmith/structs/structfields/structfields.hpp"

#include "rowsmith/structs/structs.hpp"

namespace rowsmith::structs::structfields {

std::vector<std::string> Fields::FieldNames() const { return structs::FieldNames(v, IndexName); }

std::string Fields::FieldDBName(std::string_view fieldName) const {
  return structs::FieldDBName(v, fieldName);
}

std::string Fields::Tag(std::string_view fieldName, std::string_view tagName) const {
  return structs::FieldTag(v, fieldName, tagName);
}

std::string Fields::Kind(std::string_view fieldName) const {
  return structs::FieldKind(v, fieldName);
}

std::string Fields::AccessType(std::string_view fieldName) const {
  return Tag(fieldName, "rowsmith_access");
}

std::string Fields::FileType(std::string_view fieldName) const {
  return Tag(fieldName, "rowsmith_files");
}

std::string Fields::InputType(std::string_view fieldName) const {
  std::string tag = Tag(fieldName, "rowsmith_inputtype");
  if (!tag.empty()) return tag;
  const FieldInfo& f = MustFind(v, fieldName);
  // An open-typed field is judged by what it holds now, so its input type can change with the
  // record's value. The kind is written structs::Kind because the method Kind hides the type's
  // name here.
  structs::Kind k = f.kind == structs::Kind::Interface ? v.view().Get(f).kind() : f.kind;
  if (IsIntegerKind(k)) return "number";
  if (k == structs::Kind::Time) return "datetime-local";
  return "text";
}

std::pair<std::string, std::string> Fields::currentNameAndValue() const {
  for (const FieldInfo* f : FieldsWithIndex(v, IndexName)) {
    std::string_view tag = f->Tag("rowsmith_current");
    // A marker with an empty tag value is passed over, as if it had none.
    if (!tag.empty()) return {f->name, std::string(tag)};
  }
  return {};
}

std::string Fields::CurrentName() const { return currentNameAndValue().first; }

std::string Fields::CurrentDBValue() const {
  auto [name, value] = currentNameAndValue();
  // Without this return, the empty name would reach MustFind and abort.
  if (name.empty()) return "";
  // The tag holds a declared field name, not a column: "FileID" becomes "file_id".
  return FieldDBName(value);
}

templates::Field Fields::TemplateField(std::string_view fieldName, bool isNew) const {
  return templates::FieldFromStruct(v, fieldName, AccessType(fieldName), Kind(fieldName),
                                    InputType(fieldName), FileType(fieldName), {}, isNew);
}

std::optional<templates::Field> Fields::CurrentTemplateField(bool isNew) const {
  std::string name = CurrentName();
  if (name.empty()) return std::nullopt;
  return TemplateField(name, isNew);
}

std::string Fields::CurrentDBName() const {
  auto f = CurrentTemplateField(false);
  return f ? f->DBName : "";
}

}  // namespace rowsmith::structs::structfields
