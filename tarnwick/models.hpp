// tarnwick/models: the app's three records of what the agent reports and of
// what the app asks of it, with their JSON forms, and the mapping of a
// folder's status text to its icon and progress.
//
//   DirItem        one watched folder and its latest status ("ping" answers,
//                  and the app's own folder list sent with every "ping")
//   GroupItem      one group of the account with its folders ("getGroups")
//   TypeIDAndData  one request, or the agent's "auth request" notice
//
// Reading is strict: every required key must be there with the right JSON
// type, and a list is made only when every element reads, so an answer of
// one kind is never mistaken for another. Unknown keys are ignored.
// Values; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick {

inline constexpr std::string_view kSymbolDone = "internaldrive";
inline constexpr std::string_view kSymbolBusy = "arrow.clockwise";
// A folder that cannot sync until the user acts.
inline constexpr std::string_view kSymbolAttention = "exclamationmark.triangle";

// "Up to date" and "Server status check ..." exactly.
bool IsDoneStatus(std::string_view status);
double ProgressForStatus(std::string_view status);
std::string IconForStatus(std::string_view status);
// The agent's texts for a folder that cannot be read: the permissions text
// and the text for a file standing in the folder's place.
bool IsErrorStatus(std::string_view status);
// What a progress bar beside the text shows: the steps the text says are
// done and the share of its own step, "4 of 6 ... (3%)" being three steps
// and 3 % of the fourth out of six; 1.0 for a done folder, 0.0 for texts
// without a step.
double BarFractionForStatus(std::string_view status);

struct DirItem {
  std::optional<std::string> error;
  bool enabled = false;
  int64_t groupID = 0;
  std::string name;
  std::string path;
  std::string status;

  const std::string& id() const { return path; }
  // The attention symbol for a folder that needs the user, else the
  // status's icon.
  std::string icon() const {
    return needsAttention() ? std::string(kSymbolAttention) : IconForStatus(status);
  }
  double progress() const { return ProgressForStatus(status); }
  // The agent reports an error for the folder, or an error text as status.
  bool needsAttention() const { return (error && !error->empty()) || IsErrorStatus(status); }

  nlohmann::ordered_json ToJSON() const;
  static base::Result<DirItem> FromJSON(const nlohmann::json& j);
  friend bool operator==(const DirItem&, const DirItem&) = default;
};

struct GroupItem {
  int64_t groupID = 0;
  std::string name;
  std::vector<std::string> walkPaths;

  int64_t id() const { return groupID; }
  static base::Result<GroupItem> FromJSON(const nlohmann::json& j);
  friend bool operator==(const GroupItem&, const GroupItem&) = default;
};

struct TypeIDAndData {
  std::string type;
  std::string id;
  std::string data;

  nlohmann::ordered_json ToJSON() const;
  static base::Result<TypeIDAndData> FromJSON(const nlohmann::json& j);
  friend bool operator==(const TypeIDAndData&, const TypeIDAndData&) = default;
};

// A JSON array read element by element with T::FromJSON; the first failing
// element fails the whole list.
template <typename T>
struct ListOf {
  std::vector<T> items;
  static base::Result<ListOf> FromJSON(const nlohmann::json& j) {
    if (!j.is_array()) return base::Error(base::ErrorKind::Data, "not a list");
    ListOf out;
    out.items.reserve(j.size());
    for (const auto& e : j) {
      auto v = T::FromJSON(e);
      if (!v.ok()) return v.error();
      out.items.push_back(std::move(*v));
    }
    return out;
  }
};

// The folder list as the "ping" data: a compact JSON array ("[]" when empty).
// Fails only for text that is not valid UTF-8.
base::Result<std::string> DirItemsJSON(const std::vector<DirItem>& items);

}  // namespace tarnwick
