// notify/pool: a small fixed pool of worker threads with an unbounded task
// queue.
//
// The trees' dispatchers hand each event to the pool instead of starting a
// thread per event: a burst of thousands of events keeps the thread count
// fixed, and Submit never blocks, so the dispatcher never waits for an event
// to be delivered. Tasks run in no guaranteed order. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/event.hpp"

namespace notify {

class workerPool {
 public:
  workerPool(size_t workers, const std::string& name);
  // Runs every task already queued, then ends the workers.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The number of workers each tree's pool has, and the most events a
// dispatcher hands to one worker at a time.
inline constexpr size_t kDispatchWorkers = 4;
inline constexpr size_t kDispatchBatch = 64;

// The dispatcher task of both trees, until c is closed: takes each event off
// the tree's internal queue, writes its debug line, and hands what is waiting
// (up to kDispatchBatch events) to one worker together, which runs deliver on
// them. Never waits for an event to be delivered: the pool queues without
// bound.
void dispatchLoop(const EventChan& c, workerPool& pool,
                  std::function<void(const std::vector<EventInfoPtr>&)> deliver);

}  // namespace notify
