/*
 * Holds the faults a test has asked for and a bounded log of requests, each class behind its own
 * mutex. A setter changes one map or set and the matching reader looks it up under the same lock,
 * so a failure set for three requests is handed out three times even when they arrive on several
 * threads. Counted failures, reply faults and single-path conflicts are used up when taken;
 * refusals, group-wide conflicts and skew stay until changed. The journal numbers entries as they
 * enter and drops them from the old end.
 */
#include "devservice/controls.hpp"

namespace devservice {

// A new setting replaces the route's pending one, it does not add to its count; zero or less
// clears it.
void Faults::SetFail(const std::string& route, int status, int count) {
  std::lock_guard lock(mu_);
  if (count <= 0)
    fails_.erase(route);
  else
    fails_[route] = {status, count};
}

std::optional<int> Faults::TakeFail(const std::string& route) {
  std::lock_guard lock(mu_);
  auto it = fails_.find(route);
  if (it == fails_.end()) return std::nullopt;
  // The status is copied out first because the erase below invalidates the iterator. With a count
  // of 2, the first take leaves 1, the second removes the entry and the third finds nothing.
  int status = it->second.first;
  if (--it->second.second <= 0) fails_.erase(it);
  return status;
}

void Faults::SetReplyFault(const std::string& route, ReplyFault f) {
  std::lock_guard lock(mu_);
  if (f.kind == ReplyFault::kNone)
    replyFaults_.erase(route);
  else
    replyFaults_[route] = f;
}

ReplyFault Faults::TakeReplyFault(const std::string& route) {
  std::lock_guard lock(mu_);
  auto it = replyFaults_.find(route);
  if (it == replyFaults_.end()) return {};
  ReplyFault f = it->second;
  replyFaults_.erase(it);
  return f;
}

void Faults::SetConflict(int64_t groupID, const std::string& path) {
  std::lock_guard lock(mu_);
  conflicts_.insert({groupID, path});
}

void Faults::SetConflictEvery(int64_t groupID, bool every) {
  std::lock_guard lock(mu_);
  if (every)
    conflictEvery_.insert(groupID);
  else
    conflictEvery_.erase(groupID);
}

bool Faults::TakeConflict(int64_t groupID, const std::string& path) {
  std::lock_guard lock(mu_);
  // The single conflict is erased before the group flag is looked at, so it is used up even when
  // the flag alone would give true.
  return conflicts_.erase({groupID, path}) > 0 || conflictEvery_.count(groupID) > 0;
}

void Faults::SetRefused(int64_t groupID, const std::string& path, bool refused) {
  std::lock_guard lock(mu_);
  if (refused)
    refused_.insert({groupID, path});
  else
    refused_.erase({groupID, path});
}

bool Faults::IsRefused(int64_t groupID, const std::string& path) {
  std::lock_guard lock(mu_);
  return refused_.count({groupID, path}) > 0;
}

void Faults::AddSkew(int64_t groupID, int64_t items) {
  std::lock_guard lock(mu_);
  skew_[groupID] += items;
}

int64_t Faults::Skew(int64_t groupID) {
  std::lock_guard lock(mu_);
  auto it = skew_.find(groupID);
  return it == skew_.end() ? 0 : it->second;
}

namespace {

size_t EntryBytes(const JournalEntry& e) {
  // Counts string lengths, not capacities, so an entry weighs the same when it is dropped as when
  // it was added and bytes_ does not drift.
  size_t n = sizeof e + e.method.size() + e.path.size() + e.route.size();
  for (const JournalPart& p : e.parts)
    n += sizeof p + p.name.size() + (p.fileName ? p.fileName->size() : 0) + p.sha256.size();
  return n;
}

}  // namespace

void Journal::Add(JournalEntry e) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  e.seq = nextSeq_++;
  bytes_ += EntryBytes(e);
  entries_.push_back(std::move(e));
  // The newest entry stays even when it alone is over the byte budget.
  while (entries_.size() > 1 && (entries_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
    bytes_ -= EntryBytes(entries_.front());
    entries_.pop_front();
  }
}

size_t Journal::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

OJson Journal::ToJSON() {
  std::lock_guard lock(mu_);
  OJson arr = OJson::array();
  for (const JournalEntry& e : entries_) {
    OJson j = OJson::object();
    j["Seq"] = e.seq;
    j["Time"] = FormatTime(e.time);
    j["Method"] = e.method;
    j["Path"] = e.path;
    j["Route"] = e.route;
    j["Bearer"] = e.bearer;
    OJson fields = OJson::array();
    OJson parts = OJson::array();
    for (const JournalPart& p : e.parts) {
      fields.push_back(p.name);
      OJson pj = OJson::object();
      pj["Name"] = p.name;
      pj["FileName"] = p.fileName ? OJson(*p.fileName) : OJson(nullptr);
      pj["Size"] = p.size;
      pj["SHA256"] = p.sha256;
      parts.push_back(std::move(pj));
    }
    j["Fields"] = std::move(fields);
    j["Parts"] = std::move(parts);
    j["Status"] = e.status;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace devservice
