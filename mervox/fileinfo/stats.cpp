/*
 * Turns the service's statistics JSON into StatsV2 and back, and compares figures. Text goes
 * through base::ParseJSON to the value reader, which matches each key to a field and hands it to a
 * typed reader; those return an empty error on success and otherwise name the field. The first
 * error ends the read, so a caller gets a complete record or none. Locally computed Stats take
 * part in the comparison after conversion to StatsV2.
 */
#include "mervox/fileinfo/stats.hpp"

#include <limits>

#include "base/strings.hpp"

namespace mervox::fileinfo {

namespace {

base::Error Bad(std::string_view key, std::string_view what) {
  return base::Error(base::ErrorKind::Data, fmt::format("json: StatsV2 field {} {}", key, what));
}

// Leaves out untouched on failure. The unsigned case comes first because nlohmann also reports
// unsigned numbers as integers, and get<int64_t> would wrap a large one: 9223372036854775808 is
// refused here instead of turning negative. A fraction such as 5.0 is not an integer.
base::Error ReadInt(const nlohmann::json& v, std::string_view key, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Bad(key, "is out of range");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return Bad(key, "is not an integer");
  out = v.get<int64_t>();
  return {};
}

base::Error ReadTime(const nlohmann::json& v, std::string_view key, base::Time& out) {
  if (!v.is_string()) return Bad(key, "is not a time text");
  auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Bad(key, "is not an RFC 3339 time: " + t.error().Text());
  out = *t;
  return {};
}

}  // namespace

bool StatsV2::StatsEqual(const StatsV2& other) const {
  return ItemsCount == other.ItemsCount && DirsCount == other.DirsCount &&
         ItemsSizeSum == other.ItemsSizeSum && ServerUpdatedAt == other.ServerUpdatedAt;
}

// Find runs on the optional's object only after both guards, so absent metadata gives false even
// for an empty value.
bool StatsV2::MetadataEqual(std::string_view key, std::string_view value) const {
  if (!Metadata || !Metadata->is_object()) return false;
  auto it = Metadata->find(std::string(key));
  if (it == Metadata->end() || !it->is_string()) return false;
  return it->get_ref<const std::string&>() == value;
}

base::Result<StatsV2> StatsV2FromJSONValue(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error(base::ErrorKind::Data, "json: StatsV2 is an object");
  static constexpr const char* kKeys[] = {"ItemsCount",      "DirsCount",   "ItemsSizeSum",
                                          "ServerUpdatedAt", "LastUpdated", "Metadata"};
  StatsV2 s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    int field = -1;
    // The second loop runs only if the first found nothing: "dirscount" misses the exact pass and
    // gets field 1 from the other. When two spellings of one key occur, the one visited later
    // overwrites the earlier.
    for (int i = 0; i < 6 && field < 0; ++i)
      if (key == kKeys[i]) field = i;
    for (int i = 0; i < 6 && field < 0; ++i)
      if (base::EqualFold(key, kKeys[i])) field = i;
    // Null is skipped before the type checks, so it neither fails nor resets a value already read.
    if (field < 0 || it->is_null()) continue;
    base::Error err;
    switch (field) {
      case 0:
        err = ReadInt(*it, kKeys[0], s.ItemsCount);
        break;
      case 1:
        err = ReadInt(*it, kKeys[1], s.DirsCount);
        break;
      case 2:
        err = ReadInt(*it, kKeys[2], s.ItemsSizeSum);
        break;
      case 3:
        err = ReadTime(*it, kKeys[3], s.ServerUpdatedAt);
        break;
      case 4:
        err = ReadTime(*it, kKeys[4], s.LastUpdated);
        break;
      case 5:
        if (!it->is_object()) {
          err = Bad(kKeys[5], "is not an object");
        } else {
          // Values inside the map are not checked here; MetadataEqual copes with those that are
          // not text.
          s.Metadata = *it;
        }
        break;
    }
    if (err) return err;
  }
  return s;
}

base::Result<StatsV2> StatsV2FromJSON(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return j.error();
  return StatsV2FromJSONValue(*j);
}

// The ordered type writes keys in the order they are assigned here. Absent metadata becomes null,
// which the reader skips, so it comes back as absent.
nlohmann::ordered_json ToJSONValue(const StatsV2& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ItemsCount"] = s.ItemsCount;
  j["DirsCount"] = s.DirsCount;
  j["ItemsSizeSum"] = s.ItemsSizeSum;
  j["ServerUpdatedAt"] = s.ServerUpdatedAt.FormatRFC3339Nano();
  j["LastUpdated"] = s.LastUpdated.FormatRFC3339Nano();
  if (s.Metadata) {
    j["Metadata"] = nlohmann::ordered_json(*s.Metadata);
  } else {
    j["Metadata"] = nullptr;
  }
  return j;
}

bool Stats::Equal(const Stats& other) const {
  return ItemsCount == other.ItemsCount && DirsCount == other.DirsCount &&
         ItemsSizeSum == other.ItemsSizeSum && ServerUpdatedAt == other.ServerUpdatedAt;
}

StatsV2 Stats::ToStatsV2() const {
  StatsV2 v;
  v.ItemsCount = ItemsCount;
  v.DirsCount = DirsCount;
  v.ItemsSizeSum = ItemsSizeSum;
  v.ServerUpdatedAt = ServerUpdatedAt;
  v.LastUpdated = lastUpdated;
  return v;
}

}  // namespace mervox::fileinfo
