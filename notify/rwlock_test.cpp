#include "notify/rwlock.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace notify {
namespace {

using namespace std::chrono_literals;

// Waits until thread tid sleeps (its state in /proc is "S"), for up to 30 s.
bool WaitSleeping(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(stat);
    std::string line;
    std::getline(f, line);
    // pid (comm) state ...: the name may hold blanks and parentheses.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
      return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RWMutex, AWaitingWriterHoldsBackNewReaders) {
  rwmutex m;
  m.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writerAt{-1}, readerAt{-1};
  std::atomic<pid_t> writerTid{0}, readerTid{0};
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lk(m);
    writerAt = order++;
  });
  // The writer waits for the first reader once it sleeps: nothing else here
  // can hold it up (nobody holds the lock's inner mutex for long).
  while (writerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitSleeping(writerTid));
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::shared_lock lk(m);
    readerAt = order++;
  });
  while (readerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitSleeping(readerTid));
  EXPECT_EQ(order.load(), 0);  // the new reader queues behind the writer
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
        while (n > prev && !maxReaders.compare_exchange_weak(prev, n)) {
        }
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
