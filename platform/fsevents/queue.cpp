// Serial dispatch queues: one thread per queue runs its tasks in order.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fsevents/fsevents.hpp"
#include "platform/fsevents/queue_internal.hpp"

namespace fsevents {

struct QueueOpaque {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int refs = 1;  // the creator's handle and every stream scheduled on the queue
};

namespace {

// The queue's thread owns the queue once started: it frees it when the last
// reference is gone and every task has run, so a task queued just before the
// last release still runs.
void RunQueue(QueueOpaque* q, std::string label) {
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
  std::unique_lock lk(q->mu);
  for (;;) {
    q->cv.wait(lk, [q] { return !q->tasks.empty() || q->refs == 0; });
    if (q->tasks.empty()) break;
    auto task = std::move(q->tasks.front());
    q->tasks.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // destroy what the task holds before the lock is taken again
    lk.lock();
  }
  lk.unlock();
  delete q;
}

}  // namespace

QueueRef QueueCreate(std::string_view label) {
  auto* q = new QueueOpaque;
  std::thread(RunQueue, q, std::string(label)).detach();
  return q;
}

void QueueAsync(QueueRef queue, std::function<void()> fn) {
  if (queue == nullptr || !fn) return;
  std::lock_guard lk(queue->mu);
  queue->tasks.push_back(std::move(fn));
  queue->cv.notify_one();
}

void QueueRelease(QueueRef queue) {
  if (queue == nullptr) return;
  std::lock_guard lk(queue->mu);
  if (--queue->refs == 0) queue->cv.notify_one();
}

namespace internal {

void QueueRetain(QueueRef queue) {
  std::lock_guard lk(queue->mu);
  ++queue->refs;
}

}  // namespace internal
}  // namespace fsevents
