/*
 * Runs the notifier against a dbus-daemon started for the test, with a second connection playing
 * logind. The address printed by the daemon goes into the environment for StartLogind and straight
 * to the fake, so both meet on one bus. Emitted signals must come out as activities in order, and
 * Quit must end the thread even with a notice pending.
 */
#include "platform/power/power.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

#include "base/select.hpp"
#include "base/timer.hpp"

namespace platform::power {
namespace {

// A private message bus of our own, standing in for the system bus.
class PrivateBus {
 public:
  // Starts the daemon and reads its address from a pipe on its standard output. The address stays
  // empty when that fails.
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
              "--print-address=1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    std::string line;
    // The line may arrive in pieces. If exec fails, the child exits, and with our write end closed
    // the read returns 0 instead of blocking.
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(out[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Plays logind on the bus: owns its name and emits PrepareForSleep.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    // The notifier's match names this sender, so the bus passes on the signals only while this
    // connection owns the name.
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
  }
  ~FakeLogind() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return ok_; }
  void Emit(bool sleeping) {
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep", "b", int(sleeping));
    // Pushes the queued signal out now, as no event loop runs on this connection.
    sd_bus_flush(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

TEST(Power, NoSystemBusMeansNoNotifier) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  auto n = StartLogind();
  EXPECT_FALSE(n.ok());
  // The text comes from the failed open, not from a later step in Install.
  EXPECT_NE(n.error().Text().find("system bus"), std::string::npos) << n.error().Text();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(Power, LogindSignalsBecomeActivities) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  auto n = StartLogind();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // Can join after StartLogind, because the match is already installed and nothing emitted from
  // here on is missed.
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  // One deadline covers both receives, so a lost signal fails the test after 20 seconds instead of
  // hanging it.
  auto ctx = base::WithTimeout(base::Context::Background(), base::seconds(20)).first;
  logind.Emit(true);
  auto a = base::RecvCtx(ctx, (*n)->Activities());
  ASSERT_TRUE(a.has_value());
  EXPECT_STREQ(ActivityType(*a), "sleep");
  logind.Emit(false);
  a = base::RecvCtx(ctx, (*n)->Activities());
  ASSERT_TRUE(a.has_value());
  EXPECT_STREQ(ActivityType(*a), "awake");
  // A notice nobody takes does not keep Quit from ending the notifier.
  logind.Emit(true);
  ::usleep(100000);
  (*n)->Quit();
  n->reset();  // joins the listening task: hangs (and times out) if Quit did not end it
}

}  // namespace
}  // namespace platform::power
