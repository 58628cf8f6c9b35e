/*
 * Feeds argument lists to ParseOptions and looks at the result: one list that uses every flag and
 * must come out field by field, and a table of lists that must each be refused. Parsing only looks
 * at the text, so the folders and programs named here need not exist.
 */
#include "devservice/options.hpp"

#include <gtest/gtest.h>

namespace devservice {
namespace {

// Mixes "--flag value" with "--flag=value" and puts separators inside values: the password p:w and
// the group name both keep their colons.
TEST(Options, FullCommandLine) {
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--data", "/tmp/d", "--user",
                         "ann@example.com:p:w", "--user=bob@example.com:PW2", "--group",
                         "7:Docs: and more:ann@example.com, bob@example.com", "--agent-binary",
                         "linux-amd64=/bin/true", "--agent-binary=beta-linux-amd64=/bin/false",
                         "--test-controls"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->dataDir, "/tmp/d");
  ASSERT_EQ(o->users.size(), 2u);
  EXPECT_EQ(o->users[0].email, "ann@example.com");
  EXPECT_EQ(o->users[0].password, "p:w");
  EXPECT_EQ(o->users[1].password, "PW2");
  ASSERT_EQ(o->groups.size(), 1u);
  EXPECT_EQ(o->groups[0].id, 7);
  EXPECT_EQ(o->groups[0].name, "Docs: and more");
  // The blank after the comma in the input is gone because each address is trimmed.
  EXPECT_EQ(o->groups[0].members, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  ASSERT_EQ(o->agentBinaries.size(), 2u);
  EXPECT_EQ(o->agentBinaries[1].platform, "beta-linux-amd64");
  EXPECT_EQ(o->agentBinaries[1].file, "/bin/false");
  EXPECT_TRUE(o->testControls);
}

TEST(Options, Refused) {
  // From the fourth row on both required flags appear, so each refusal comes from the malformed
  // part and not from a missing flag.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen", "127.0.0.1:0"},
      {"--data", "/tmp/d"},
      {"--listen", "127.0.0.1", "--data", "/tmp/d"},
      {"--listen", "127.0.0.1:99999", "--data", "/tmp/d"},
      {"--listen", ":80", "--data", "/tmp/d"},
      {"--listen", "127.0.0.1:0", "--data"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--user", "nopassword"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--user", "a@b:"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--group", "x:Docs:a@b"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--group", "7:a@b"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--group", "7:Docs:a@b,,c@d"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--agent-binary", "linux-amd64"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--frobnicate"},
      {"--listen", "127.0.0.1:0", "--data", "/d", "--test-controls=yes"},
  };
  for (const auto& args : bad) {
    // The joined row is the failure message; without it a failure would not tell which row was
    // accepted.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(ParseOptions(args).ok()) << joined;
  }
}

}  // namespace
}  // namespace devservice
