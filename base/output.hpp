// base/output: the process's diagnostic lines and its logger.
//
// Every line the process prints goes through one LineWriter: one write(2) per
// line under one lock, never buffered by stdio, so a reader of our output (the
// app reads the agent's standard output as it comes) sees whole lines. A line
// may also be copied to further descriptors (the agent's output log copy).
//
// Diagnostic lines are "label: v1 v2 ...", built by Println. The Logger adds a
// prefix (date, time, microseconds, short file name) and is process-wide.
// Nothing may ever print a bearer token, a service token, a password or a
// request token. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // A writer that shares `lock` with others, so lines written through any of
  // them reach every shared descriptor in one order.
  LineWriter(int fd, std::mutex& lock) : mu_(&lock), fd_(fd) {}
  // Writes text as one line (a "\n" is added when missing) in one write(2)
  // to the descriptor and each copy. The line stays one line whatever it
  // quotes: its text goes through EscapeLine (base/strings), and a PEM begin
  // boundary in it is broken ("\x2d----BEGIN"), so that output can never
  // forge the agent's key block.
  void Write(std::string_view text);
  // Writes the bytes exactly as given, in one write(2) each: for our own
  // multi-line texts (the key block, a usage text) only.
  void WriteRaw(std::string_view bytes);
  void SetFd(int fd);
  int Fd();
  // Copies every later write to fd as well; -1 stops copying.
  void SetCopy(int fd);

 private:
  std::mutex own_;
  std::mutex* mu_ = &own_;
  int fd_;
  int copy_ = -1;
};

// The writers of standard output and standard error, built on first use and
// never destroyed. They share one lock: when both go to the same places (the
// terminal and the agent's log copy), every place gets the lines in the same
// order.
LineWriter& Stdout();
LineWriter& Stderr();

// "label v1 v2 ..." joined by single blanks, to standard output.
template <typename... Args>
void Println(std::string_view first, const Args&... rest) {
  std::string line(first);
  ((line += ' ', line += fmt::format("{}", rest)), ...);
  Stdout().Write(line);
}
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Stdout().Write(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Eprintf(fmt::format_string<Args...> f, Args&&... args) {
  Stderr().Write(fmt::format(f, std::forward<Args>(args)...));
}

// The process-wide logger.
class Logger {
 public:
  enum Flags : unsigned {
    kDate = 1,          // 2009/01/23
    kTime = 2,          // 01:23:23
    kMicroseconds = 4,  // 01:23:23.123123
    kShortFile = 8,     // file.cpp:23
    kUTC = 16,
  };
  void SetOutput(LineWriter* w);  // nullptr: standard error
  void SetFlags(unsigned flags);
  unsigned GetFlags();
  void SetPrefix(std::string prefix);
  void Output(const char* file, int line, std::string_view text);

 private:
  std::mutex mu_;
  LineWriter* out_ = nullptr;
  unsigned flags_ = kDate | kTime;
  std::string prefix_;
};
Logger& Log();

#define TW_LOG(...) ::base::Log().Output(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

}  // namespace base
