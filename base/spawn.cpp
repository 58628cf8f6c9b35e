/*
 * Collects the child's descriptor and signal setup first and hands it over in one posix_spawnp
 * call, so this process's own descriptors and signal state are never changed.
 */
#include "base/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "base/strings.hpp"

extern char** environ;

namespace base {

Result<pid_t> SpawnQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Our sockets and files are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the blocked mask both survive an exec, so each needs its own attribute,
  // and neither takes effect without its flag below.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call. The null entry ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number itself, so errno is not read.
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT)
    return Error(ErrorKind::NotFound,
                 fmt::format("exec: {}: executable file not found in $PATH", Quote(argv[0])));
  if (rc != 0) return Error::Errno(rc, "fork/exec", argv[0]);
  return pid;
}

}  // namespace base
