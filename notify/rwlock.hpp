// notify/rwlock: a read/write lock that prefers writers.
//
// Events are dispatched under the read lock, many at once; Watch and Stop take
// the write lock. Once a writer waits, new readers wait behind it, so a
// steady stream of events cannot starve Watch and Stop. Meets the standard
// Lockable and SharedLockable requirements (std::unique_lock,
// std::shared_lock). Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace notify {

class rwmutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    ++writersWaiting_;
    writers_.wait(lk, [this] { return !writing_ && readers_ == 0; });
    --writersWaiting_;
    writing_ = true;
  }
  void unlock() {
    std::lock_guard lk(mu_);
    writing_ = false;
    if (writersWaiting_ > 0) {
      writers_.notify_one();
    } else {
      readers_cv_.notify_all();
    }
  }
  void lock_shared() {
    std::unique_lock lk(mu_);
    readers_cv_.wait(lk, [this] { return !writing_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard lk(mu_);
    if (--readers_ == 0 && writersWaiting_ > 0) writers_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable writers_;
  std::condition_variable readers_cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writing_ = false;
};

}  // namespace notify
