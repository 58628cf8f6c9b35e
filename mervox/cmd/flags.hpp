// mervox/cmd/flags: the agent's command line.
//
// Three flags, read like Go's flag package does: "-name=value", "-name value",
// with one or two leading dashes; "--" ends the flags, and so does the first
// argument that is not a flag (the rest is ignored). Numbers are read in Go's
// base-0 form (decimal, 0x.., 0o.., 0b.., leading 0 for octal). "-h" and
// "-help" ask for the usage. Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervox::cmd {

struct Flags {
  int64_t pid = 0;    // the tray app's process id; 0: none
  std::string token;  // the app's public key, also the bearer token; never print it
  int64_t port = 0;   // the local port to serve; 0: any free port
};

struct FlagsOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Flags flags;
  std::string error;  // kError: "flag provided but not defined: -x", ...
};

// args without the program name.
FlagsOutcome ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:\n  -pid int\n    \tsource process identifier (pid)\n..."
std::string Usage(std::string_view program);

}  // namespace mervox::cmd
