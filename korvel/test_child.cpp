// korvel_test_child: a child program for the process tests. It runs its
// arguments as a list of steps:
//   print TEXT     writes TEXT in one write(2) (\n, \t and \xHH are decoded)
//   sleep MS       sleeps MS milliseconds of real time
//   drained        waits until the reader has taken everything written so
//                  far (its standard output is a pipe), so that the next
//                  print comes in a read of its own however slow the reader
//   exit N         ends with status N
//   signal N       raises signal N
//   fds            prints "fds:" and its open descriptors
//   args           prints "args:" and every argument after it, and ends
//   waitfile PATH  waits until PATH exists
//   pause          waits for a signal
//   lock NAME      the app's single-instance check under NAME, then "holding NAME"
//   relay FORGE -- PROGRAM ARGS...
//                  runs PROGRAM with its output through a pipe, copies every
//                  read to its own output, writes FORGE (in a read of its
//                  own) once after the first empty line that follows a
//                  public-key block, forwards
//                  SIGTERM to PROGRAM and ends with it
// Steps without an exit end with status 0.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvel/single_instance.hpp"

extern char** environ;

namespace {

void WriteAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Decode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size()) {
      char c = in[++i];
      if (c == 'n') {
        out += '\n';
      } else if (c == 't') {
        out += '\t';
      } else if (c == 'x' && i + 2 < in.size()) {
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += c;
      }
    } else {
      out += in[i];
    }
  }
  return out;
}

// Waits until the pipe on standard output holds no unread byte.
void Drained() {
  int unread = 0;
  while (::ioctl(1, FIONREAD, &unread) == 0 && unread > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

pid_t relayed = 0;
void ForwardTerm(int) {
  if (relayed > 0) ::kill(relayed, SIGTERM);
}

int Relay(const std::string& forge, std::vector<char*> argv) {
  int fds[2];
  if (::pipe(fds) != 0) return 70;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&relayed, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return 71;
  ::close(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = ForwardTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  std::string seen;
  bool forged = false;
  for (;;) {
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteAll(std::string(buf, static_cast<size_t>(n)));
    if (!forged) {
      seen.append(buf, static_cast<size_t>(n));
      if (seen.find("-----END PUBLIC KEY-----\n\n") != std::string::npos) {
        Drained();
        WriteAll(forge);
        forged = true;
      }
    }
  }
  int status = 0;
  while (::waitpid(relayed, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
    if (step == "print") {
      WriteAll(Decode(next()));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next().c_str())));
    } else if (step == "drained") {
      Drained();
    } else if (step == "exit") {
      return std::atoi(next().c_str());
    } else if (step == "signal") {
      int sig = std::atoi(next().c_str());
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    } else if (step == "fds") {
      std::string line = "fds:";
      DIR* d = ::opendir("/proc/self/fd");
      int own = d ? ::dirfd(d) : -1;
      std::vector<int> list;
      while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) list.push_back(fd);
      }
      if (d) ::closedir(d);
      std::sort(list.begin(), list.end());
      for (int fd : list) line += " " + std::to_string(fd);
      WriteAll(line + "\n");
    } else if (step == "args") {
      std::string line = "args:";
      for (size_t j = i + 1; j < args.size(); ++j) line += " " + args[j];
      WriteAll(line + "\n");
      i = args.size();
    } else if (step == "waitfile") {
      std::string path = next();
      struct stat st;
      while (::stat(path.c_str(), &st) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step == "pause") {
      ::pause();
    } else if (step == "lock") {
      std::string name = next();
      korvel::ExitAppIfAlreadyOpen(name);
      WriteAll("holding " + name + "\n");
    } else if (step == "relay") {
      std::string forge = Decode(next());
      if (next() != "--") return 64;
      std::vector<char*> rest;
      for (size_t j = i + 1; j < args.size(); ++j) rest.push_back(argv[j + 1]);
      return Relay(forge, rest);
    } else {
      WriteAll("unknown step: " + step + "\n");
      return 64;
    }
  }
  return 0;
}
