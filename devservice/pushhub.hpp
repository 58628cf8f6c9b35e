// devservice/pushhub: the open push connections, by group.
//
// A WebSocket session registers itself for its group and is handed each push
// message for that group; Kick asks every connection of a group to close.
// Subscribers must not block in Send or Kick (they queue the work on their own
// connection). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace devservice {

class PushSubscriber {
 public:
  virtual ~PushSubscriber() = default;
  virtual void Send(std::string message) = 0;
  virtual void Kick() = 0;
};

class PushHub {
 public:
  // Returns an id for Remove.
  uint64_t Add(int64_t groupID, std::weak_ptr<PushSubscriber> sub);
  void Remove(uint64_t id);
  // Each returns the number of connections reached.
  int Publish(int64_t groupID, const std::string& message);
  int Kick(int64_t groupID);
  int Count(int64_t groupID);

  // The message sent after a change in the group: {"GroupID":7,"Event":"changed"}.
  static std::string ChangedMessage(int64_t groupID);

 private:
  struct Entry {
    int64_t groupID;
    std::weak_ptr<PushSubscriber> sub;
  };
  template <typename F>
  int ForGroup(int64_t groupID, F&& f);

  std::mutex mu_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, Entry> subs_;
};

}  // namespace devservice
