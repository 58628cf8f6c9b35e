// Watches the folder given as its argument with a queue of capacity 1 that it
// never reads, writes a file there a few times and ends: the watcher's debug
// lines (NOTIFY_DEBUG) show on its standard output.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/appexit.hpp"
#include "notify/notify.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notify_debug_helper FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  notify::EventChan q(1);
  if (base::Error err = notify::Watch(dir + "/...", q, {notify::All})) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    base::Exit(2);
  }
  for (int i = 0; i < 4; i++) {
    std::ofstream(dir + "/f", std::ios::app) << "x";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  notify::Stop(q);
  base::Exit(0);
}
