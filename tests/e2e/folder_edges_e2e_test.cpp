// One agent and devservice on watched folders that are not a plain folder of
// the user's: a folder given as a symbolic link, a folder that holds the
// agent's own configuration folder, a folder the agent may not read; and an
// agent whose executable is replaced on disk while it runs. The engines'
// waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "tests/e2e/sync_device.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "pw-edges-e2e";
constexpr int64_t kGroup = 7;

class Edges : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()) << "devservice did not start"; }
  void TearDown() override {
    if (!::testing::Test::HasFailure() || !dev_.running()) return;
    std::string out = dev_.agent().child().Stdout();
    std::cerr << "---- agent output (last part) ----\n"
              << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
  }

  // The live paths the service holds for the group.
  std::set<std::string> ServicePaths() { return e2e::ServicePaths(svc_, kGroup); }
  bool ServiceHas(const std::string& path) { return ServicePaths().count(path) > 0; }
  // A file from another device.
  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(svc_.Control("put", base::Json{{"group", kGroup},
                                               {"path", path},
                                               {"content", content}}
                                        .dump()))
        << path;
  }
  void Join() { ASSERT_EQ(dev_.Join("eve@example.com", kPassword, "Docs"), ""); }
  bool UpToDate() { return dev_.Status() == "Up to date"; }

  DevService svc_{{"--user", std::string("eve@example.com:") + kPassword, "--group",
                   std::to_string(kGroup) + ":Docs:eve@example.com"}};
  Device dev_{svc_, "edges", {"TIDEWELL_ENGINE_TIME_SCALE=20"}};
};

// A watched folder that is a link to the real folder: its files are walked
// and uploaded, a change made later wakes the agent through the link, and the
// service's files arrive in the real folder.
TEST_F(Edges, AFolderGivenAsALinkSyncsBothWays) {
  const std::string real = dev_.UseLinkedFolder();
  WriteWholeFile(real + "/a.txt", "alpha");
  WriteWholeFile(real + "/sub/b.txt", "bravo");
  ASSERT_EQ(dev_.Start(), "");
  ASSERT_NO_FATAL_FAILURE(Join());
  EXPECT_TRUE(WaitUntil([&] { return ServiceHas("a.txt") && ServiceHas("sub/b.txt"); }))
      << "the linked folder's files never reached the service";
  ASSERT_TRUE(WaitUntil([&] { return UpToDate(); }));
  WriteWholeFile(real + "/later.txt", "later");
  Put("from-service.txt", "from the service");
  EXPECT_TRUE(WaitUntil([&] { return ServiceHas("later.txt"); }));
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(real + "/from-service.txt") == "from the service"; }));
  EXPECT_TRUE(fs::is_symlink(dev_.home() + "/Docs")) << "the link itself stays a link";
}

// The home folder watched whole: the configuration folder in it (the login
// token, the databases and their side files, the logs) never reaches the
// service, and service records at its place are never placed there.
TEST_F(Edges, TheAgentsConfigurationFolderInsideAWatchedFolderIsNeverSynced) {
  WriteWholeFile(dev_.home() + "/notes.txt", "mine");
  dev_.UseFolder(dev_.home());
  ASSERT_EQ(dev_.Start(), "");
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_TRUE(WaitUntil([&] { return ServiceHas("notes.txt") && UpToDate(); }));
  auto ofTheAgent = [&] {
    std::set<std::string> out;
    for (const std::string& p : ServicePaths())
      if (p.starts_with(".config/tidewell")) out.insert(p);
    return out;
  };
  EXPECT_EQ(ofTheAgent(), std::set<std::string>{}) << "the configuration folder was uploaded";
  EXPECT_TRUE(ServiceHas(".config")) << "the folder that holds it is the user's";
  const std::string conf = dev_.confDir() + "/conf.yaml";
  const std::string confBefore = ReadWholeFile(conf);
  ASSERT_NE(confBefore.find("token"), std::string::npos);
  // Records from another device at the configuration folder's place, beside
  // an ordinary one that must arrive.
  Put(".config/tidewell/conf.yaml", "token: planted\n");
  Put(".config/tidewell/planted.db", "not a database");
  Put("from-service.txt", "ordinary");
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(dev_.home() + "/from-service.txt") == "ordinary"; }));
  WriteWholeFile(dev_.home() + "/after.txt", "after");
  EXPECT_TRUE(WaitUntil([&] { return ServiceHas("after.txt") && UpToDate(); }));
  // Only what the other device put there (with the folder it made for it).
  EXPECT_EQ(ofTheAgent(), (std::set<std::string>{".config/tidewell", ".config/tidewell/conf.yaml",
                                                 ".config/tidewell/planted.db"}));
  EXPECT_EQ(ReadWholeFile(conf), confBefore) << "the service's copy replaced the login";
  EXPECT_FALSE(fs::exists(dev_.confDir() + "/planted.db"));
  const std::string out = dev_.agent().child().Stdout();
  EXPECT_NE(out.find("Skip service item - the agent's own file:"), std::string::npos);
}

// A watched folder the agent may not read (its mode gives its owner, the
// agent's user, no right; as root the agent runs as an ordinary user): the
// permissions text, and once it can be read, the folder syncs.
TEST_F(Edges, AnUnreadableFolderShowsThePermissionsTextAndSyncsOnceReadable) {
  const std::string folder = dev_.folder();
  ASSERT_EQ(dev_.RunUnprivileged(), "");
  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  ASSERT_EQ(dev_.Start(), "");
  ASSERT_NO_FATAL_FAILURE(Join());
  const std::string text = "Permissions error.  Cannot access (" + folder +
                           ").  Please fix this issue and then restart.";
  std::string status;
  EXPECT_TRUE(WaitUntil([&] { return (status = dev_.Status()) == text; }))
      << "status: " << status;
  WriteWholeFile(folder + "/readable.txt", "now readable");
  ASSERT_EQ(::chmod((folder + "/readable.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(WaitUntil([&] { return ServiceHas("readable.txt") && UpToDate(); }))
      << "status: " << dev_.Status();
}

// The agent's executable replaced by another file while it runs (cp and mv,
// as an updater or a package upgrade does): the agent says so once and ends
// with status 1 after its cycle, so that the app starts the new file; no
// cycle fails for it.
TEST_F(Edges, AnExecutableReplacedOnDiskEndsTheAgentWithStatusOne) {
  const std::string bin = dev_.home() + "/bin";
  fs::create_directories(bin);
  const std::string exe = bin + "/mervox";
  fs::copy_file(MervoxBinary(), exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  dev_.UseBinary(exe);
  WriteWholeFile(dev_.folder() + "/a.txt", "alpha");
  ASSERT_EQ(dev_.Start(), "");
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_TRUE(WaitUntil([&] { return ServiceHas("a.txt") && UpToDate(); }));
  fs::copy_file(MervoxBinary(), exe + ".new");
  ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
  auto st = dev_.agent().child().Wait(base::seconds(120));
  ASSERT_TRUE(st.has_value()) << "the agent ran on with a replaced executable";
  EXPECT_TRUE(st->Exited(1)) << testsupport::Describe(*st);
  const std::string out = dev_.agent().child().Stdout();
  const std::string notice = "executable replaced on disk - the agent restarts after this cycle: " + exe;
  const size_t at = out.find(notice);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(out.find(notice, at + 1), std::string::npos) << "said more than once";
  EXPECT_EQ(out.find("cannot find executable path"), std::string::npos);
}

}  // namespace
}  // namespace e2e
