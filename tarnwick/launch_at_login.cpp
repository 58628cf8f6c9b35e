/*
 * Turns starting the app at login on and off by writing or deleting one desktop entry, whose
 * presence and content are the only record of the setting. setEnabled announces the change, then
 * runs Register or Unregister and hands any error to Log, while isEnabled parses the file through
 * ReadHidden. A Toggle calls setEnabled on a click and re-reads the file after each announcement.
 * The mutex covers just the command path and the last message, and SetExecutable has to come
 * before setEnabled for its path to reach the entry.
 */
#include "tarnwick/launch_at_login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/output.hpp"

namespace tarnwick::LaunchAtLogin {
namespace {

std::mutex mu;
std::string executable;  // under mu
std::string lastLog;     // under mu

std::string ConfigHome() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask. With HOME unset too, the result
  // is "/.config".
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string Executable() {
  std::lock_guard lock(mu);
  if (!executable.empty()) return executable;
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the bare name is used, to be looked up in PATH.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("tarnwick");
}

// Quotes an argument for a desktop entry's Exec key.
std::string ExecQuote(const std::string& arg) {
  // Two passes, because the entry is unescaped twice: first as a string value, then as a quoted
  // argument. For /opt/a$b the first pass gives "/opt/a\$b" and the second "/opt/a\\$b".
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single % would start a field code such as %f, so it is doubled.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The entry's own escaping of the backslash.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void Log(const std::string& verb, const std::string& why) {
  std::string text = "Failed to " + verb + " launch at login: " + why;
  {
    // The lock ends with this block, so it is not held during the journal call.
    std::lock_guard lock(mu);
    lastLog = text;
  }
  int r = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=3",
                          "SYSLOG_IDENTIFIER=tarnwick", "CATEGORY=main",
                          "SUBSYSTEM=org.tidewell.tarnwick.LaunchAtLogin", nullptr);
  // sd_journal_send also returns success when no journal is running, so the socket is checked as
  // well.
  if (r < 0 || ::access("/run/systemd/journal/socket", W_OK) != 0) base::Eprintf("{}", text);
}

bool ReadHidden(const std::string& path, bool& exists) {
  // O_NOFOLLOW makes a symbolic link at this path count as no entry, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  exists = fd >= 0;
  if (fd < 0) return false;
  struct stat st{};
  // Anything but a regular file of at most 65536 bytes is reported as absent, which also bounds
  // the buffer below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 16)) {
    ::close(fd);
    exists = false;
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::istringstream in(text);
  std::string line;
  bool inEntry = false;
  bool hidden = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // Keys count only inside this group; any other header ends it.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    // Either key switches the entry off, and no later line switches it back on.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
  }
  return hidden;
}

base::Error Register() {
  std::string path = EntryPath();
  std::string dir = path.substr(0, path.rfind('/'));
  // For /home/u/.config/autostart/tarnwick.desktop, dir ends in autostart and parent in .config.
  // The result of creating parent is ignored: if it is really missing, the mkdir of dir fails and
  // reports it.
  std::string parent = dir.substr(0, dir.rfind('/'));
  ::mkdir(parent.c_str(), 0700);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::Errno(errno, "mkdir", dir);
  std::string tmpl = dir + "/.tarnwick.desktop.XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return base::Error::Errno(errno, "open", tmpl);
  std::string text =
      "[Desktop Entry]\nType=Application\nName=tarnwick\nComment=Keeps folders in sync\nExec=" +
      ExecQuote(Executable()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // mkstemp creates the file with mode 0600, hence the fchmod. The fsync comes before the rename
  // so that the final name does not point at unwritten data after a crash.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // Saved at once, since close may change errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(name.data(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(name.data());
    return base::Error::Errno(err, "write", path);
  }
  return {};
}

base::Error Unregister() {
  std::string path = EntryPath();
  // An entry that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Error::Errno(errno, "remove", path);
  return {};
}

}  // namespace

std::string EntryPath() { return ConfigHome() + "/autostart/tarnwick.desktop"; }

void SetExecutable(std::string path) {
  std::lock_guard lock(mu);
  executable = std::move(path);
}

bool isEnabled() {
  bool exists = false;
  bool hidden = ReadHidden(EntryPath(), exists);
  return exists && !hidden;
}

void setEnabled(bool v) {
  // Comes before the file is touched, so listeners must put off their reading until this call has
  // returned.
  observable().announce();
  if (!v) {
    if (auto err = Unregister()) Log("disable", err.Text());
    return;
  }
  if (isEnabled()) (void)Unregister();  // registered anew; a failure here is not logged
  if (auto err = Register()) Log("enable", err.Text());
}

Observable& observable() {
  static Observable* o = new Observable;  // lives as long as the process
  return *o;
}

std::string LastLogMessage() {
  std::lock_guard lock(mu);
  return lastLog;
}

Toggle::Toggle(const QString& label, QWidget* parent) : QCheckBox(label, parent) {
  setObjectName("launchAtLogin");
  setChecked(LaunchAtLogin::isEnabled());
  // clicked fires for user clicks but not for setChecked, so the refresh below cannot call
  // setEnabled again.
  connect(this, &QCheckBox::clicked, this, [](bool on) { LaunchAtLogin::setEnabled(on); });
  // Re-read the entry after any change, whoever made it.
  connect(&observable(), &Observable::willChange, this, [this] {
    // The zero timer runs once control is back in the event loop, when the file has its new state.
    // After a failed write the box thus falls back to what the file says.
    QTimer::singleShot(0, this, [this] { setChecked(LaunchAtLogin::isEnabled()); });
  });
}

}  // namespace tarnwick::LaunchAtLogin
