// tarnwick/test_util: helpers for the app's tests that run a Qt event loop.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick::testing {

// Runs the event loop until pred holds or ms of real time have passed.
inline bool Until(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the event loop for ms of real time.
inline void Spin(int ms) {
  Until([] { return false; }, ms);
}

}  // namespace tarnwick::testing
