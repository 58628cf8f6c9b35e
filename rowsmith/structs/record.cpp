/*
 * Turns the declared fields of a record type into the checked table that reads and writes go
 * through. BuildTable drives it: ParseTags splits each tag text, the FieldTable constructor
 * indexes the fields by column, and CheckTable compares the result with the type. A malformed tag
 * or a failed check prints to stderr and aborts. Lookups hand out pointers into the table, valid
 * only while it lives.
 */
#include "rowsmith/structs/record.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.hpp"

namespace rowsmith::structs {

std::string_view FieldInfo::Tag(std::string_view key) const {
  // The returned view points into this FieldInfo's own strings. A tag written with an empty value
  // looks the same to the caller as an absent one.
  for (const auto& [k, v] : tags)
    if (k == key) return v;
  return {};
}

FieldTable::FieldTable(std::string typeName, const std::type_info& type,
                       std::vector<FieldInfo> fields)
    : typeName_(std::move(typeName)), type_(&type), fields_(std::move(fields)) {
  for (size_t i = 0; i < fields_.size(); i++) {
    std::string_view tag = fields_[i].Tag("db");
    // try_emplace keeps the existing entry, so when two fields share a column name the one
    // declared first is found.
    columns_.try_emplace(tag.empty() ? base::ToLower(fields_[i].name) : std::string(tag), i);
  }
}

const FieldInfo* FieldTable::ByColumn(std::string_view column) const {
  auto it = columns_.find(column);
  return it == columns_.end() ? nullptr : &fields_[it->second];
}

const FieldInfo* FieldTable::Find(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseTags(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto bad = [&](std::string_view why) {
    return Error(base::ErrorKind::Invalid, fmt::format("bad tag text {:?}: {}", s, why));
  };
  while (true) {
    while (i < s.size() && s[i] == ' ') i++;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] > ' ' && s[i] != ':' && s[i] != '"' && s[i] != 0x7f) i++;
    if (i == start) return bad("missing key");
    std::string key(s.substr(start, i - start));
    // The length is tested first, so s[i + 1] stays in range even when the text stops after the
    // key, as in "db".
    if (i + 1 >= s.size() || s[i] != ':' || s[i + 1] != '"') return bad("expected :\" after key");
    i += 2;
    std::string value;
    while (i < s.size() && s[i] != '"') {
      // A backslash makes the next character literal, so \" adds a quote instead of ending the
      // value, and \n adds the letter n.
      if (s[i] == '\\' && i + 1 < s.size()) {
        value += s[i + 1];
        i += 2;
      } else {
        value += s[i++];
      }
    }
    if (i == s.size()) return bad("unterminated value");
    i++;  // closing quote
    if (i < s.size() && s[i] != ' ') return bad("expected a blank between tags");
    // Tag() returns the first match, so a repeated key would hide its second value.
    for (const auto& [k, v] : out)
      if (k == key) return bad("tag key given twice: " + key);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

namespace detail {

Error CheckTable(const FieldTable& t, size_t memberCount) {
  const auto& fs = t.Fields();
  for (size_t i = 0; i < fs.size(); i++) {
    for (size_t j = 0; j < i; j++)
      if (fs[j].name == fs[i].name)
        return Error::Format("field table of {} lists {} twice", t.TypeName(), fs[i].name);
    // Offsets must strictly rise: listing B (offset 8) before A (offset 0) fails here.
    if (i > 0 && fs[i].access->Offset() <= fs[i - 1].access->Offset())
      return Error::Format("field table of {} lists {} after {}, not in declaration order",
                           t.TypeName(), fs[i].name, fs[i - 1].name);
  }
  if (memberCount != 0 && memberCount != fs.size())
    return Error::Format("field table of {} lists {} of its {} members", t.TypeName(), fs.size(),
                         memberCount);
  return {};
}

FieldTable BuildTable(std::string typeName, const std::type_info& type,
                      std::vector<FieldDecl> decls, size_t memberCount) {
  std::vector<FieldInfo> fields;
  fields.reserve(decls.size());
  for (auto& s : decls) {
    auto tags = ParseTags(s.tags);
    if (!tags.ok()) {
      std::fprintf(stderr, "field table of %s, field %s: %s\n", typeName.c_str(), s.name.c_str(),
                   tags.error().Text().c_str());
      std::abort();
    }
    fields.push_back(FieldInfo{std::move(s.name), s.kind, std::move(*tags), std::move(s.access)});
  }
  // typeName is moved only now because the error message in the loop still prints it.
  FieldTable t(std::move(typeName), type, std::move(fields));
  if (auto e = CheckTable(t, memberCount)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::abort();
  }
  return t;
}

}  // namespace detail
}  // namespace rowsmith::structs
