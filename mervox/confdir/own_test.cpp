#include "mervox/confdir/own.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mervox::confdir {
namespace {

namespace fs = std::filesystem;

class OwnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "own-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
  }
  void TearDown() override {
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Mk(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    return dir_ + "/" + rel;
  }
  std::string dir_;
  std::optional<std::string> oldTmp_;
};

// A home folder watched whole: its configuration folder and whatever lies
// below it are the agent's, the rest is the user's, also when the home is
// reached through a link or given with a trailing slash.
TEST_F(OwnTest, TheConfigurationFolderBelowAWatchedFolder) {
  AddOwn(Mk("home/.config/tidewell"));
  Mk("home/.config/tidewellish");
  fs::create_directory_symlink(dir_ + "/home", dir_ + "/link-home");
  struct Case {
    const char* rel;
    bool own;
  } cases[] = {
      {".config/tidewell", true},
      {".config/tidewell/conf.yaml", true},
      {".config/tidewell/systray-1-x.db-wal", true},
      {".config/tidewell/.conf.yaml.ab12CD", true},
      {".config", false},
      {".config/tidewellish", false},
      {".config/tidewellish/conf.yaml", false},
      {"tidewell", false},
      {"Docs/.config/tidewell", false},
  };
  for (const std::string& root : {dir_ + "/home", dir_ + "/link-home", dir_ + "/home/"}) {
    const OwnEntries own = OwnEntries::Below(root);
    for (const auto& c : cases) EXPECT_EQ(own.Contains(c.rel), c.own) << root << " " << c.rel;
  }
  // Seen from the folder above, the same folder one level deeper.
  const OwnEntries above = OwnEntries::Below(dir_);
  EXPECT_TRUE(above.Contains("home/.config/tidewell/conf.yaml"));
  EXPECT_FALSE(above.Contains("link-home/.config/tidewell"))
      << "a link below the root is never followed, so it holds nothing of the agent's";
  // A folder inside the configuration folder is the agent's through and through.
  EXPECT_TRUE(OwnEntries::Below(Mk("home/.config/tidewell/sub")).Contains("anything"));
  // A folder beside it holds nothing of the agent's.
  EXPECT_FALSE(OwnEntries::Below(Mk("elsewhere")).Contains(".config/tidewell"));
}

// A database kept outside the configuration folder, with its side files,
// registered before they exist.
TEST_F(OwnTest, ADatabaseAndItsSideFiles) {
  Mk("w/data");
  for (const char* side : {"", "-wal", "-shm", "-journal"})
    AddOwn(dir_ + "/w/data/systray-7.db" + std::string(side));
  const OwnEntries own = OwnEntries::Below(dir_ + "/w");
  EXPECT_TRUE(own.Contains("data/systray-7.db"));
  EXPECT_TRUE(own.Contains("data/systray-7.db-shm"));
  EXPECT_TRUE(own.Contains("data/systray-7.db-journal"));
  EXPECT_FALSE(own.Contains("data/systray-7.db-old"));
  EXPECT_FALSE(own.Contains("data"));
}

// The temporary folder inside a watched folder: the agent's private folders
// and spool files there, by their exact name form, and nothing else.
TEST_F(OwnTest, TemporaryFilesInTheTemporaryFolder) {
  ::setenv("TMPDIR", Mk("w/tmp").c_str(), 1);
  const OwnEntries own = OwnEntries::Below(dir_ + "/w");
  struct Case {
    const char* rel;
    bool own;
  } cases[] = {
      {"tmp/tempAb12Cd", true},          {"tmp/tempAb12Cd/mervox", true},
      {"tmp/tmpfile-x9Y8z7", true},      {"tmp/tempAb12C", false},
      {"tmp/tempAb12Cde", false},        {"tmp/temp-b12Cd", false},
      {"tmp/notes.txt", false},          {"tempAb12Cd", false},
      {"tmp/sub/tempAb12Cd", false},     {"tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own.Contains(c.rel), c.own) << c.rel;
  // The temporary folder as the watched folder itself.
  const OwnEntries atRoot = OwnEntries::Below(dir_ + "/w/tmp");
  EXPECT_TRUE(atRoot.Contains("tmpfile-x9Y8z7"));
  EXPECT_FALSE(atRoot.Contains("report.txt"));
}

}  // namespace
}  // namespace mervox::confdir
