// devservice: the development web file service on loopback.
#include <pthread.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/output.hpp"
#include "devservice/devservice.hpp"
#include "devservice/options.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = devservice::ParseOptions(args);
  if (!options.ok()) {
    base::Eprintf("devservice: {}", options.error().Text());
    base::Stderr().WriteRaw(devservice::Usage() + "\n");
    return 2;
  }
  // Every thread inherits the blocked signals; this one waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // This must come before Instance::Start: a new thread takes its creator's mask, and one with
  // SIGTERM unblocked could receive it with the default action, ending the process before Stop
  // runs.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  auto instance = devservice::Instance::Start(*options);
  if (!instance.ok()) {
    base::Eprintf("devservice: {}", instance.error().Text());
    return 1;
  }
  base::Println("listening:", (*instance)->Address());
  int sig = 0;
  sigwait(&stop, &sig);
  (*instance)->Stop();
  // Destroyed before the next line prints, so "stopped:" appears only after teardown.
  instance->reset();
  base::Println("stopped:", sig == SIGINT ? "interrupt" : "terminate");
  return 0;
}
