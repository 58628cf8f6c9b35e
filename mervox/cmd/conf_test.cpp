#include "mervox/cmd/conf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace mervox::cmd {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/conf_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

TEST(ParseConf, ReadsTheWholeFile) {
  auto c = ParseConf(
      "email: ann@example.com\n"
      "token: secret-token\n"
      "groups:\n"
      "- groupid: 7\n"
      "  name: Docs\n"
      "  walkpaths:\n"
      "  - /home/ann/Docs\n"
      "  - /home/ann/My Docs\n"
      "- groupid: -3\n"
      "  name: Empty\n"
      "  walkpaths: []\n"
      "- groupid: 9\n"
      "  name: 'Hand: written'\n"
      "  extra: ignored\n");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Email, "ann@example.com");
  EXPECT_EQ(c->Token, "secret-token");
  EXPECT_TRUE(c->HasCredentials());
  ASSERT_EQ(c->Groups.size(), 3u);
  EXPECT_EQ(c->Groups[0],
            (Group{7, "Docs", std::vector<std::string>{"/home/ann/Docs", "/home/ann/My Docs"}}));
  EXPECT_EQ(c->Groups[1], (Group{-3, "Empty", std::vector<std::string>{}}));
  EXPECT_EQ(c->Groups[2], (Group{9, "Hand: written", std::nullopt}));
}

TEST(ParseConf, EmptyFormsGiveNoLogin) {
  for (const char* text :
       {"", "\n", "~\n", "email: \"\"\ntoken: \"\"\ngroups: []\n", "email:\ntoken:\ngroups:\n",
        "email: a@b\ntoken: \"\"\n", "token: t\n"}) {
    auto c = ParseConf(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().Text();
    EXPECT_FALSE(c->HasCredentials()) << text;
  }
}

TEST(ParseConf, NumbersAndScalarsAsText) {
  // A value that YAML reads as a number is still the text written.
  auto c = ParseConf("email: 12345\ntoken: 0x1F\ngroups:\n- groupid: 12\n  name: 2024\n");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Email, "12345");
  EXPECT_EQ(c->Token, "0x1F");
  EXPECT_EQ(c->Groups[0].Name, "2024");
}

TEST(ParseConf, BadShapesAreDataErrors) {
  for (const char* text : {
           "email: [a, b]\n",
           "groups: 3\n",
           "groups:\n- groupid: seven\n  name: x\n",
           "groups:\n- groupid: 1.5\n",
           "groups:\n- groupid: 99999999999999999999\n",
           "groups:\n- groupid: 1\n  walkpaths: /a\n",
           "groups:\n- groupid: 1\n  walkpaths:\n  - [x]\n",
           "groups:\n- just text\n",
           "- a list\n",
           "email: {unclosed\n",
           "email: a\n  bad indent: x\n",
       }) {
    auto c = ParseConf(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().Kind(), base::ErrorKind::Data) << text;
    EXPECT_TRUE(c.error().Text().starts_with("yaml: ")) << c.error().Text();
  }
}

TEST(ReadConf, MissingFileIsNoLogin) {
  TempDir d;
  auto c = ReadConf(d.path() + "/conf.yaml");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c, Conf{});
  auto has = LocalConfHasCredentials(d.path() + "/conf.yaml");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  // Reading never creates the file.
  EXPECT_NE(::access((d.path() + "/conf.yaml").c_str(), F_OK), 0);
}

TEST(ReadConf, StoredLogin) {
  TempDir d;
  std::string p = d.Write("conf.yaml", "email: a@b.c\ntoken: t0k\ngroups: []\n");
  auto has = LocalConfHasCredentials(p);
  ASSERT_TRUE(has.ok()) << has.error().Text();
  EXPECT_TRUE(*has);
}

TEST(ReadConf, UnreadableFileIsAnError) {
  TempDir d;
  // A folder where the file should be: reading it fails.
  ASSERT_EQ(::mkdir((d.path() + "/conf.yaml").c_str(), 0700), 0);
  auto c = ReadConf(d.path() + "/conf.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "read " + d.path() + "/conf.yaml: is a directory");
  // An unparsable file fails every read too.
  std::string p = d.Write("bad.yaml", "groups: [\n");
  EXPECT_FALSE(LocalConfHasCredentials(p).ok());
}

TEST(GroupsToJson, WireForm) {
  std::vector<Group> groups = {{7, "Docs", std::vector<std::string>{"/a"}},
                               {8, "None", std::vector<std::string>{}},
                               {9, "Hand", std::nullopt}};
  EXPECT_EQ(GroupsToJson(groups).dump(), R"([{"GroupID":7,"Name":"Docs","WalkPaths":["/a"]},)"
                                         R"({"GroupID":8,"Name":"None","WalkPaths":[]},)"
                                         R"({"GroupID":9,"Name":"Hand","WalkPaths":null}])");
  EXPECT_EQ(GroupsToJson({}).dump(), "[]");
}

}  // namespace
}  // namespace mervox::cmd
