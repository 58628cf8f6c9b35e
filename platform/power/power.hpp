// platform/power: the machine's sleep and wake notices.
//
// On Linux, logind announces "PrepareForSleep(true)" before the machine
// sleeps and "PrepareForSleep(false)" after it woke, as a signal on the
// system bus. StartLogind listens for it and hands each notice over on
// Activities(), one at a time: the next notice waits until the listener took
// the previous one. Where no system bus can be reached (a container, CI)
// StartLogind fails and the caller goes without notices. Quit() ends the
// listening and closes the queue. The Notifier interface lets tests deliver
// notices of their own. Thread-safe.
#pragma once

#include <memory>

#include "base/chan.hpp"
#include "base/error.hpp"

namespace platform::power {

enum class Activity { kSleep, kAwake };

// "sleep" or "awake".
const char* ActivityType(Activity a);

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Chan<Activity> Activities() = 0;
  virtual void Quit() = 0;
};

// Listens on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket). An error when the bus cannot be reached or the match cannot be
// installed.
base::Result<std::unique_ptr<Notifier>> StartLogind();

// A notifier that delivers what the test sends on Activities().
class ManualNotifier final : public Notifier {
 public:
  base::Chan<Activity> Activities() override { return ch_; }
  void Quit() override { ch_.Close(); }

 private:
  base::Chan<Activity> ch_{0};
};

}  // namespace platform::power
