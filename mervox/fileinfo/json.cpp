// The JSON form of File and its debug text.
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/strings.hpp"
#include "mervox/fileinfo/fileinfo.hpp"

namespace mervox::fileinfo {

namespace {

using OJson = nlohmann::ordered_json;

// Every field with its JSON key, in declaration order.
template <typename F, typename Fn>
void VisitFields(F& f, Fn&& fn) {
  // The order here is the order of the keys in the written JSON and of the fields in the debug
  // text; a field left out would be neither written, read back nor printed. F is deduced as const
  // File or as File, so one list serves the writers and the reader.
  fn("ID", f.ID);
  fn("FileID", f.FileID);
  fn("Current", f.Current);
  fn("GroupID", f.GroupID);
  fn("IsDir", f.IsDir);
  fn("Path", f.Path);
  fn("Hash", f.Hash);
  fn("Name", f.Name);
  fn("Dir", f.Dir);
  fn("Size", f.Size);
  fn("MetadataVersion", f.MetadataVersion);
  fn("Metadata", f.Metadata);
  fn("ModTime", f.ModTime);
  fn("ChangeTime", f.ChangeTime);
  fn("Mode", f.Mode);
  fn("Deleted", f.Deleted);
  fn("LocalUpdated", f.LocalUpdated);
  fn("ServerUpdatedAt", f.ServerUpdatedAt);
  fn("LocalUpdatedAt", f.LocalUpdatedAt);
  fn("CreatedAt", f.CreatedAt);
  fn("UpdatedAt", f.UpdatedAt);
}

// The type of the field picks the ReadValue overload, and none of them converts between kinds: the
// number 1 or the text "true" is refused for a bool. On an error out keeps its former value.
base::Error ReadValue(const nlohmann::json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return base::Error::Format("json: field {} is not a boolean", key);
  out = v.get<bool>();
  return {};
}

base::Error ReadValue(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return base::Error::Format("json: field {} is not a string", key);
  out = v.get<std::string>();
  return {};
}

template <typename Int>
base::Error ReadInt(const nlohmann::json& v, std::string_view key, Int& out) {
  // is_number_integer() is true for unsigned numbers too, so this test comes first:
  // 9223372036854775808 has to be compared as a uint64_t, since an int64_t cannot hold it. For a
  // uint32_t field 4294967295 passes and 4294967296 is out of range.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return base::Error::Format("json: field {} is out of range", key);
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    // A negative number is compared as one: taken as unsigned it would look
    // far above every maximum and refuse a value the field can hold.
    bool inRange;
    if (s < 0) {
      // No negative number fits an unsigned field, so -1 is out of range for a uint32_t; an
      // int64_t field takes every negative s.
      if constexpr (std::is_unsigned_v<Int>)
        inRange = false;
      else
        inRange = s >= static_cast<int64_t>(std::numeric_limits<Int>::min());
    } else {
      inRange = static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
    }
    if (!inRange) return base::Error::Format("json: field {} is out of range", key);
    out = static_cast<Int>(s);
    return {};
  }
  // A number held as floating point, such as 10.0, ends here even when its value is whole.
  return base::Error::Format("json: field {} is not an integer", key);
}

base::Error ReadValue(const nlohmann::json& v, std::string_view key, int64_t& out) {
  return ReadInt(v, key, out);
}
base::Error ReadValue(const nlohmann::json& v, std::string_view key, uint32_t& out) {
  return ReadInt(v, key, out);
}

base::Error ReadValue(const nlohmann::json& v, std::string_view key, base::Time& out) {
  if (!v.is_string()) return base::Error::Format("json: field {} is not a time text", key);
  auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
  // The key goes in front of the parser's own error, so that the message names the field.
  if (!t) return t.error().Prefix(fmt::format("json: field {}", key));
  out = *t;
  return {};
}

OJson WriteValue(bool v) { return v; }
OJson WriteValue(const std::string& v) { return v; }
OJson WriteValue(int64_t v) { return v; }
OJson WriteValue(uint32_t v) { return v; }
// Times go out as text, the only kind the matching ReadValue accepts.
OJson WriteValue(const base::Time& v) { return v.FormatRFC3339Nano(); }

std::string GoValue(bool v) { return v ? "true" : "false"; }
std::string GoValue(const std::string& v) { return base::Quote(v); }
std::string GoValue(int64_t v) { return std::to_string(v); }
std::string GoValue(uint32_t v) { return std::to_string(v); }
// The month is printed by name and looked up from 1, so 5 March 2024, 12:00 UTC gives
// time.Date(2024, time.March, 5, 12, 0, 0, 0, time.UTC).
std::string GoValue(const base::Time& v) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  const auto c = v.UTC();
  return fmt::format("time.Date({}, time.{}, {}, {}, {}, {}, {}, time.UTC)", c.year,
                     kMonths[c.month - 1], c.day, c.hour, c.minute, c.second, c.nsec);
}

}  // namespace

base::Result<nlohmann::ordered_json> ToJSONValue(const File& f) {
  // A POSIX file name may hold bytes that are not UTF-8, which JSON text cannot carry. Refusing
  // them keeps a record from going out with a path that differs from the one on disk.
  for (const std::string* text : {&f.Path, &f.Name, &f.Dir, &f.Hash, &f.Metadata}) {
    if (!base::ValidUTF8(*text))
      return base::Error(base::ErrorKind::Invalid,
                         "fileinfo: text is not valid UTF-8: " + base::Quote(*text));
  }
  OJson j = OJson::object();
  // ordered_json keeps the order of insertion, so the keys come out in the order of VisitFields.
  VisitFields(f, [&](const char* key, const auto& value) { j[key] = WriteValue(value); });
  return j;
}

base::Result<std::string> ToJSON(const File& f) {
  auto j = ToJSONValue(f);
  if (!j) return j.error();
  // Every text was checked above, so dump cannot meet invalid UTF-8.
  return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keys that match no field are ignored, and fields without a key keep their defaults. The object
// iterates in sorted key order, so if it holds both "Path" and "path", the lower-case one comes
// later and its value stays.
base::Result<File> FromJSONValue(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error(base::ErrorKind::Data, "json: a file record is an object");
  File f;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) continue;
    const std::string& key = it.key();
    // The field whose name equals the key, else one that equals it without
    // regard to letter case.
    bool exact = false;
    VisitFields(f, [&](const char* name, auto&) { exact = exact || key == name; });
    base::Error err;
    bool done = false;
    VisitFields(f, [&](const char* name, auto& field) {
      // VisitFields cannot be stopped early; done turns the remaining calls into no-ops, so one
      // key sets at most one field.
      if (done) return;
      if (exact ? key == name : base::EqualFold(key, name)) {
        err = ReadValue(*it, name, field);
        done = true;
      }
    });
    // The first bad value ends the whole read and the partly filled File is dropped. The error is
    // built anew so that its kind is Data whatever kind ReadValue gave it.
    if (err) return base::Error(base::ErrorKind::Data, err.Text());
  }
  return f;
}

base::Result<File> FromJSON(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return j.error();
  return FromJSONValue(*j);
}

// Prints the record like a Go struct literal, fields with zero values included; texts are quoted,
// so an empty one still shows.
std::string GoString(const File& f) {
  std::string s = "fileinfo.File{";
  bool first = true;
  VisitFields(f, [&](const char* name, const auto& value) {
    if (!first) s += ", ";
    first = false;
    s += name;
    s += ':';
    s += GoValue(value);
  });
  s += '}';
  return s;
}

}  // namespace mervox::fileinfo
