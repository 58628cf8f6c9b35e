/*
 * Picks the agent executable for the machine, moves updated agents into place and hands the runs
 * to the model's poll manager. The constructor sets the arguments and the port range, so it must
 * come before Start, which only chooses the file and subscribes. Output and exits then flow back
 * into the model through callbacks.
 */
#include "tarnwick/agent_start.hpp"

#include "base/output.hpp"
#include "korvel/resources.hpp"
#include "korvel/system.hpp"
#include "tarnwick/update_install.hpp"

namespace tarnwick {

std::string ArchitectureWord(const std::string& machine) {
  return machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
}

base::Result<AgentChoice> ChooseAgent(const std::string& resourcesDir, const std::string& machine) {
  std::string release = "mervox-linux-" + ArchitectureWord(machine);
  std::string beta = release + "-beta";
  // The beta file wins whenever it exists: for "aarch64", "mervox-linux-arm64-beta" is tried
  // before "mervox-linux-arm64".
  if (auto p = korvel::ResourcePath(resourcesDir, beta)) return AgentChoice{beta, *p, true};
  if (auto p = korvel::ResourcePath(resourcesDir, release)) return AgentChoice{release, *p, false};
  return base::Error(base::ErrorKind::NotFound,
                     "missing agent executable " + release + " in " + resourcesDir);
}

void PlaceWaitingAgents(const std::string& resourcesDir, int64_t build) {
  auto placed = FinishInstall(resourcesDir, build);
  // A failure is only printed, not returned, so the caller goes on to start whichever agent is in
  // the folder.
  if (!placed.ok()) {
    base::Stdout().Write("updates: the agents of build " + std::to_string(build) +
                         " are not all in place: " + OneLine(placed.error().Text()));
    return;
  }
  if (placed->empty()) return;
  std::string names;
  for (const std::string& n : *placed) names += " " + OneLine(n);
  base::Stdout().Write("updates: the agents of build " + std::to_string(build) +
                       " are in place:" + names);
}

AgentStarter::AgentStarter(ItemsProvider& ip, bool withPid, bool withRetry,
                           std::string resourcesDir)
    : ip_(ip), withRetry_(withRetry), resourcesDir_(std::move(resourcesDir)) {
  auto& pm = ip_.pm().processManager();
  if (withPid) pm.addPIDAsArgument("pid");
  pm.addArgument("token", ip_.pm().bearerToken());
  // The poll manager moves the agent to another free port when it cannot
  // listen on this one, and sends only where its agent listens.
  ip_.pm().manageAgentPort(ip_.port(), 8001, 9000);
}

void AgentStarter::Stop() { ip_.pm().processManager().cancel(); }

base::Error AgentStarter::Start() {
  std::string release = "mervox-linux-" + ArchitectureWord(korvel::SystemArchitecture());
  auto choice = ChooseAgent(resourcesDir_, korvel::SystemArchitecture());
  if (choice.ok() && choice->beta) {
    base::Stdout().Write("run beta: " + choice->name);
  } else {
    // This line is also printed when no executable was found; the error is returned just after it.
    base::Stdout().Write("run release " + release + ":");
  }
  if (!choice.ok()) return choice.error();
  // The callbacks hold the model's address and not this object, so the model must outlive the
  // runs.
  ItemsProvider* ip = &ip_;
  ip_.pm().subscribeInBackground(
      choice->path, withRetry_, true, 0, [] { base::Stdout().Write("ping timeout"); },
      [ip](const std::string& chunk) {
        if (!chunk.empty()) ip->onAgentOutput(chunk);
      },
      [ip](const base::Error& err) { ip->onTaskExit(err); });
  // An empty error means the runs were handed over, not that the agent is up; a later exit is
  // reported through onTaskExit.
  return {};
}

}  // namespace tarnwick
