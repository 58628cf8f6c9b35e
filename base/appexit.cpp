/*
 * Collects callbacks under a mutex, then runs them in registration order before flushing stdio and
 * calling _exit.
 */
#include "base/appexit.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace base {
namespace {

std::mutex& Mu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* v = new std::vector<std::function<void()>>();
  return *v;
}

}  // namespace

void AtExit(std::function<void()> fn) {
  std::lock_guard lk(Mu());
  Hooks().push_back(std::move(fn));
}

void Exit(int status) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(Mu());
    // Swapping the list out lets hooks run unlocked, so one that calls AtExit does not deadlock.
    hooks.swap(Hooks());
  }
  for (auto& h : hooks) h();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace base
