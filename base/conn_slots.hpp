// base/conn_slots: which connection a server closes when it has no room for
// one more.
//
// A server registers each connection it accepts with its socket descriptor
// and keeps its phase current. When the server is at its cap it asks for a
// victim: first the connection that has been answering a caller it does not
// trust longest, then the one that has waited longest without delivering a
// whole request head (one that sent nothing, an idle keep-alive one, one that
// sends its head slowly), then the one that has been reading a body longest.
// A connection that handles a request or writes a reply to a trusted caller
// is never chosen, so anyone who can open sockets can take no slot away from
// a real request. A waiting connection whose socket already holds unread
// bytes is passed over: its request is about to be read.
//
// Connections that answer untrusted callers (a request refused on its head)
// have a budget of their own: when one more enters that phase over the
// budget, Set names the oldest other one to close. So however many such
// replies a caller leaves unread, they hold at most that many slots, and
// never one that a trusted request needs.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace base {

class ConnSlots {
 public:
  using Id = uint64_t;
  enum class Phase {
    kWaiting,    // for a request head, or for the rest of one
    kBody,       // reading the body of a request whose head is in
    kBusy,       // handling a request or writing its reply
    kUntrusted,  // writing a short reply to a request refused on its head, then closing
  };

  // untrustedCap: the budget of kUntrusted connections (at least one).
  explicit ConnSlots(size_t cap, size_t untrustedCap = SIZE_MAX)
      : cap_(cap), untrustedCap_(untrustedCap < 1 ? 1 : untrustedCap) {}

  // A new connection, waiting.
  Id Add(int fd);
  // Entering a phase makes the connection the youngest of it. When it takes
  // kUntrusted over that budget, the result is the oldest other such
  // connection, which the caller closes.
  std::optional<Id> Set(Id id, Phase phase);
  size_t Untrusted() const;
  void Remove(Id id);

  size_t Size() const;
  size_t Cap() const { return cap_; }
  // True when one more connection fits, or one may be closed to make room.
  bool Room() const;
  // The connection to close so that a new one fits; nullopt when every
  // connection is busy.
  std::optional<Id> Victim() const;

 private:
  struct Entry {
    int fd;
    Phase phase;
    uint64_t since;  // order of entering the phase
  };
  std::optional<Id> VictimLocked() const;

  const size_t cap_;
  const size_t untrustedCap_;
  mutable std::mutex mu_;
  std::map<Id, Entry> entries_;
  Id nextId_ = 1;
  uint64_t clock_ = 0;
};

}  // namespace base
