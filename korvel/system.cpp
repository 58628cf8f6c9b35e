/*
 * Asks uname for the machine field and returns it, cut at its first zero byte.
 */
#include "korvel/system.hpp"

#include <sys/utsname.h>

#include <cstring>

namespace korvel {

std::string SystemArchitecture() {
  struct utsname u;
  std::memset(&u, 0, sizeof u);
  if (::uname(&u) != 0) return "";
  return std::string(u.machine, ::strnlen(u.machine, sizeof u.machine));
}

}  // namespace korvel
