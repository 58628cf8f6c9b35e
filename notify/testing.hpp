// notify/testing: helpers of the watcher's tests (temporary folders, waiting
// for events on a queue, a child process). Test code only.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/select.hpp"
#include "base/timer.hpp"
#include "notify/event.hpp"
#include "notify/tree.hpp"

namespace notify::testing {

// A backend that keeps the watches as the stream backend does (same errors,
// same bookkeeping) and records every call; one named call can be made to
// fail once.
class FakeBackend final : public watcher, public recursiveWatcher {
 public:
  explicit FakeBackend(std::string base) : base_(std::move(base)) {}

  // Forgets the watches but keeps the recorded calls. Close itself is neither recorded nor open to
  // an injected failure.
  base::Error Close() override {
    std::lock_guard lk(mu_);
    watched_.clear();
    return {};
  }
  // The recorded text has the shortened path and the bits in hex: bits 3 on "a" under the base
  // give "Watch T/a 0x3".
  base::Error Watch(const std::string& p, Event e) override {
    return Call(fmt::format("Watch {} 0x{:x}", Rel(p), e), "Watch", [&] { return Add(p, e, 0); });
  }
  base::Error RecursiveWatch(const std::string& p, Event e) override {
    return Call(fmt::format("RecursiveWatch {} 0x{:x}", Rel(p), e), "RecursiveWatch",
                [&] { return Add(p, e, 1); });
  }
  base::Error Unwatch(const std::string& p) override {
    return Call("Unwatch " + Rel(p), "Unwatch", [&] { return Remove(p); });
  }
  base::Error RecursiveUnwatch(const std::string& p) override {
    return Call("RecursiveUnwatch " + Rel(p), "RecursiveUnwatch", [&] { return Remove(p); });
  }
  base::Error Rewatch(const std::string& p, Event o, Event n) override {
    return Call(fmt::format("Rewatch {} 0x{:x} 0x{:x}", Rel(p), o, n), "Rewatch",
                [&]() -> base::Error {
                  // The caller must name the bits now stored, so a tree whose bookkeeping has
                  // drifted gets an error. Success also resets the recursive flag to 0.
                  auto it = watched_.find(p);
                  if (it == watched_.end()) return errNotWatched();
                  if (it->second.first != o) return errInvalidEventSet();
                  it->second = {n, 0};
                  return {};
                });
  }
  base::Error RecursiveRewatch(const std::string& op, const std::string& np, Event o,
                               Event n) override {
    return Call(fmt::format("RecursiveRewatch {} {} 0x{:x} 0x{:x}", Rel(op), Rel(np), o, n),
                "RecursiveRewatch", [&]() -> base::Error {
                  // Moving to another path checks the new one first, so a refused move leaves the
                  // old watch in place. The old bits are compared only when the path stays the
                  // same.
                  if (op != np) {
                    if (watched_.count(np)) return errAlreadyWatched();
                    if (base::Error err = Remove(op)) return err;
                    return Add(np, n, 1);
                  }
                  auto it = watched_.find(op);
                  if (it == watched_.end()) return errNotWatched();
                  if (it->second.first != o) return base::Error::New("invalid event state diff");
                  it->second = {n, 1};
                  return {};
                });
  }

  // Takes the bare method name, such as "Rewatch", not the recorded text. A second request before
  // the first has fired replaces it.
  void FailNext(std::string name) {
    std::lock_guard lk(mu_);
    fail_ = std::move(name);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Watched path (relative) -> (bits, recursive).
  std::map<std::string, std::pair<Event, int>> Watched() {
    std::lock_guard lk(mu_);
    std::map<std::string, std::pair<Event, int>> out;
    for (auto& [p, v] : watched_) out[Rel(p)] = v;
    return out;
  }

 private:
  // Runs f with mu_ held, so Add and Remove must not lock again. The call is recorded before the
  // failure check: an injected failure shows up in Calls() but leaves watched_ unchanged, and
  // clearing fail_ lets the next call through.
  template <typename F>
  base::Error Call(std::string text, const std::string& name, F f) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(text));
    if (fail_ == name) {
      fail_.clear();
      return base::Error::New("injected failure");
    }
    return f();
  }
  base::Error Add(const std::string& p, Event e, int rec) {
    if (watched_.count(p)) return errAlreadyWatched();
    watched_[p] = {e, rec};
    return {};
  }
  base::Error Remove(const std::string& p) {
    if (!watched_.erase(p)) return errNotWatched();
    return {};
  }
  // With base "/tmp/x", "/tmp/x/a" becomes "T/a" and the base itself "T", so expected texts don't
  // depend on the random folder name. A path that doesn't start with the base is returned whole.
  std::string Rel(const std::string& p) const {
    if (p.rfind(base_, 0) == 0) return fmt::format("T{}", p.substr(base_.size()));
    return p;
  }

