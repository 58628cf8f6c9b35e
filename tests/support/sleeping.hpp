// tests/support/sleeping: waits until another thread of this process is
// asleep in the kernel (its state in /proc is "S"), so that a test can act at
// the moment a thread blocks, not after a guessed pause. Header only, so that
// trees that build only the concurrency libraries can use it too.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// The calling thread's id, for WaitSleeping.
inline pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread tid sleeps, for up to 30 s; false if it never did.
inline bool WaitSleeping(pid_t tid) {
  using namespace std::chrono_literals;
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

}  // namespace testsupport
