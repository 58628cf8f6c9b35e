/*
 * Checks with real threads that a waiting writer goes ahead of a later reader, and that readers
 * overlap each other but not a writer. The first test fixes the arrival order by waiting until
 * each thread sleeps; the second runs a mixed load and notes overlaps in atomics.
 */
#include "notify/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tests/support/sleeping.hpp"

namespace notify {
namespace {

using namespace std::chrono_literals;

using testsupport::ThreadID;
using testsupport::WaitSleeping;

TEST(RWMutex, AWaitingWriterHoldsBackNewReaders) {
  rwmutex m;
  m.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writerAt{-1}, readerAt{-1};
  std::atomic<pid_t> writerTid{0}, readerTid{0};
  std::thread writer([&] {
    writerTid = ThreadID();
    std::unique_lock lk(m);
    writerAt = order++;
  });
  // The writer waits for the first reader once it sleeps: nothing else here
  // can hold it up (nobody holds the lock's inner mutex for long).
  while (writerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitSleeping(writerTid));
  std::thread reader([&] {
    readerTid = ThreadID();
    std::shared_lock lk(m);
    readerAt = order++;
  });
  while (readerTid == 0) std::this_thread::yield();
  // The lock is held only for reading, so the waiting writer is what blocks this reader.
  EXPECT_TRUE(WaitSleeping(readerTid));
  EXPECT_EQ(order.load(), 0);  // the new reader queues behind the writer
  // Releasing the last read lock admits the writer, which takes 0; its unlock then admits the
  // reader, which takes 1.
  m.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt.load(), 0);
  EXPECT_EQ(readerAt.load(), 1);
}

TEST(RWMutex, ReadersShareAndWritersExclude) {
  rwmutex m;
  std::atomic<int> readers{0}, maxReaders{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; k++) {
        std::shared_lock lk(m);
        int n = ++readers;
        if (writers.load() != 0) overlap = true;
        int prev = maxReaders.load();
        // A failed exchange reloads prev, so a higher maximum from another reader is kept.
        while (n > prev && !maxReaders.compare_exchange_weak(prev, n)) {
        }
        // Holding the lock briefly gives readers time to overlap, which the last check needs.
        std::this_thread::sleep_for(10us);
        --readers;
      }
    });
  }
  ts.emplace_back([&] {
    for (int k = 0; k < 100; k++) {
      std::unique_lock lk(m);
      if (++writers != 1 || readers.load() != 0) overlap = true;
      --writers;
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(maxReaders.load(), 1);
}

}  // namespace
}  // namespace notify
