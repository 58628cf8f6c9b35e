// Two agents on one account through devservice, where A's watched folder is
// not a plain folder of the user's: a folder given as a symbolic link, a
// folder that holds A's own files (its configuration folder with the login
// and the databases, its temporary folder), a folder A may not read for a
// while. In each, B ends with exactly the files it should have, and both
// directions keep syncing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/e2e/sync_pair.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class EdgesSync : public SyncPair {
 protected:
  EdgesSync() : SyncPair("edges-sync") {}

  void BothJoin() {
    ASSERT_NO_FATAL_FAILURE(a_.Start());
    ASSERT_NO_FATAL_FAILURE(a_.Join());
    ASSERT_NO_FATAL_FAILURE(b_.Start());
    ASSERT_NO_FATAL_FAILURE(b_.Join());
  }
  // Every path the service ever recorded (deletions too) that keep(path) picks.
  std::set<std::string> EverOnTheService(const std::function<bool(const std::string&)>& keep) {
    std::set<std::string> out;
    for (const std::string& p : ServicePaths(svc_, kGroup, true))
      if (keep(p)) out.insert(p);
    return out;
  }
  // The service's time of the live entry at path, "" when none.
  std::string ServiceTime(const std::string& path) {
    for (const auto& e : svc_.State())
      if (e.value("Path", "") == path && !e.value("Deleted", false))
        return e.value("ServerUpdatedAt", "");
    return "";
  }
  bool LiveOnTheService(const std::string& path) {
    return ServicePaths(svc_, kGroup).count(path) > 0;
  }
};

