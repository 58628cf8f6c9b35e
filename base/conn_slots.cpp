/*
 * Keeps one entry per connection in a map under one mutex and finds the one to give up by scanning
 * them all. Nothing here closes a socket: the caller closes the connection named and calls Remove,
 * and until then its entry still counts. Stamps come from one shared counter, so a smaller one
 * means an earlier phase change.
 */
#include "base/conn_slots.hpp"

#include <sys/ioctl.h>

namespace base {

namespace {

// A failed query counts as no unread bytes, so that connection can still be chosen.
bool HasUnreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

ConnSlots::Id ConnSlots::Add(int fd) {
  std::lock_guard lk(mu_);
  Id id = nextId_++;
  entries_[id] = Entry{fd, Phase::kWaiting, clock_++};
  return id;
}

std::optional<ConnSlots::Id> ConnSlots::Set(Id id, Phase phase) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.phase != phase) it->second.since = clock_++;
  it->second.phase = phase;
  if (phase != Phase::kUntrusted) return std::nullopt;
  size_t n = 0;
  std::optional<Id> oldest;
  uint64_t oldestSince = 0;
  for (const auto& [other, e] : entries_) {
    if (e.phase != Phase::kUntrusted) continue;
    ++n;
    if (other != id && (!oldest || e.since < oldestSince)) {
      oldest = other;
      oldestSince = e.since;
    }
  }
  // With a budget of 2, a third untrusted entry makes n 3 and the older of the other two is
  // returned.
  return n > untrustedCap_ ? oldest : std::nullopt;
}

size_t ConnSlots::Untrusted() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.phase == Phase::kUntrusted;
  return n;
}

void ConnSlots::Remove(Id id) {
  std::lock_guard lk(mu_);
  entries_.erase(id);
}

size_t ConnSlots::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool ConnSlots::Room() const {
  std::lock_guard lk(mu_);
  return entries_.size() < cap_ || VictimLocked().has_value();
}

std::optional<ConnSlots::Id> ConnSlots::Victim() const {
  std::lock_guard lk(mu_);
  return VictimLocked();
}

// The caller must hold mu_, which is not recursive, so it cannot be locked again here.
std::optional<ConnSlots::Id> ConnSlots::VictimLocked() const {
  std::optional<Id> untrusted, waiting, body;
  uint64_t untrustedSince = 0, waitingSince = 0, bodySince = 0;
  for (const auto& [id, e] : entries_) {
    if (e.phase == Phase::kUntrusted) {
      if (untrusted && e.since >= untrustedSince) continue;
      untrusted = id;
      untrustedSince = e.since;
    } else if (e.phase == Phase::kWaiting) {
      if (waiting && e.since >= waitingSince) continue;
      // Tested after age, so newer entries cost no system call once a candidate is found.
      if (HasUnreadBytes(e.fd)) continue;
      waiting = id;
      waitingSince = e.since;
    } else if (e.phase == Phase::kBody) {
      if (body && e.since >= bodySince) continue;
      body = id;
      bodySince = e.since;
    }
  }
  if (untrusted) return untrusted;
  return waiting ? waiting : body;
}

}  // namespace base