  std::mutex mu_;
  std::string base_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<Event, int>> watched_;
  std::string fail_;
};

// Owns a fresh folder and deletes it with its contents at the end of the scope. Copying is
// disabled because two owners would delete the same folder.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/notify-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    // The trees work on paths free of symbolic links, so the base must be resolved too, or event
    // paths would not compare equal where the temporary folder is reached through a link.
    base_ = std::filesystem::canonical(p).string();
  }
  ~TempDir() {
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? base_ : base_ + "/" + rel;
  }

 private:
  std::string base_;
};

// The stream closes on return, so the text has left its buffer before the test goes on.
inline void WriteFile(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(path, append ? std::ios::app : std::ios::trunc);
  f << text;
}

// Takes one event, or nullopt after the limit.
inline std::optional<EventInfoPtr> Next(const EventChan& c,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Stays nullopt when the timer wins, and also when the receive itself yields nullopt.
  std::optional<EventInfoPtr> out;
  base::Select()
      .Recv<EventInfoPtr>(c, [&](std::optional<EventInfoPtr> v) { out = std::move(v); })
      .Recv<base::Time>(base::After(limit), {})
      .Wait();
  return out;
}

// Receives events until one has the path and the bit; every event seen is
// kept in `seen` when given.
inline bool WaitFor(const EventChan& c, const std::string& path, Event bit,
                    std::vector<std::pair<std::string, Event>>* seen = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // One deadline covers the whole wait: with a limit of 30 s, 10 s spent on other events leaves 20
  // s for the next receive.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto ev = Next(c, left);
    if (!ev) return false;
    if (seen) seen->emplace_back((*ev)->Path(), (*ev)->Event());
    // The bits must be equal, so an event carrying further bits does not match.
    if ((*ev)->Path() == path && (*ev)->Event() == bit) return true;
  }
}

// The first n events, however long they take to come (up to `limit`): fewer
// when the limit passed first.
inline std::vector<std::pair<std::string, Event>> Take(
    const EventChan& c, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<std::pair<std::string, Event>> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Asking for 0 events returns at once without receiving.
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto ev = Next(c, left);
    if (!ev) break;
    out.emplace_back((*ev)->Path(), (*ev)->Event());
  }
  return out;
}

// Everything that arrives within the window.
inline std::vector<std::pair<std::string, Event>> Drain(const EventChan& c,
                                                        std::chrono::milliseconds window) {
  // The window starts afresh after each event: with 100 ms, events at 80 and 160 ms are both taken
  // and the call returns at about 260 ms.
  std::vector<std::pair<std::string, Event>> out;
  while (auto ev = Next(c, window)) out.emplace_back((*ev)->Path(), (*ev)->Event());
  return out;
}

// The inotify watches of the whole process, counted by the kernel.
inline size_t KernelWatchCount() {
  // The kernel lists one "inotify wd:" line per watch in the fdinfo of an inotify descriptor, so
  // the sum covers every instance in the process.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("inotify wd:", 0) == 0) n++;
  }
  return n;
}

// The threads of the watcher and its event layer, known by their names.
inline size_t WatcherThreadCount() {
  size_t n = 0;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends during the listing leaves no readable name; the string stays empty and is
    // not counted.
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind("notify-", 0) == 0 || name.rfind("fsevents-", 0) == 0 ||
        name.rfind("net.tidewell", 0) == 0) {
      n++;
    }
  }
  return n;
}

inline size_t ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  // Reached only when the status has no thread line. Otherwise stoul skips the blank after the
  // colon: "Threads:\t12" gives 12.
  return 0;
}

// Runs a program with an argument vector and extra environment settings
// ("NAME=value", or "-NAME" to remove NAME); gives its exit status and
// standard output.
struct RunResult {
  // Remains -1 when the pipe could not be made.
  int status = -1;
  std::string out;
};
inline RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec drops both pipe ends in the new program; the copy that dup2 makes on descriptor
  // 1 lacks the flag and stays open as its output.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    bool drop = false;
    for (auto& x : env) {
      // For "A=1" and "-B" the inherited A and B are both dropped, then "A=1" is appended below.
      // Comparing with the "=" included keeps a variable named "AB".
      std::string name = x[0] == '-' ? x.substr(1) : x.substr(0, x.find('='));
      if (s.rfind(name + "=", 0) == 0) drop = true;
    }
    if (!drop) envStrings.push_back(s);
  }
  for (auto& x : env)
    if (x[0] != '-') envStrings.push_back(x);
  // Pointers are taken only once envStrings is complete, since growing it could move the strings.
  // All of this happens before fork, leaving the child only system calls to make, as a fork from a
  // threaded process requires.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held its own write end, the read loop would not see the end of the output.
  close(fds[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  // The output is read to its end before waitpid; waiting first could hang on a child blocked on a
  // full pipe.
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by signal 9 gives 137, as in a shell.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace notify::testing
