// Starts a watch client on the folder given as its first argument, prints
// "ready" and lives for the milliseconds given as its second argument, then
// ends with status 0; the client ends it earlier (status 1) when an event
// comes after the folder has gone.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "mervox/watch/watch.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: watch_exit_helper FOLDER MILLISECONDS\n");
    return 2;
  }
  auto c = mervox::watch::Client::Start(argv[1]);
  if (!c.ok()) {
    base::Eprintf("{}", c.error().Text());
    base::Exit(2);
  }
  base::Println("ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
  base::Exit(0);
}
