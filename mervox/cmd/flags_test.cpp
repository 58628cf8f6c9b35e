/*
 * Runs ParseFlags over tables of argument lists and compares the outcome with the expected flags
 * or the exact error text. Accepted and refused forms have a table each, and help is checked
 * apart, together with the full usage text.
 */
#include "mervox/cmd/flags.hpp"

#include <gtest/gtest.h>

namespace mervox::cmd {
namespace {

using Kind = FlagsOutcome::Kind;

TEST(ParseFlags, AcceptedForms) {
  // Covers the number bases ("0x1F" is 31, "010" is octal 8), the last of two equal flags winning,
  // and both ways to end the flags: after "--" or "rest" the "-pid=5" is ignored and pid stays 0.
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{}, {0, "", 0}},
      {{"-pid=12", "-token=abc=", "-port=8123"}, {12, "abc=", 8123}},
      {{"-pid", "12", "-token", "abc", "-port", "8123"}, {12, "abc", 8123}},
      {{"--pid=12", "--port", "9"}, {12, "", 9}},
      {{"-pid=-5"}, {-5, "", 0}},
      {{"-port=0x1F"}, {0, "", 31}},
      {{"-port=010"}, {0, "", 8}},
      {{"-token="}, {0, "", 0}},
      {{"-token", "-pid=3"}, {0, "-pid=3", 0}},  // a value may look like a flag
      {{"-port=1", "--", "-pid=5"}, {0, "", 1}},
      {{"-port=1", "rest", "-pid=5"}, {0, "", 1}},
      {{"-port=1", "-port=2"}, {0, "", 2}},
  };
  for (const auto& c : cases) {
    auto o = ParseFlags(c.args);
    ASSERT_EQ(o.kind, Kind::kOk) << o.error;
    EXPECT_EQ(o.flags.pid, c.want.pid);
    EXPECT_EQ(o.flags.token, c.want.token);
    EXPECT_EQ(o.flags.port, c.want.port);
  }
}

TEST(ParseFlags, Failures) {
  // Flag names are compared with case, so "-Port" is unknown. An empty number is a parse error,
  // while twenty nines are well formed but do not fit 64 bits.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-pid", "1.5"}, "invalid value \"1.5\" for flag -pid: parse error"},
      {{"-pid="}, "invalid value \"\" for flag -pid: parse error"},
      {{"-pid=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -pid: value out of range"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto o = ParseFlags(c.args);
    EXPECT_EQ(o.kind, Kind::kError);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(ParseFlags, Help) {
  // A valid flag comes first, so help must win even after parsing has begun.
  for (const char* h : {"-h", "-help", "--help", "--h"})
    EXPECT_EQ(ParseFlags({"-pid=1", h}).kind, Kind::kHelp) << h;
  EXPECT_EQ(Usage("mervox"),
            "Usage of mervox:\n  -pid int\n    \tsource process identifier (pid)\n"
            "  -port int\n    \tport\n  -token string\n    \tauthentication token (token)\n");
}

}  // namespace
}  // namespace mervox::cmd
