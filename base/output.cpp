/*
 * Turns text into single lines on file descriptors and puts the logger's prefix before them.
 * Logger::Output builds prefix and message and hands them to a LineWriter; Write makes one line of
 * them, and WriteRaw takes the lock and sends the bytes to the descriptor, then to the copy. The
 * logger lets go of its own mutex before the writer's is taken, so the two are not held together
 * here.
 */
#include "base/output.hpp"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace base {
namespace {

// write may take fewer bytes than offered, so the loop drops what went out and offers the rest: 10
// of 30 bytes written leaves 20. WriteRaw holds the lock meanwhile, which keeps the pieces of a
// split line together.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed diagnostic write
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& StandardStreamsLock() {
  static std::mutex* mu = new std::mutex();  // never destroyed, like the writers
  return *mu;
}

}  // namespace

void LineWriter::Write(std::string_view text) {
  // The final newline comes off before EscapeLine, which would turn it into a visible \n, and a
  // real one is added at the end. "a" and "a\n" therefore print alike.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = EscapeLine(text);
  // The app takes the agent's key from the first PEM begin boundary it sees;
  // no diagnostic line may hold one, whatever name or path it quotes.
  constexpr std::string_view kBegin = "-----BEGIN";
  // One dash becomes the four characters \x2d, so the search goes on at + 4. The four dashes left
  // before BEGIN are one short of a match.
  for (size_t at = line.find(kBegin); at != std::string::npos; at = line.find(kBegin, at + 4))
    line.replace(at, 1, "\\x2d");
  line += '\n';
  WriteRaw(line);
}

void LineWriter::WriteRaw(std::string_view bytes) {
  std::lock_guard lk(*mu_);
  WriteAll(fd_, bytes);
  // The copy is written even when the first descriptor failed, since WriteAll reports nothing.
  if (copy_ >= 0) WriteAll(copy_, bytes);
}

void LineWriter::SetFd(int fd) {
  std::lock_guard lk(*mu_);
  fd_ = fd;
}

int LineWriter::Fd() {
  std::lock_guard lk(*mu_);
  return fd_;
}

void LineWriter::SetCopy(int fd) {
  std::lock_guard lk(*mu_);
  copy_ = fd;
}

LineWriter& Stdout() {
  static LineWriter* w = new LineWriter(STDOUT_FILENO, StandardStreamsLock());
  return *w;
}

LineWriter& Stderr() {
  static LineWriter* w = new LineWriter(STDERR_FILENO, StandardStreamsLock());
  return *w;
}

void Logger::SetOutput(LineWriter* w) {
  std::lock_guard lk(mu_);
  out_ = w;
}

void Logger::SetFlags(unsigned flags) {
  std::lock_guard lk(mu_);
  flags_ = flags;
}

unsigned Logger::GetFlags() {
  std::lock_guard lk(mu_);
  return flags_;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard lk(mu_);
  prefix_ = std::move(prefix);
}

void Logger::Output(const char* file, int line, std::string_view text) {
  LineWriter* out;
  unsigned flags;
  std::string s;
  {
    // The settings are copied under the lock, so one line never mixes old and new ones, and a slow
    // descriptor doesn't block the setters. The writer is used after the lock is released, so it
    // must outlive calls already under way.
    std::lock_guard lk(mu_);
    out = out_ ? out_ : &Stderr();
    flags = flags_;
    s = prefix_;
  }
  if (flags & (kDate | kTime | kMicroseconds)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    if (flags & kUTC)
      gmtime_r(&ts.tv_sec, &tm);
    else
      localtime_r(&ts.tv_sec, &tm);
    char buf[64];
    if (flags & kDate) {
      strftime(buf, sizeof buf, "%Y/%m/%d ", &tm);
      s += buf;
    }
    // kMicroseconds alone also prints the time of day, as a bare fraction would mean nothing.
    if (flags & (kTime | kMicroseconds)) {
      strftime(buf, sizeof buf, "%H:%M:%S", &tm);
      s += buf;
      // Cuts rather than rounds: 5123456 ns gives ".005123".
      if (flags & kMicroseconds) s += fmt::format(".{:06d}", ts.tv_nsec / 1000);
      s += ' ';
    }
  }
  if (flags & kShortFile) {
    const char* base = std::strrchr(file, '/');
    s += fmt::format("{}:{}: ", base ? base + 1 : file, line);
  }
  s += text;
  out->Write(s);
}

Logger& Log() {
  static Logger* l = new Logger();
  return *l;
}

}  // namespace base
