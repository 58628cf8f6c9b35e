// devservice/controls: fault injection and the request journal.
//
// Faults are set by the test controls and taken by the requests they aim at:
// a status for the next N requests of a route, a reply that stalls or closes
// after N body bytes, a forced upload conflict for one path (or for every
// upload of a group), a path whose uploads are all refused, and a skew of the
// statistics counts. The journal records every request but the controls'
// own: method, path (with the login token hidden), route, whether a bearer
// came, the form's parts with their sizes and SHA-256, and the status. It is
// kept only when the test controls are on (nothing can read it otherwise),
// and it holds the newest entries within a count and a byte budget, so
// requests with long targets cannot grow it without end.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devservice/record.hpp"

namespace devservice {

struct ReplyFault {
  enum Kind { kNone, kStall, kClose } kind = kNone;
  int64_t afterBytes = 0;
};

class Faults {
 public:
  void SetFail(const std::string& route, int status, int count);
  // The status to answer instead, counting one request down.
  std::optional<int> TakeFail(const std::string& route);

  void SetReplyFault(const std::string& route, ReplyFault f);
  ReplyFault TakeReplyFault(const std::string& route);

  void SetConflict(int64_t groupID, const std::string& path);
  // Every upload of the group answers "conflict" while set.
  void SetConflictEvery(int64_t groupID, bool every);
  bool TakeConflict(int64_t groupID, const std::string& path);

  // Every upload of the path is refused (422) until lifted.
  void SetRefused(int64_t groupID, const std::string& path, bool refused);
  bool IsRefused(int64_t groupID, const std::string& path);

  void AddSkew(int64_t groupID, int64_t items);
  int64_t Skew(int64_t groupID);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, int>> fails_;  // route -> (status, count)
  std::map<std::string, ReplyFault> replyFaults_;
  std::set<std::pair<int64_t, std::string>> conflicts_;
  std::set<int64_t> conflictEvery_;
  std::set<std::pair<int64_t, std::string>> refused_;
  std::map<int64_t, int64_t> skew_;
};

struct JournalPart {
  std::string name;
  std::optional<std::string> fileName;
  int64_t size = 0;
  std::string sha256;
};

struct JournalEntry {
  int64_t seq = 0;
  base::Time time;
  std::string method;
  std::string path;
  std::string route;
  bool bearer = false;
  std::vector<JournalPart> parts;
  int status = 0;
};

class Journal {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  // A journal that is not enabled records nothing.
  explicit Journal(bool enabled) : enabled_(enabled) {}
  // Records e; the oldest entries go when the count or the bytes would be over budget.
  void Add(JournalEntry e);
  OJson ToJSON();
  // What the entries held take, about (for tests).
  size_t Bytes();

 private:
  const bool enabled_;
  std::mutex mu_;
  int64_t nextSeq_ = 1;
  size_t bytes_ = 0;
  std::deque<JournalEntry> entries_;
};

}  // namespace devservice
