#include "devservice/pushhub.hpp"

#include <vector>

#include "devservice/record.hpp"

namespace devservice {

uint64_t PushHub::Add(int64_t groupID, std::weak_ptr<PushSubscriber> sub) {
  std::lock_guard lock(mu_);
  uint64_t id = nextID_++;
  subs_[id] = Entry{groupID, std::move(sub)};
  return id;
}

void PushHub::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

template <typename F>
int PushHub::ForGroup(int64_t groupID, F&& f) {
  // Collect under the lock, call outside it: a subscriber may Remove itself.
  std::vector<std::shared_ptr<PushSubscriber>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : subs_)
      if (e.groupID == groupID)
        if (auto s = e.sub.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) f(*s);
  return static_cast<int>(live.size());
}

int PushHub::Publish(int64_t groupID, const std::string& message) {
  return ForGroup(groupID, [&](PushSubscriber& s) { s.Send(message); });
}

int PushHub::Kick(int64_t groupID) {
  // Kicked connections leave the group at once, not when their close
  // handshake ends: a push right after a kick reaches none of them.
  std::vector<std::shared_ptr<PushSubscriber>> kicked;
  {
    std::lock_guard lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      if (it->second.groupID != groupID) {
        ++it;
        continue;
      }
      if (auto s = it->second.sub.lock()) kicked.push_back(std::move(s));
      it = subs_.erase(it);
    }
  }
  for (auto& s : kicked) s->Kick();
  return static_cast<int>(kicked.size());
}

int PushHub::Count(int64_t groupID) {
  return ForGroup(groupID, [](PushSubscriber&) {});
}

std::string PushHub::ChangedMessage(int64_t groupID) {
  OJson j = OJson::object();
  j["GroupID"] = groupID;
  j["Event"] = "changed";
  return j.dump();
}

}  // namespace devservice
