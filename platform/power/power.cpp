/*
 * Turns logind's sleep signal into values on a channel. StartLogind opens the bus and installs the
 * match, then a thread runs Loop, which dispatches bus messages to OnSignal, and that sends on the
 * channel. Quit stops the thread through a flag, the closed channel and a byte in a pipe; the
 * destructor then joins it.
 */
#include "platform/power/power.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/timer.hpp"

namespace platform::power {

const char* ActivityType(Activity a) { return a == Activity::kSleep ? "sleep" : "awake"; }

namespace {

class LogindNotifier final : public Notifier {
 public:
  explicit LogindNotifier(sd_bus* bus) : bus_(bus) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      quitRead_ = fds[0];
      quitWrite_ = fds[1];
    }
  }
  ~LogindNotifier() override {
    Quit();
    // The thread uses the slot, the bus and the pipe, so it has to end before they are released.
    if (thread_.joinable()) thread_.join();
    if (slot_) sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    if (quitRead_ >= 0) ::close(quitRead_);
    if (quitWrite_ >= 0) ::close(quitWrite_);
  }

  base::Error Install() {
    int r = sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                &LogindNotifier::OnSignal, this);
    if (r < 0) return base::Error::Errno(-r, "sd_bus_match_signal");
    if (quitRead_ < 0) return base::Error::New("power notifier: no wake-up pipe");
    thread_ = std::thread([this] { Loop(); });
    return {};
  }

  base::Chan<Activity> Activities() override { return ch_; }

  void Quit() override {
    // Set before the byte is written, so a woken Loop sees the flag; later calls return here.
    if (quit_.exchange(true)) return;
    ch_.Close();  // a delivery waiting for the listener gives up
    char b = 1;
    (void)!::write(quitWrite_, &b, 1);
  }

 private:
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindNotifier*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    // Runs inside sd_bus_process on the Loop thread, so an untaken notice holds up further bus
    // traffic.
    self->ch_.Send(sleeping ? Activity::kSleep : Activity::kAwake);
    return 0;
  }

  void Loop() {
    while (!quit_.load()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;  // the bus went away: no more notices
      // More messages may already be queued in memory, where poll would not see them; drain before
      // waiting.
      if (r > 0) continue;
      struct pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                            {quitRead_, POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      (void)sd_bus_get_timeout(bus_, &usec);
      int ms = -1;
      if (usec != UINT64_MAX) {
        uint64_t now = 0;
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
        // The bus deadline is absolute monotonic microseconds. Rounding up avoids waking early:
        // 2500 µs left gives 2 + 1 = 3 ms.
        ms = usec > now ? int((usec - now) / 1000) + 1 : 0;
      }
      ::poll(p, 2, ms);
    }
  }

  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  base::Chan<Activity> ch_{0};
  std::atomic<bool> quit_{false};
  int quitRead_ = -1, quitWrite_ = -1;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> StartLogind() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return base::Error::Errno(-r, "system bus");
  // Owns the bus from here, so a failed Install also closes it.
  auto n = std::make_unique<LogindNotifier>(bus);
  if (auto err = n->Install()) return err;
  return std::unique_ptr<Notifier>(std::move(n));
}

}  // namespace platform::power
