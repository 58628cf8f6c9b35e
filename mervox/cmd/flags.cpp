#include "mervox/cmd/flags.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/strings.hpp"

namespace mervox::cmd {
namespace {

// strconv.ParseInt(s, 0, 64): nullopt and whether the failure is a range error.
std::optional<int64_t> ParseInt0(std::string_view s, bool& range) {
  range = false;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) over = true;
    if (!over) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (over || v > limit) {
    range = true;
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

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
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "token") {
      out.flags.token = std::string(*value);
      continue;
    }
    bool range = false;
    auto n = ParseInt0(*value, range);
    if (!n)
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(*value), name,
                              range ? "value out of range" : "parse error"));
    (name == "pid" ? out.flags.pid : out.flags.port) = *n;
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