bool IsLink(const std::string& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// A tree without its symbolic links (each device keeps its own).
Tree WithoutLinks(Tree t) {
  std::erase_if(t, [](const auto& e) { return e.second == "link"; });
  return t;
}

// A watched folder given as a link: what is made through the link on A
// reaches B, and B's changes land in the folder the link points to. The
// links inside that folder are not followed either way: neither they nor
// what they point to are sent, and a folder B makes at a link's place is
// not written through the link.
TEST_F(EdgesSync, AFolderGivenAsALinkSyncsBothWaysAndTheLinksInsideStayUnfollowed) {
  const std::string real = a_.UseLinkedFolder();
  const std::string A = a_.folder(), B = b_.folder();
  const std::string outside = a_.home() + "/outside";
  WriteWholeFile(outside + "/secret.txt", "outside the watched folder");
  WriteWholeFile(real + "/a.txt", "alpha");
  WriteWholeFile(real + "/sub/b.txt", "bravo");
  fs::create_directory_symlink(outside, real + "/to-outside");
  fs::create_symlink(outside + "/secret.txt", real + "/sub/secret-link.txt");
  ASSERT_NO_FATAL_FAILURE(BothJoin());
  ExpectEqual("A's linked folder on B", WithoutLinks, WithoutLinks);
  EXPECT_EQ(Snapshot(B),
            (Tree{{"a.txt", "file 5 alpha"}, {"sub", "dir"}, {"sub/b.txt", "file 5 bravo"}}));

  // Made, edited and deleted through the link on A.
  WriteWholeFile(A + "/through/the/link.txt", "made through the link");
  WriteWholeFile(A + "/a.txt", "alpha, edited through the link");
  fs::remove(A + "/sub/b.txt");
  ExpectEqual("A's changes through the link on B", WithoutLinks, WithoutLinks);
  EXPECT_EQ(ReadWholeFile(B + "/through/the/link.txt"), "made through the link");
  EXPECT_EQ(ReadWholeFile(B + "/a.txt"), "alpha, edited through the link");
  EXPECT_FALSE(fs::exists(B + "/sub/b.txt"));

  // B's changes, with a link of B's own among them.
  WriteWholeFile(B + "/from-b.txt", "made on B");
  WriteWholeFile(B + "/sub/deeper/from-b.txt", "made deeper on B");
  fs::remove_all(B + "/through");
  fs::create_symlink(B + "/from-b.txt", B + "/b-link.txt");
  ExpectEqual("B's changes in the folder A's link points to", WithoutLinks, WithoutLinks);
  EXPECT_EQ(ReadWholeFile(real + "/from-b.txt"), "made on B");
  EXPECT_EQ(ReadWholeFile(real + "/sub/deeper/from-b.txt"), "made deeper on B");
  EXPECT_FALSE(fs::exists(real + "/through"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(real + "/b-link.txt")));

  // B makes a folder with a file where A has its link to the outside: A
  // writes nothing through its link.
  WriteWholeFile(B + "/to-outside/planted.txt", "would land outside A's folder");
  const std::string skipped = "Skip service item - cannot be placed here: " + A + "/to-outside";
  EXPECT_TRUE(WaitUntil([&] {
    const std::string out = a_.agent().child().Stdout();
    return out.find(skipped + " ") != std::string::npos &&
           out.find(skipped + "/planted.txt ") != std::string::npos;
  })) << "A never met B's folder and file at its link's place";
  EXPECT_TRUE(WaitUntil([&] { return a_.Status() == "Up to date"; })) << a_.Status();
  EXPECT_EQ(Snapshot(outside), (Tree{{"secret.txt", "file 26 outside the watched folder"}}));
  EXPECT_TRUE(IsLink(real + "/to-outside"));
  EXPECT_TRUE(IsLink(real + "/sub/secret-link.txt"));
  EXPECT_TRUE(IsLink(A)) << "the watched link itself stays a link";
  EXPECT_EQ(a_.agent().child().Stdout().find("run start error:"), std::string::npos)
      << "a step of the run's start refused the linked folder";
  EXPECT_EQ(ReadWholeFile(B + "/to-outside/planted.txt"), "would land outside A's folder");

  // No link, and nothing of what A's links point to, ever reached the service.
  EXPECT_EQ(EverOnTheService([](const std::string& p) {
              return p.find("link") != std::string::npos && p != "through/the/link.txt";
            }),
            std::set<std::string>{});
  EXPECT_EQ(
      EverOnTheService([](const std::string& p) { return p.find("secret") != std::string::npos; }),
      std::set<std::string>{});
  EXPECT_EQ(EverOnTheService([](const std::string& p) { return p.starts_with("to-outside"); }),
            (std::set<std::string>{"to-outside", "to-outside/planted.txt"}))
      << "only B's own folder there";
}

// Whether a path below A's home is one of A's own files: its configuration
// folder (login, databases and their side files, staging folder), and in
// its temporary folder tmp/ the agent's folders "tempXXXXXX" and spool
// files "tmpfile-XXXXXX".
bool OfTheAgent(const std::string& p) {
  if (p == ".config/tidewell" || p.starts_with(".config/tidewell/")) return true;
  if (!p.starts_with("tmp/")) return false;
  std::string name = p.substr(4);
  name = name.substr(0, name.find('/'));
  auto named = [&](const std::string& prefix) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  return named("temp") || named("tmpfile-");
}

Tree WithoutTheAgentsFiles(Tree t) {
  std::erase_if(t, [](const auto& e) { return OfTheAgent(e.first); });
  return t;
}

// A's home folder watched whole, with A's temporary folder in it: B gets
// every file of the user's there and none of the agent's (its login, its
// databases with their -wal and -shm files, what a killed run left in the
// temporary folder), and both directions go on.
TEST_F(EdgesSync, TheAgentsOwnFilesInAWatchedFolderNeverReachTheOtherDevice) {
  const std::string home = a_.home(), B = b_.folder();
  a_.UseFolder(home);
  a_.AddEnv("TMPDIR=" + home + "/tmp");
  WriteWholeFile(home + "/notes.txt", "mine");
  WriteWholeFile(home + "/tmp/template.txt", "the user's file in the temporary folder");
  // What a run killed in the middle of its work left in the temporary folder.
  WriteWholeFile(home + "/tmp/tempAb12Cd/mervox", "half an update");
  WriteWholeFile(home + "/tmp/tmpfile-Xy34Zw", "spooled rows");
  ASSERT_NO_FATAL_FAILURE(BothJoin());
  ExpectEqual("A's home on B without the agent's files", WithoutTheAgentsFiles);
  const std::string conf = a_.confDir() + "/conf.yaml";
  const std::string confBefore = ReadWholeFile(conf);
  ASSERT_NE(confBefore.find("token"), std::string::npos);
  EXPECT_TRUE(fs::exists(a_.DBPath() + "-wal")) << "the database's side file is there to be left";
  EXPECT_EQ(ReadWholeFile(B + "/tmp/template.txt"), "the user's file in the temporary folder");
  EXPECT_TRUE(fs::is_directory(B + "/.config")) << "the folder that holds it is the user's";

  // A's sync goes on both ways: B's files reach A's home (a large one
  // among them), A's new file reaches B.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  WriteWholeFile(B + "/from-b.txt", "made on B");
  WriteWholeFile(B + "/tmp/from-b.bin", big);
  WriteWholeFile(home + "/after.txt", "made on A later");
  ExpectEqual("both ways, the agent's files left out", WithoutTheAgentsFiles);
  EXPECT_EQ(ReadWholeFile(home + "/tmp/from-b.bin"), big);
  EXPECT_EQ(ReadWholeFile(B + "/after.txt"), "made on A later");

  // The agent's own work in the temporary folder is no change of the user's
  // there: a cycle of A's leaves that folder's entry on the service alone
  // (sent again at every cycle, it would start the next cycle on every
  // device, for ever).
  const std::string tmpBefore = ServiceTime("tmp");
  ASSERT_NE(tmpBefore, "");
  WriteWholeFile(home + "/poke.txt", "starts a cycle on A");
  ExpectEqual("a cycle of A's later", WithoutTheAgentsFiles);
  EXPECT_EQ(ServiceTime("tmp"), tmpBefore) << "A sent its temporary folder again";

  EXPECT_EQ(EverOnTheService(OfTheAgent), std::set<std::string>{});
  Tree onB = Snapshot(B);
  std::erase_if(onB, [](const auto& e) { return !OfTheAgent(e.first); });
  EXPECT_EQ(onB, Tree{}) << "B holds files of A's agent";
  EXPECT_EQ(ReadWholeFile(conf), confBefore);
  EXPECT_EQ(ReadWholeFile(home + "/tmp/tmpfile-Xy34Zw"), "spooled rows") << "left as it was";
}

// A's folder cannot be read by A's agent for a while (its mode gives its
// owner, A's user, no right; as root A's agent runs as an ordinary user): A
// says so every 5 seconds, nothing of A's folder is deleted on B or on the
// service, and B's new files wait on the service; once A can read its
// folder again both settle equal.
TEST_F(EdgesSync, AnUnreadableFolderDeletesNothingElsewhereAndSyncsOnceReadable) {
  const std::string A = a_.folder(), B = b_.folder();
  WriteWholeFile(A + "/keep.txt", "kept");
  WriteWholeFile(A + "/sub/inner.txt", "inner");
  ASSERT_EQ(a_.RunUnprivileged(), "");
  ASSERT_NO_FATAL_FAILURE(BothJoin());
  ExpectEqual("A's folder on B");
  const Tree before = Snapshot(B);

  const std::string text =
      "Permissions error.  Cannot access (" + A + ").  Please fix this issue and then restart.";
  const size_t said = Count(a_.agent().child().Stdout(), text);
  ASSERT_EQ(::chmod(A.c_str(), 0), 0);
  struct Readable {
    std::string at;
    ~Readable() { ::chmod(at.c_str(), 0755); }
  } readable{A};
  // B's new files start a cycle on A (its push message), which finds the
  // folder unreadable.
  WriteWholeFile(B + "/new-on-b.txt", "made on B meanwhile");
  WriteWholeFile(B + "/sub/new-inner.txt", "made on B in a folder of A's");
  std::string status;
  EXPECT_TRUE(WaitUntil([&] { return (status = a_.Status()) == text; }))
      << "A's status: " << status;
  EXPECT_TRUE(WaitUntil([&] {
    return LiveOnTheService("new-on-b.txt") && LiveOnTheService("sub/new-inner.txt") &&
           b_.Status() == "Up to date";
  })) << "B's new files never reached the service";
  // Held for two more ticks of 5 seconds after B's files arrived.
  const size_t heldFrom = Count(a_.agent().child().Stdout(), text);
  EXPECT_TRUE(WaitUntil([&] { return Count(a_.agent().child().Stdout(), text) >= heldFrom + 2; }))
      << "A did not say so at each tick";
  EXPECT_GT(heldFrom, said);
  for (const char* p : {"keep.txt", "sub", "sub/inner.txt"})
    EXPECT_TRUE(LiveOnTheService(p)) << p << " was deleted on the service";
  Tree onB = Snapshot(B);
  for (const auto& [path, what] : before) EXPECT_EQ(onB[path], what) << path << " changed on B";
  EXPECT_FALSE(fs::exists(A + "/new-on-b.txt")) << "the folder could not be read, yet got a file";
  EXPECT_EQ(a_.Status(), text);

  ASSERT_EQ(::chmod(A.c_str(), 0755), 0);
  ExpectEqual("both folders once A can read its folder again");
  EXPECT_EQ(ReadWholeFile(A + "/new-on-b.txt"), "made on B meanwhile");
  EXPECT_EQ(ReadWholeFile(A + "/sub/new-inner.txt"), "made on B in a folder of A's");
  EXPECT_EQ(ReadWholeFile(B + "/keep.txt"), "kept");
  EXPECT_EQ(ReadWholeFile(B + "/sub/inner.txt"), "inner");
}

}  // namespace
}  // namespace e2e
