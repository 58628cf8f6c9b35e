/*
 * Reads a record through its field table, without knowing its C++ type. Functions that take a
 * field name resolve it with MustFind and then use the FieldInfo found. Column names come from
 * DBNameFromField, which falls back to SnakeCase when there is no usable `db` tag.
 */
#include "rowsmith/structs/structs.hpp"

#include <cstdio>
#include <cstdlib>

namespace rowsmith::structs {

const FieldInfo& MustFind(ConstRecord record, std::string_view fieldName) {
  const FieldInfo* f = record.table().Find(fieldName);
  if (f == nullptr) {
    std::fprintf(stderr, "field not found\n");
    std::abort();
  }
  return *f;
}

std::string DBNameFromField(const FieldInfo& field) {
  std::string_view tag = field.Tag("db");
  if (!tag.empty()) return std::string(tag);
  return SnakeCase(field.name);
}

ColumnMap DBMap(ConstRecord record) {
  ColumnMap m;
  // Assignment means that a later field with the same column name replaces the earlier value.
  for (const auto& f : record.table().Fields()) m[DBNameFromField(f)] = record.Get(f);
  return m;
}

std::vector<const FieldInfo*> FieldsWithIndex(ConstRecord record, std::string_view indexName) {
  const auto& fs = record.table().Fields();
  std::vector<const FieldInfo*> out;
  out.reserve(fs.size());
  // An unknown index name is not an error here, unlike in MustFind; it just leaves the declaration
  // order.
  const FieldInfo* index = indexName.empty() ? nullptr : record.table().Find(indexName);
  if (index) out.push_back(index);
  // The index field is recognised by its address in the table, so it is not listed a second time.
  // The pointers belong to the table, not to the record.
  for (const auto& f : fs)
    if (&f != index) out.push_back(&f);
  return out;
}

std::vector<std::string> FieldNames(ConstRecord record, std::string_view indexName) {
  std::vector<std::string> out;
  for (const FieldInfo* f : FieldsWithIndex(record, indexName)) out.push_back(f->name);
  return out;
}

Value FieldValue(ConstRecord record, std::string_view fieldName) {
  return record.Get(MustFind(record, fieldName));
}

std::string_view KindName(const Value& v) { return KindName(v.kind()); }

std::string FieldKind(ConstRecord record, std::string_view fieldName) {
  const FieldInfo& f = MustFind(record, fieldName);
  if (f.kind == Kind::Interface) return std::string(KindName(record.Get(f)));
  return std::string(KindName(f.kind));
}

std::string FieldDBName(ConstRecord record, std::string_view fieldName) {
  return DBNameFromField(MustFind(record, fieldName));
}

std::string FieldTag(ConstRecord record, std::string_view fieldName, std::string_view typeTag) {
  return std::string(MustFind(record, fieldName).Tag(typeTag));
}

namespace {
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return Upper(c) || Lower(c); }
bool Separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }
}  // namespace

std::string SnakeCase(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    // A separator becomes one underscore, and the character after it gets no second one, since
    // none of the split rules accept a separator as the previous character.
    if (Separator(c)) {
      out += '_';
      continue;
    }
    if (i > 0) {
      char p = name[i - 1];
      char n = i + 1 < name.size() ? name[i + 1] : '\0';
      // Splits fall between lower case and a capital or digit, on both sides of a digit, and
      // before the last capital of a run that lower case follows. In "HTTPServer" only S qualifies
      // (P before it, e after it), giving "http_server"; in "ID" the D has '\0' after it, so
      // nothing splits.
      bool split = (Lower(p) && (Upper(c) || Digit(c))) || (Digit(p) && Letter(c)) ||
                   (Upper(p) && Digit(c)) || (Upper(p) && Upper(c) && Lower(n));
      if (split) out += '_';
    }
    out += Upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace rowsmith::structs
