// mervox/cmd/conf: the agent's configuration file "conf.yaml" and its records.
//
// "conf.yaml" holds the user's e-mail address, the long-lived service token and
// the account's groups with the local folders watched for each:
//
//   email: ann@example.com
//   token: <service token>
//   groups:
//     - groupid: 7
//       name: Docs
//       walkpaths:
//         - /home/ann/Docs
//
// This file offers the records and the reading of the file; writing it (whole,
// through a temporary file and a rename, mode 0600) belongs to the login and
// folder code beside it. Every operation looks at the file anew; a file whose
// identity (device, inode, size, modification and change times) is the same
// as at the last parse is not parsed again (see ConfCache).
// Functions are thread-safe; the records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace mervox::cmd {

// One group of the account.
struct Group {
  int64_t GroupID = 0;
  std::string Name;
  // The absolute paths of the folders watched for this group. nullopt when the
  // file has no "walkpaths" key for the group (written by hand); such a group
  // has no folders and is sent as null on the wire.
  std::optional<std::vector<std::string>> WalkPaths;

  friend bool operator==(const Group&, const Group&) = default;
};

// The content of "conf.yaml".
struct Conf {
  std::string Email;
  std::string Token;  // the service token; never print it
  std::vector<Group> Groups;

  // A stored login: both the e-mail address and the service token are set.
  bool HasCredentials() const { return !Email.empty() && !Token.empty(); }

  friend bool operator==(const Conf&, const Conf&) = default;
};

// The name of the file in the configuration folder.
inline constexpr std::string_view kConfFileName = "conf.yaml";

// Parses the YAML text of "conf.yaml". Empty text (or a document that is only
// a null) gives the empty configuration. Keys are "email", "token", "groups";
// a group has "groupid", "name", "walkpaths"; unknown keys are ignored. A
// value of the wrong shape (a "groupid" that is not a whole number, "groups"
// that is not a list, ...) or a YAML syntax error is an error of kind Data
// whose text begins with "yaml: ".
base::Result<Conf> ParseConf(std::string_view text);

// The largest "conf.yaml" that is read.
inline constexpr uint64_t kMaxConfSize = 4 << 20;

// Reads and parses "conf.yaml" files, keeping the last result per path. The
// file is opened without blocking and without following a link; anything but
// a regular file ("read /x/conf.yaml: not a regular file (named pipe)") and a
// file above kMaxConfSize ("read /x/conf.yaml: file too large (...)") is
// refused, and the file is left as it is. A result is reused while the file's
// identity stays the same, but only when it was parsed at least `settle`
// after the file's last change: a change within the file system's time
// granularity could leave every field of the identity unchanged.
class ConfCache {
 public:
  explicit ConfCache(base::Duration settle = base::seconds(2));
  ~ConfCache();
  ConfCache(const ConfCache&) = delete;
  ConfCache& operator=(const ConfCache&) = delete;

  // See ReadConf.
  base::Result<Conf> Read(const std::string& path);
  // How many times a file's text was parsed.
  uint64_t Parses();

 private:
  struct Entry;
  std::mutex mu_;
  base::Duration settle_;
  uint64_t parses_ = 0;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The process's cache, used by ReadConf.
ConfCache& DefaultConfCache();

// Reads and parses the file at path (through DefaultConfCache). A file that
// does not exist reads as the empty configuration (no login); any other read
// failure is returned ("open /x/conf.yaml: permission denied").
base::Result<Conf> ReadConf(const std::string& path);

// Whether the file at path holds a stored login (see ReadConf).
base::Result<bool> LocalConfHasCredentials(const std::string& path);

// JSON that keeps its keys in the order written (the wire records' field order).
using OrderedJson = nlohmann::ordered_json;

// The wire form of a group: {"GroupID":7,"Name":"Docs","WalkPaths":[...]},
// "WalkPaths" null when the group has no walkpaths key.
OrderedJson GroupToJson(const Group& g);
// A JSON list of groups, "[]" when there is none.
OrderedJson GroupsToJson(const std::vector<Group>& groups);

}  // namespace mervox::cmd
