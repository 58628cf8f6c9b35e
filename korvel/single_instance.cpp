/*
 * Takes a named lock file in the configuration folder and ends the process when another one
 * already holds it. The folder is made first, because the lock file is created inside it. Errors
 * travel up as values, and only the exit check turns them into a printed line.
 */
#include "korvel/single_instance.hpp"

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "platform/confdir/confdir.hpp"
#include "platform/instancelock/instance_lock.hpp"

namespace korvel {

base::Result<std::string> SingleInstanceLockDir() { return platform::confdir::ConfDirPath(); }

base::Result<bool> AcquireSingleInstanceLock(std::string_view name) {
  auto dir = SingleInstanceLockDir();
  if (!dir.ok()) return dir.error();
  if (auto err = platform::confdir::MakeDirs(*dir)) return err;
  auto lock = platform::instancelock::HoldInstanceLock(*dir, std::string(name) + ".lock");
  if (!lock.ok()) return lock.error();
  return lock->held;
}

void ExitAppIfAlreadyOpen(std::string_view name) {
  auto held = AcquireSingleInstanceLock(name);
  if (!held.ok()) {
    base::Println("single instance check:", held.error().Text());
    return;
  }
  if (!*held) {
    base::Println("Application already opened.  Exiting ...");
    base::Exit(0);
  }
}

}  // namespace korvel
