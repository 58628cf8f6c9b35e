/*
 * Worker threads take tasks from one queue guarded by mu_ and run them with the mutex released, so
 * submitting and running overlap. dispatchLoop uses such a pool to turn a channel of events into
 * batches, each delivered by one worker.
 */
#include "notify/pool.hpp"

#include <pthread.h>

#include "base/strings.hpp"
#include "notify/debug.hpp"

namespace notify {

workerPool::workerPool(size_t workers, const std::string& name) {
  for (size_t i = 0; i < workers; i++) {
    threads_.emplace_back([this, name] {
      // Linux takes at most 15 characters here and refuses a longer name outright.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Run();
    });
  }
}

workerPool::~workerPool() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void workerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void workerPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return closing_ || !tasks_.empty(); });
    // Empty after the wait means closing_ is set, so queued tasks run first.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    task();
    // Destroys the captures before the mutex is retaken.
    task = nullptr;
    lk.lock();
  }
}

void dispatchLoop(const EventChan& c, workerPool& pool,
                  std::function<void(const std::vector<EventInfoPtr>&)> deliver) {
  pthread_setname_np(pthread_self(), "notify-dispatch");
  while (auto ev = c.Recv()) {
    std::vector<EventInfoPtr> batch{std::move(*ev)};
    while (batch.size() < kDispatchBatch) {
      auto more = c.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (debugOn()) {
      for (const auto& ei : batch) {
        dbgprintf("dispatching {} on {}", String(ei->Event()), base::Quote(ei->Path()));
      }
    }
    pool.Submit([deliver, batch = std::move(batch)] { deliver(batch); });
  }
}

}  // namespace notify
