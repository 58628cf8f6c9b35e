// fileinfo/stats: a group's statistics, the service's and our own.
//
// StatsV2 is the service's record (read from its JSON; it also carries the
// service's metadata map). Stats holds the same figures computed from the
// folder's table "files" (statsdb.hpp). The engine turns its Stats into a
// StatsV2 and compares the two to tell whether the folder is in step. Plain
// values, owned by whoever made them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace mervox::fileinfo {

struct StatsV2 {
  int64_t ItemsCount = 0;    // current, not deleted items, files and folders
  int64_t DirsCount = 0;     // how many of them are folders
  int64_t ItemsSizeSum = 0;  // their sizes in bytes
  base::Time ServerUpdatedAt;
  base::Time LastUpdated;
  // The service's further values (a JSON object), or none.
  std::optional<nlohmann::json> Metadata;

  // ItemsCount, DirsCount, ItemsSizeSum and ServerUpdatedAt (as instants).
  bool StatsEqual(const StatsV2& other) const;
  // True when Metadata holds key with a text value equal to value.
  bool MetadataEqual(std::string_view key, std::string_view value) const;
};

// Reads the service's JSON object. Keys match exactly or else without regard
// to letter case; a missing key or null leaves the zero value; a time that is
// not RFC 3339 text makes the record unreadable.
base::Result<StatsV2> StatsV2FromJSONValue(const nlohmann::json& j);
base::Result<StatsV2> StatsV2FromJSON(std::string_view text);
nlohmann::ordered_json ToJSONValue(const StatsV2& s);

class Stats {
 public:
  int64_t ItemsCount = 0;
  int64_t DirsCount = 0;
  int64_t ItemsSizeSum = 0;
  base::Time ServerUpdatedAt;

  Stats() = default;
  Stats(int64_t items, int64_t dirs, int64_t sizeSum, base::Time serverUpdatedAt,
        base::Time lastUpdated)
      : ItemsCount(items),
        DirsCount(dirs),
        ItemsSizeSum(sizeSum),
        ServerUpdatedAt(serverUpdatedAt),
        lastUpdated(lastUpdated) {}

  // When the figures were computed.
  base::Time LastUpdated() const { return lastUpdated; }
  // The four figures; lastUpdated is not compared.
  bool Equal(const Stats& other) const;
  // Field by field, lastUpdated as LastUpdated, no metadata.
  StatsV2 ToStatsV2() const;

 private:
  base::Time lastUpdated;
};

}  // namespace mervox::fileinfo
