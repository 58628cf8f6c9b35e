/*
 * Converts the app's records to and from JSON and derives icon and progress from status texts.
 * Each FromJSON checks for an object, then pulls its keys through the small typed readers, which
 * name the offending key in a Data error; the first error ends the reading and no partial record
 * gets out. The status functions are independent of that and work by matching text exactly or by
 * prefix, so a change in the agent's wording changes their results. Nothing here keeps state
 * between calls.
 */
#include "tarnwick/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sealwright/envelope.hpp"

namespace tarnwick {
namespace {

using nlohmann::json;

base::Error Bad(std::string text) { return base::Error(base::ErrorKind::Data, std::move(text)); }

// The pointer refers into j and is valid only while j lives unchanged. A j that is not an object
// gives null as well.
const json* Find(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

base::Result<std::string> Text(const json& j, const char* key) {
  const json* v = Find(j, key);
  if (v == nullptr) return Bad(std::string("missing key \"") + key + "\"");
  // A JSON null lands here too: only DirItem's "Error" may be null. An empty text passes.
  if (!v->is_string()) return Bad(std::string("key \"") + key + "\": not a text");
  return v->get<std::string>();
}

// A whole number within the signed 64-bit range; a JSON number written with
// a fraction or exponent counts when its value is whole.
base::Result<int64_t> WholeNumber(const json& j, const char* key) {
  const json* v = Find(j, key);
  if (v == nullptr) return Bad(std::string("missing key \"") + key + "\"");
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives intact
    // and would turn negative in the int64_t conversion below.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Bad(std::string("key \"") + key + "\": out of range");
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // 5.0 and 5e0 both give 5, while 5.5 is refused. An integer too long for 64 bits is also
    // parsed as a double and fails the range test, which must come before the cast because an
    // out-of-range cast is undefined.
    double d = v->get<double>();
    // 2^63 is the first double past the range.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
    return Bad(std::string("key \"") + key + "\": not a whole number");
  }
  return Bad(std::string("key \"") + key + "\": not a number");
}

base::Result<bool> Boolean(const json& j, const char* key) {
  const json* v = Find(j, key);
  if (v == nullptr) return Bad(std::string("missing key \"") + key + "\"");
  // No conversion is tried: 0, 1 and "true" are refused.
  if (!v->is_boolean()) return Bad(std::string("key \"") + key + "\": not a Boolean");
  return v->get<bool>();
}

}  // namespace

bool IsDoneStatus(std::string_view status) {
  return status == "Up to date" || status == "Server status check ...";
}

double ProgressForStatus(std::string_view status) {
  // Done texts carry no step number, so they are handled before the table.
  if (IsDoneStatus(status)) return 1.0;
  static constexpr struct {
    std::string_view prefix;
    double progress;
  } kSteps[] = {{"1 of", 0.15}, {"2 of", 0.3},  {"3 of", 0.45},
                {"4 of", 0.6},  {"5 of", 0.75}, {"6 of", 0.9}};
  // Only the start of the text counts: "4 of 6 ..." gives 0.6 whatever follows. The prefixes
  // exclude each other, so their order does not matter.
  for (const auto& s : kSteps) {
    if (status.starts_with(s.prefix)) return s.progress;
  }
  return 0.0;
}

bool IsErrorStatus(std::string_view status) {
  return status.starts_with("Permissions error.") || status.starts_with("Not a folder.");
}

double BarFractionForStatus(std::string_view status) {
  if (IsDoneStatus(status)) return 1.0;
  // "<step> of 6 ..." with step 1 to 6, the step's share as "(<n>%)" at the end.
  if (status.size() < 6 || status[0] < '1' || status[0] > '6' || status.substr(1, 5) != " of 6")
    return 0.0;
  double share = 0.0;
  if (status.ends_with("%)")) {
    size_t open = status.rfind('(');
    if (open != std::string_view::npos) {
      // Drops the bracket before the digits and the two characters after them: for "(3%)" the
      // length is 4 - 0 - 3 = 1. The length cannot go below zero, since the text ends in "%)" and
      // the bracket found must stand before that.
      std::string_view digits = status.substr(open + 1, status.size() - open - 3);
      int pct = 0;
      // At most three digits, so pct cannot overflow.
      bool ok = !digits.empty() && digits.size() <= 3;
      for (char c : digits) {
        // Once false, ok stays false. A share such as "(1.5%)" is then dropped as a whole, and the
        // bar shows just the finished steps.
        ok = ok && c >= '0' && c <= '9';
        if (ok) pct = pct * 10 + (c - '0');
      }
      // Values over 100 are capped, so a step never runs into the next one.
      if (ok) share = std::min(pct, 100) / 100.0;
    }
  }
  // "4 of 6 ... (3%)" gives (3 + 0.03) / 6 = 0.505, and "6 of 6 ... (100%)" gives 1.0.
  return (status[0] - '1' + share) / 6.0;
}

std::string IconForStatus(std::string_view status) {
  // Knows only done and busy; DirItem::icon() puts the attention symbol ahead of this.
  return std::string(IsDoneStatus(status) ? kSymbolDone : kSymbolBusy);
}

nlohmann::ordered_json DirItem::ToJSON() const {
  // ordered_json keeps the keys in the order they are added here, where plain json would sort
  // them.
  nlohmann::ordered_json j;
  j["Path"] = path;
  // An unset error leaves the key out, whereas an empty one is written as "".
  if (error) j["Error"] = *error;
  j["Enabled"] = enabled;
  j["GroupID"] = groupID;
  j["Name"] = name;
  j["Status"] = status;
  return j;
}

base::Result<DirItem> DirItem::FromJSON(const json& j) {
  if (!j.is_object()) return Bad("a folder status is not an object");
  DirItem d;
  auto path = Text(j, "Path");
  if (!path.ok()) return path.error();
  d.path = std::move(*path);
  // The one optional key: missing and null both leave error unset, but any other type than a text
  // still fails the record.
  if (const json* e = Find(j, "Error"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return Bad("key \"Error\": not a text");
    d.error = e->get<std::string>();
  }
  auto enabled = Boolean(j, "Enabled");
  if (!enabled.ok()) return enabled.error();
  d.enabled = *enabled;
  auto gid = WholeNumber(j, "GroupID");
  if (!gid.ok()) return gid.error();
  d.groupID = *gid;
  auto name = Text(j, "Name");
  if (!name.ok()) return name.error();
  d.name = std::move(*name);
  auto status = Text(j, "Status");
  if (!status.ok()) return status.error();
  d.status = std::move(*status);
  return d;
}

base::Result<GroupItem> GroupItem::FromJSON(const json& j) {
  if (!j.is_object()) return Bad("a group is not an object");
  GroupItem g;
  auto gid = WholeNumber(j, "GroupID");
  if (!gid.ok()) return gid.error();
  g.groupID = *gid;
  auto name = Text(j, "Name");
  if (!name.ok()) return name.error();
  g.name = std::move(*name);
  const json* paths = Find(j, "WalkPaths");
  if (paths == nullptr) return Bad("missing key \"WalkPaths\"");
  if (!paths->is_array()) return Bad("key \"WalkPaths\": not a list");
  // An empty list is accepted, and order and duplicates are kept.
  for (const auto& p : *paths) {
    if (!p.is_string()) return Bad("key \"WalkPaths\": an element is not a text");
    g.walkPaths.push_back(p.get<std::string>());
  }
  return g;
}

nlohmann::ordered_json TypeIDAndData::ToJSON() const {
  nlohmann::ordered_json j;
  j["Type"] = type;
  j["ID"] = id;
  j["Data"] = data;
  return j;
}

base::Result<TypeIDAndData> TypeIDAndData::FromJSON(const json& j) {
  if (!j.is_object()) return Bad("a request is not an object");
  TypeIDAndData r;
  // All three keys must be present, even where the text is empty.
  auto type = Text(j, "Type");
  if (!type.ok()) return type.error();
  auto id = Text(j, "ID");
  if (!id.ok()) return id.error();
  auto data = Text(j, "Data");
  if (!data.ok()) return data.error();
  r.type = std::move(*type);
  r.id = std::move(*id);
  r.data = std::move(*data);
  return r;
}

base::Result<std::string> DirItemsJSON(const std::vector<DirItem>& items) {
  // Started as an array on purpose: a default-made value is null, and an empty list would then be
  // written as null instead of [].
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& d : items) arr.push_back(d.ToJSON());
  return sealwright::WriteJSON(arr);
}

}  // namespace tarnwick
