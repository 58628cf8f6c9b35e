/*
 * Brings up one agent for a test and returns once it accepts connections. The constructor settles
 * the home folder, key pair and port, writes the configuration files, starts the child, then reads
 * the agent's key from its output and polls the port. A step that fails puts its text in error_
 * and returns at once, leaving later members unset, so callers must check ok() before they use
 * child() or client().
 */
#include "tests/e2e/agent_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace e2e {

bool WaitListening(int port, base::Duration limit) {
  // The deadline is looked at only after a failed attempt, so even a limit of zero gets one try.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each try takes a new socket, as one whose connect failed cannot be portably used again.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

AgentProcess::AgentProcess(AgentOptions o) {
  if (o.home.empty()) {
    auto home = testsupport::TempDir::Make("e2e-agent-home-");
    if (!home.ok()) {
      error_ = home.error().Text();
      return;
    }
    // Only a folder made here is owned and later removed; one passed in through o.home stays.
    home_.emplace(std::move(*home));
    homePath_ = home_->path();
  } else {
    homePath_ = o.home;
  }
  auto client = testsupport::AgentClient::WithPrivateKey(o.clientKey);
  if (!client.ok()) {
    error_ = client.error().Text();
    return;
  }
  client_.emplace(std::move(*client));
  if (o.port > 0) {
    port_ = o.port;
  } else {
    auto port = testsupport::FreeLoopbackPort();
    if (!port.ok()) {
      error_ = port.error().Text();
      return;
    }
    port_ = *port;
  }
  if (!o.confFiles.empty()) {
    std::string dir = confDir();
    ::mkdir((homePath_ + "/.config").c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    for (const auto& [name, text] : o.confFiles) std::ofstream(dir + "/" + name) << text;
  }
  testsupport::ChildOptions co;
  // The wrapper comes first, so it is the program started, and the agent with its flags becomes
  // its arguments.
  co.args = o.wrapper;
  co.args.push_back(o.binary.empty() ? MervoxBinary() : o.binary);
  if (o.withPid) co.args.push_back("-pid=" + std::to_string(::getpid()));
  co.args.push_back("-token=" + client_->Token());
  co.args.push_back("-port=" + std::to_string(port_));
  co.args.insert(co.args.end(), o.extraArgs.begin(), o.extraArgs.end());
  co.env = {"HOME=" + homePath_, "XDG_CONFIG_HOME", "TIDEWELL_SERVICE_URL"};
  // The test's own entries go last, after the defaults they may replace.
  co.env.insert(co.env.end(), o.env.begin(), o.env.end());
  auto child = testsupport::Child::Start(co);
  if (!child.ok()) {
    error_ = child.error().Text();
    return;
  }
  child_ = std::move(*child);
  // The version line ends the fixed start-up lines; the server listens soon
  // after.
  const size_t lines = o.withPid ? 7 : 6;
  // Generous bounds: several sanitized programs may start at once on a busy
  // machine.
  if (!child_->WaitStdout("-----END PUBLIC KEY-----\n\n", base::seconds(60)) ||
      !child_->WaitStdoutLines(lines, base::seconds(60))) {
    error_ = "the agent printed no start-up lines: " + child_->Stdout() + child_->Stderr();
    return;
  }
  // An error object that tests true means failure. The key block must already be in the output,
  // hence the waits above.
  if (auto err = client_->LearnAgentKey(child_->Stdout())) {
    error_ = err.Text();
    return;
  }
  if (!WaitListening(port_, base::seconds(60))) {
    error_ = "the agent does not listen: " + child_->Stdout() + child_->Stderr();
    return;
  }
}

}  // namespace e2e
