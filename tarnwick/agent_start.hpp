// tarnwick/agent_start: starts the agent from the app's resources folder and
// keeps it running.
//
// The executable is "mervox-linux-<arch>" ("arm64" for aarch64 and arm64,
// "amd64" otherwise), or its "-beta" form when that is present. Its
// arguments are "-pid=<our pid>" (behind the gate), "-token=<the app's
// public key>" and "-port=<the model's port>", built once for every run;
// the poll manager gives a run another free port of 8001-8999 after one
// that never listened (pulsegate/poll_manager.hpp).
// With the gate on, the process manager restarts it after every exit.
// The runs go through the model's poll manager, whose output watcher learns
// the agent's key (and ends a run whose key block the store refuses); every
// chunk then goes to the model's output callback.
//
// An update installed while an older app ran leaves its agents waiting
// beside the installed ones (tarnwick/update_install); the app of that build
// puts them in place with PlaceWaitingAgents before it starts its first
// agent, so that the app and its agent are always of one build.
//
// Thread-safety: Start is called once on the main thread; the runs happen on
// the poll manager's own thread, which Stop ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "korvel/process_manager.hpp"
#include "tarnwick/items_provider.hpp"

namespace tarnwick {

// "arm64" for "aarch64" and "arm64", else "amd64".
std::string ArchitectureWord(const std::string& machine);

struct AgentChoice {
  std::string name;
  std::string path;
  bool beta = false;
};
// The agent among the resources: the beta form when present, else the
// release form; an error naming the release form when neither is there.
base::Result<AgentChoice> ChooseAgent(const std::string& resourcesDir, const std::string& machine);

// Renames the agents waiting for build into resourcesDir (and drops those
// of other builds), saying what it did on a line of its own.
void PlaceWaitingAgents(const std::string& resourcesDir, int64_t build);

class AgentStarter {
 public:
  AgentStarter(ItemsProvider& ip, bool withPid, bool withRetry, std::string resourcesDir);
  // Prints the "run ..." line and starts the runs; fails when no agent
  // executable is among the resources.
  base::Error Start();
  void Stop();

 private:
  ItemsProvider& ip_;
  bool withRetry_;
  std::string resourcesDir_;
};

}  // namespace tarnwick
