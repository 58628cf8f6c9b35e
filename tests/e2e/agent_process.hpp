// tests/e2e/agent_process: the agent as a child process, for tests.
//
// AgentProcess starts the built `mervox` with a fresh temporary HOME (no
// XDG_CONFIG_HOME), the test client's public key as -token and a free port,
// waits until start-up has printed its version line and teaches the client
// the agent's key. One per test; the destructor kills the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client.hpp"

namespace e2e {

inline const char* MervoxBinary() { return MERVOX_BINARY; }

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitListening(int port, base::Duration limit);

struct AgentOptions {
  std::vector<std::string> extraArgs{};  // after -token and -port
  std::vector<std::string> env{};        // beyond HOME
  // An existing HOME to start in (a restart of an agent); empty: a fresh one.
  std::string home{};
  bool withPid = false;                  // -pid=<the test's pid>
  // Files to write under the configuration folder before the start
  // (name, content), e.g. a "conf.yaml" with a login.
  std::vector<std::pair<std::string, std::string>> confFiles{};
  // The agent executable to start (a copy of it, say); empty: the built one.
  std::string binary{};
  // A command the agent runs under (e.g. setpriv and its options).
  std::vector<std::string> wrapper{};
  // The app's private key (base64 of its 32 raw bytes) and the agent's port,
  // for a restart that keeps both, as the app's supervisor does; empty and 0:
  // a fresh key pair and a free port.
  std::string clientKey{};
  int port = 0;
};

class AgentProcess {
 public:
  // Starts the agent and waits for its start-up lines; a failure is fatal to
  // the calling test (check with ok()).
  explicit AgentProcess(AgentOptions o = {});

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  testsupport::Child& child() { return *child_; }
  testsupport::AgentClient& client() { return *client_; }
  int port() const { return port_; }
  const std::string& home() const { return homePath_; }
  std::string confDir() const { return homePath_ + "/.config/tidewell"; }

  // Waits until the agent's standard output holds text.
  bool WaitOutput(const std::string& text, base::Duration limit = base::seconds(30)) {
    return child_->WaitStdout(text, limit);
  }

 private:
  std::string error_;
  std::optional<testsupport::TempDir> home_;  // a fresh HOME, removed with the agent
  std::string homePath_;
  std::optional<testsupport::AgentClient> client_;
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
};

}  // namespace e2e
