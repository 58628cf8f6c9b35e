// devservice/record: the file record as the service reads and writes it.
//
// The agent sends and receives one record per file or folder as a JSON object
// with 21 keys (the field names as written). We write all of them, in order;
// we read keys without regard to letter case (as the agent reads ours), take
// a missing key or null as the zero value and refuse values of the wrong type.
// Also here: the statistics/download-list request body. Values; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace devservice {

using OJson = nlohmann::ordered_json;

inline constexpr uint32_t kModeDir = 0x80000000u;

struct FileRecord {
  int64_t ID = 0;
  int64_t FileID = 0;
  bool Current = false;
  int64_t GroupID = 0;
  bool IsDir = false;
  std::string Path;
  std::string Hash;
  std::string Name;
  std::string Dir;
  int64_t Size = 0;
  int64_t MetadataVersion = 0;
  std::string Metadata;
  base::Time ModTime;
  base::Time ChangeTime;
  uint32_t Mode = 0;
  bool Deleted = false;
  bool LocalUpdated = false;
  base::Time ServerUpdatedAt;
  base::Time LocalUpdatedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// The JSON object, all 21 keys in field order.
OJson RecordToJSON(const FileRecord& r);
std::string RecordToText(const FileRecord& r);  // compact, no line break

// Reads one record from a JSON text (one object, nothing after it).
base::Result<FileRecord> RecordFromText(std::string_view text);
base::Result<FileRecord> RecordFromJSON(const OJson& j);

// Empty when the record's path is clean and its Name and Dir agree with it;
// otherwise the reason.
std::string CheckRecordPath(const FileRecord& r);

// The body of the statistics and download-list requests.
struct ListRequest {
  int64_t GroupID = 0;
  base::Time DirsTS;
  base::Time FilesTS;
};
base::Result<ListRequest> ListRequestFromText(std::string_view text);

// Strict readers of JSON values for our other bodies (controls). Each finds the
// key without regard to case; a missing key or null gives the fallback.
base::Result<OJson> ParseObject(std::string_view text);
const OJson* FindKey(const OJson& obj, std::string_view key);
base::Result<int64_t> GetInt(const OJson& obj, std::string_view key, int64_t fallback);
base::Result<std::string> GetString(const OJson& obj, std::string_view key,
                                    std::string fallback = {});
base::Result<bool> GetBool(const OJson& obj, std::string_view key, bool fallback);
base::Result<base::Time> GetTime(const OJson& obj, std::string_view key, base::Time fallback);

// RFC 3339 with nanoseconds, UTC, "Z"; the zero time is 0001-01-01T00:00:00Z.
std::string FormatTime(base::Time t);

}  // namespace devservice
