#include "mervox/launchatlogin/launchatlogin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "mervox/osext/osext.hpp"

namespace mervox::launchatlogin {
namespace {

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char* Bool(bool b) { return b ? "<true/>" : "<false/>"; }

std::atomic<int> gSignalFd{-1};

void OnSignal(int sig) {
  int fd = gSignalFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

// Creates a folder and its missing parents with the given mode.
base::Error MkdirAll(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return base::Error::Errno(errno, "mkdir", part);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "mkdir", path);
  if (!S_ISDIR(st.st_mode)) return base::Error::Errno(ENOTDIR, "mkdir", path);
  return {};
}

// The service body: Start runs nothing, Stop ends its context.
struct Program {
  base::Context ctx;
  base::CancelFunc cancel;
  void Start() {}
  void Stop() { cancel(); }
};

}  // namespace

std::string RenderPlist(const Config& c, const std::string& executable) {
  std::string s =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\" >\n"
      "<plist version='1.0'>\n"
      "  <dict>\n";
  s += "    <key>Disabled</key>\n    <false/>\n";
  if (!c.environment.empty()) {
    s += "    <key>EnvironmentVariables</key>\n    <dict>\n";
    for (const auto& [k, v] : c.environment)
      s += fmt::format("      <key>{}</key>\n      <string>{}</string>\n", XMLEscape(k),
                       XMLEscape(v));
    s += "    </dict>\n";
  }
  s += fmt::format("    <key>KeepAlive</key>\n    {}\n", Bool(c.keepAlive));
  s += fmt::format("    <key>Label</key>\n    <string>{}</string>\n", XMLEscape(c.name));
  s += "    <key>ProgramArguments</key>\n    <array>\n";
  s += fmt::format("      <string>{}</string>\n", XMLEscape(executable));
  for (const auto& a : c.arguments) s += fmt::format("      <string>{}</string>\n", XMLEscape(a));
  s += "    </array>\n";
  if (!c.rootDirectory.empty())
    s += fmt::format("    <key>RootDirectory</key>\n    <string>{}</string>\n",
                     XMLEscape(c.rootDirectory));
  s += fmt::format("    <key>RunAtLoad</key>\n    {}\n", Bool(c.runAtLoad));
  s += fmt::format("    <key>SessionCreate</key>\n    {}\n", Bool(c.sessionCreate));
  if (!c.userName.empty())
    s += fmt::format("    <key>UserName</key>\n    <string>{}</string>\n", XMLEscape(c.userName));
  if (!c.workingDirectory.empty())
    s += fmt::format("    <key>WorkingDirectory</key>\n    <string>{}</string>\n",
                     XMLEscape(c.workingDirectory));
  s += "  </dict>\n</plist>\n";
  return s;
}

std::string PlistPath(const std::string& home, const Config& config) {
  return home + "/Library/LaunchAgents/" + config.name + ".plist";
}

SignalWaiter::SignalWaiter() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  gSignalFd.store(fds_[1]);
  struct ::sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
}

SignalWaiter::~SignalWaiter() {
  if (fds_[0] < 0) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  gSignalFd.store(-1);
  ::close(fds_[0]);
  ::close(fds_[1]);
}

int SignalWaiter::Wait() {
  if (fds_[0] < 0) return 0;
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(fds_[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

base::Error Create(const base::Context& ctx, Options opts) {
  Config config;
  if (opts.home.empty()) {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h != '/') return base::Error::New("launch agent: no usable HOME");
    opts.home = h;
  }
  if (opts.executable.empty()) {
    auto exe = osext::Executable();
    if (!exe.ok()) return exe.error();
    opts.executable = *exe;
  }
  auto [pctx, pcancel] = base::WithCancel(ctx);
  Program program{pctx, pcancel};
  const std::string path = PlistPath(opts.home, config);

  // Install: an existing property list is the usual case after the first start.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    pcancel();
    return {};
  }
  if (auto err = MkdirAll(opts.home + "/Library/LaunchAgents", 0700)) {
    pcancel();
    return err;
  }
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    pcancel();
    if (err == EEXIST) return {};  // another copy installed it meanwhile
    return base::Error::Errno(err, "open", path);
  }
  std::string text = RenderPlist(config, opts.executable);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      // A partial property list would count as installed at every later start.
      ::unlink(path.c_str());
      pcancel();
      return base::Error::Errno(err, "write", path);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);

  // Run: the service body starts, the process waits for a signal, then stops it.
  program.Start();
  if (opts.waitForSignal) {
    opts.waitForSignal();
  } else {
    SignalWaiter waiter;
    waiter.Wait();
  }
  program.Stop();
  return {};
}

}  // namespace mervox::launchatlogin
