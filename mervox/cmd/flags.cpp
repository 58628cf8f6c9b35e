/*
 * Turns the argument list into a FlagsOutcome in one pass from left to right. Each argument is
 * split into name and value, the name is checked, and the value is stored as text or read as an
 * integer. The first error or help request ends the pass, and a repeated flag overwrites its
 * earlier value.
 */
#include "mervox/cmd/flags.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/parse_int.hpp"
#include "base/strings.hpp"

namespace mervox::cmd {

FlagsOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  auto fail = [&](std::string text) {
    out.kind = FlagsOutcome::Kind::kError;
    out.error = std::move(text);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", s));
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-token=abc=" gives the value "abc=". The value is taken first
    // because the next line shortens name.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "pid" && name != "token" && name != "port") {
      if (name == "h" || name == "help") {
        out.kind = FlagsOutcome::Kind::kHelp;
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // An optional keeps "-token=", which has an empty value, apart from "-token", which takes the
    // next argument unseen, even one such as "-pid=3".
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "token") {
      out.flags.token = std::string(*value);
      continue;
    }
    const base::IntValue n = base::ReadInt(*value, 0);
    if (n.fault != base::IntFault::None)
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(*value), name,
                              n.fault == base::IntFault::Range ? "value out of range"
                                                               : "parse error"));
    (name == "pid" ? out.flags.pid : out.flags.port) = n.value;
  }
  return out;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -pid int\n"
      "    \tsource process identifier (pid)\n"
      "  -port int\n"
      "    \tport\n"
      "  -token string\n"
      "    \tauthentication token (token)\n",
      program);
}

}  // namespace mervox::cmd
