// korvel/system: the machine's hardware name ("x86_64", "aarch64", ...), the
// machine field of uname(2); empty when uname fails. Thread-safe.
#pragma once

#include <string>

namespace korvel {

std::string SystemArchitecture();

}  // namespace korvel
