/*
 * Finds out which system the program runs on and turns its version text into a major number.
 * GetFor picks a probe by name, the probe returns a Product together with an error, and
 * NameAndMainVersion decides from both whether a missing version is an error. The Linux probe
 * parses a file, while the Darwin and Windows probes read the output of a child process started by
 * CommandOutput. No state is kept between calls.
 */
#include "mervox/osdetails/osdetails.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/output.hpp"
#include "base/parse_int.hpp"
#include "base/strings.hpp"

extern char** environ;

namespace mervox::osdetails {
namespace {

std::string_view Unquote(std::string_view v) {
  // The length check keeps a lone quote, which is both first and last character, from being cut as
  // a pair.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

base::Result<int64_t> Store::MainVersion() const {
  if (ProductVersion.empty() || ProductVersion == "unknown")
    return base::Error(base::ErrorKind::NotFound, "no vaersion found");
  std::string_view v = ProductVersion;
  auto dot = v.find('.');
  // "14.4.1" is cut to "14"; "12" has no point and is parsed whole.
  return base::ParseInt(dot == std::string_view::npos ? v : v.substr(0, dot));
}

std::string BuildName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::pair<Store, base::Error> GetFor(std::string_view name) {
  Store s;
  s.Name = std::string(name);
  s.Arch = BuildArch();
  std::pair<Product, base::Error> probe;
  if (name == "linux") {
    probe = GetLinuxVersion();
  } else if (name == "darwin") {
    probe = GetDarwinVersion();
  } else if (name == "windows") {
    probe = GetWindowsVersion();
  } else {
    return {Store{}, base::Error::Format("unknown operating system: {}", name)};
  }
  s.ProductName = probe.first.name;
  s.ProductVersion = probe.first.version;
  // The error travels beside the record, not in place of it, so a caller still gets Name and Arch
  // when the probe fails.
  return {std::move(s), probe.second};
}

std::pair<Store, base::Error> Get() { return GetFor(BuildName()); }

base::Result<NameAndVersion> NameAndMainVersion(const Store& s, const base::Error& probeErr) {
  // Nothing on Linux depends on the version: a probe that found none is 0.
  if (s.Name == "linux") {
    if (probeErr) return NameAndVersion{s.Name, 0};
    auto v = s.MainVersion();
    return NameAndVersion{s.Name, v.ok() ? *v : 0};
  }
  if (probeErr) return probeErr;
  auto v = s.MainVersion();
  if (!v.ok()) return v.error();
  return NameAndVersion{s.Name, *v};
}

base::Result<NameAndVersion> GetNameAndMainVersion() {
  auto [s, err] = Get();
  auto r = NameAndMainVersion(s, err);
  if (r.ok()) base::Println(r->name, r->major);
  return r;
}

std::pair<Product, base::Error> GetDarwinVersion() {
  auto name = CommandOutput({"sw_vers", "-productName"});
  if (!name.ok()) return {Product{}, name.error()};
  auto version = CommandOutput({"sw_vers", "-productVersion"});
  if (!version.ok()) return {Product{}, version.error()};
  // The commands end their output with a newline, which would otherwise stay in the name and
  // version.
  return {Product{std::string(base::TrimSpace(*name)), std::string(base::TrimSpace(*version))}, {}};
}

Product ParseOSRelease(std::string_view text) {
  // Starts from empty texts rather than the "unknown" defaults, so a file without these lines can
  // be told from a failed probe.
  Product p{"", ""};
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("ID=")) {
      p.name = std::string(Unquote(line.substr(3)));
    } else if (line.starts_with("VERSION_ID=")) {
      std::string_view v = Unquote(line.substr(11));
      bool ok = !v.empty();
      // A value such as "22.04" passes; one with a letter in it is ignored, and the version keeps
      // what it had before.
      for (char c : v) ok = ok && ((c >= '0' && c <= '9') || c == '.');
      if (ok) p.version = std::string(v);
    }
  }
  return p;
}

std::pair<Product, base::Error> GetLinuxVersion(const std::vector<std::string>& paths) {
  base::Error last = base::Error::New("no os-release file");
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Kept in case no later path opens; the caller then gets the error of the last path tried.
      last = base::Error::Errno(errno, "open", path);
      continue;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return {Product{}, base::Error::Errno(err, "read", path)};
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {ParseOSRelease(text), {}};
  }
  return {Product{}, last};
}

std::string WindowsVersionFromBanner(std::string_view banner) {
  auto close = banner.find(']');
  if (close != std::string_view::npos) banner = banner.substr(0, close);
  auto open = banner.rfind('[');
  std::string_view bracket = open == std::string_view::npos ? banner : banner.substr(open + 1);
  static const std::pair<const char*, const char*> kKeys[] = {
      {"5.0", "2000"},           {"5.1", "XP"},
      {"5.2", "Server 2003"},    {"6.0", "Server 2008"},
      {"6.1", "Server 2008 R2"}, {"6.2", "Server 2012"},
      {"6.3", "Server 2012 R2"}, {"10.0", "10"},
  };
  for (const auto& [key, name] : kKeys) {
    // For "Version 10.0.19045.2965" the key "10.0." matches, the digits after it are 19045, and
    // since that is not below 17135 the answer is "Server 2019". The added point keeps "6.1" from
    // matching the start of "6.10".
    std::string k = std::string(key) + ".";
    auto at = bracket.find(k);
    // The key must stand alone: not the tail of a longer number (e.g. 15.0).
    while (at != std::string_view::npos && at > 0 && bracket[at - 1] >= '0' &&
           bracket[at - 1] <= '9')
      at = bracket.find(k, at + 1);
    if (at == std::string_view::npos) continue;
    std::string_view rest = bracket.substr(at + k.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) continue;
    if (std::string_view(key) == "10.0") {
      auto build = base::ParseInt(rest.substr(0, n));
      if (!build.ok()) return "unknown";
      return *build < 17135 ? "Server 2016" : "Server 2019";
    }
    return name;
  }
  return "unknown";
}

std::pair<Product, base::Error> GetWindowsVersion() {
  auto out = CommandOutput({"cmd.exe"});
  if (!out.ok()) return {Product{}, out.error()};
  Product p;
  p.version = WindowsVersionFromBanner(*out);
  return {p, {}};
}

base::Result<std::string> CommandOutput(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("exec: no command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::Errno(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An empty standard input lets a command that reads it, as cmd.exe does when run without
  // arguments, reach the end of input and exit instead of waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 does not inherit the close-on-exec flag, so it survives the exec
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's write end is closed next, since the read loop sees end of file only when no
  // writer is left.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT)
      return base::Error(
          base::ErrorKind::NotFound,
          fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
    return base::Error::Errno(rc, "fork/exec", argv[0]);
  }
  std::string out;
  char buf[4096];
  // Output is drained before waitpid: a child that fills the pipe would block in its write and not
  // exit if the parent waited first.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output already collected is dropped when the command fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return base::Error::Format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Error::Format("signal: {}", strsignal(WTERMSIG(status)));
  return out;
}

}  // namespace mervox::osdetails
