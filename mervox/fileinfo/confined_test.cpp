// Changes below a folder that paths from the service cannot lead outside it.
#include "mervox/fileinfo/confined.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mervox/fileinfo/fs.hpp"
#include "mervox/fileinfo/testutil.hpp"

namespace mervox::fileinfo {
namespace {

using testutil::TempDir;

// A file that cannot be opened gives "", so a comparison with a fixed text also shows that the
// file is still there.
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Confined, ServicePaths) {
  struct Case {
    // A std::string rather than a char pointer, so that the case with a NUL inside can carry its
    // full length of 3.
    std::string path;
    bool ok;
  } cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {".hidden", true},
      {"a..b", true},
      {"", false},
      {"/etc/x", false},
      {"../x", false},
      {"a/../x", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {"..", false},
      {"a/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckServicePath(c.path).empty(), c.ok) << c.path;
}

// One link sits directly in the root and one two folders down, so both the first step of the walk
// and a later one have to refuse.
TEST(Confined, NoStepFollowsALink) {
  TempDir root, outside;
  outside.Write("secret.txt", "outside");
  ::symlink(outside.path().c_str(), root.Join("link").c_str());
  std::filesystem::create_directories(root.Join("real/deeper"));
  ::symlink(outside.path().c_str(), root.Join("real/deeper/inner").c_str());

  // The mode lets OpenParent make missing folders: with "link/new/x" a followed link would show as
  // a new folder outside.
  for (const char* rel : {"link/secret.txt", "real/deeper/inner/secret.txt", "link/new/x"}) {
    auto p = OpenParent(root.path(), rel, 0755);
    ASSERT_FALSE(p.ok()) << rel;
    EXPECT_EQ(p.error().Kind(), base::ErrorKind::Invalid) << rel;
    EXPECT_NE(p.error().Text().find("symbolic link"), std::string::npos) << p.error().Text();
  }
  // An Error counts as true when it holds a failure, so EXPECT_TRUE asks for a refusal here.
  EXPECT_TRUE(MkdirAllAt(root.path(), "link/made", kModeDir | 0755));
  auto gone = RemoveTreeAt(root.path(), "link/secret.txt", [](auto&&...) { return true; });
  EXPECT_FALSE(gone.ok());
  EXPECT_FALSE(std::filesystem::exists(outside.Join("made")));
  EXPECT_EQ(Read(outside.Join("secret.txt")), "outside");

  // The last element is a link: its mode and times are never changed, and
  // a removal of a tree keeps the link and what it points to.
  auto p = OpenParent(root.path(), "link");
  // Opening works because OpenParent does not touch the last element; refusing the link is left to
  // the function that changes it.
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(ChmodAt(*p, 0777));
  struct stat st {};
  ::stat(outside.path().c_str(), &st);
  EXPECT_NE(st.st_mode & 0777, 0777u);
  // With the link as the last element the answer is a plain false, not an error as for
  // "link/secret.txt" above, where the link was on the way.
  auto tree = RemoveTreeAt(root.path(), "link", [](auto&&...) { return true; });
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(*tree);
  EXPECT_EQ(Read(outside.Join("secret.txt")), "outside");
}

TEST(Confined, FoldersWithoutSetIDBits) {
  TempDir root;
  // The mask belongs to the whole process. It is cleared so that the bits come from the mode word
  // alone, and restored before an assertion can leave the test.
  const mode_t old = ::umask(0);
  base::Error err =
      MkdirAllAt(root.path(), "a/b/c", kModeDir | kModeSetuid | kModeSetgid | kModeSticky | 0750);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  // The folders made on the way get the same bits as the last one: 0750 and the sticky bit give
  // 01750, and both set-id bits are dropped.
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(root.Join(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01750u) << rel;
  }
  EXPECT_FALSE(MkdirAllAt(root.path(), "a/b/c", kModeDir | 0755)) << "an existing folder is fine";
  root.Write("f", "x");
  EXPECT_TRUE(MkdirAllAt(root.path(), "f", kModeDir | 0755)) << "a file is no folder";

  auto p = OpenParent(root.path(), "f");
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(ChmodAt(*p, kModeSetuid | kModeSetgid | 0755));
  struct stat st {};
  ::stat(root.Join("f").c_str(), &st);
  // ChmodAt applies the mask the test was started with, so this holds for a mask such as 022,
  // which takes nothing from 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const base::Time t = base::Time::Date(2001, 2, 3, 4, 5, 6, 7);
  ASSERT_FALSE(UtimesAt(*p, t, t));
  ::stat(root.Join("f").c_str(), &st);
  EXPECT_EQ(base::Time::FromTimespec(st.st_mtim), t);
}

// A service's mode goes through the file-creation mask and never takes the
// owner's own read and write (files) or read, write and search (folders).
TEST(Confined, ServiceModesThroughTheMaskWithTheOwnersRights) {
  // Mode 0 leaves just the owner's bits, 0600 for a file and 0700 for a folder. For the sticky
  // folder, mask 022 turns 01777 into 01755.
  struct Case {
    mode_t mask;
    uint32_t mode;
    bool dir;
    mode_t want;
  } cases[] = {
      {022, 0, false, 0600},
      {022, 0, true, 0700},
      {022, 0777, false, 0755},
      {077, 0777, true, 0700},
      {022, 0444, false, 0644},
      {002, 0775, true, 0775},
      {022, kModeSticky | 0777, true, 01755},
      {022, kModeSetuid | kModeSetgid | 0750, false, 0750},
  };
  const mode_t old = ::umask(022);
  for (const Case& c : cases) {
    ::umask(c.mask);
    // ServicePermBits reads the mask through this function, so it is checked first. The masks 077
    // and 002 also tell a real reading from the fallback of 022.
    EXPECT_EQ(CurrentUmask(), c.mask);
    EXPECT_EQ(ServicePermBits(c.mode, c.dir), c.want)
        << std::oct << "mask " << c.mask << " mode " << c.mode << " dir " << c.dir;
  }
  ::umask(old);
}

TEST(Confined, AFolderKeptByKeepDirStaysWithAllItHolds) {
  TempDir root;
  // An empty folder is removed without asking the file callback, so k/own/empty can only survive
  // through keepDir.
  std::filesystem::create_directories(root.Join("k/own/empty"));
  root.Write("k/go.txt", "go");
  std::vector<std::string> looked;
  auto gone = RemoveTreeAt(
      root.path(), "k", [](const std::string&, int, const struct stat&) { return true; },
      [&](const std::string& rel) {
        looked.push_back(rel);
        // Only the folder itself is named; what lies below it stays because the walk does not
        // enter it.
        return rel == "k/own";
      });
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  EXPECT_FALSE(*gone) << "k still holds the kept folder";
  EXPECT_TRUE(std::filesystem::is_directory(root.Join("k/own/empty")));
  EXPECT_FALSE(std::filesystem::exists(root.Join("k/go.txt")));
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"k", "k/own"})) << "never asked below a kept folder";
}

TEST(Confined, ATreeGoesOnlyAsFarAsAllowed) {
  TempDir root;
  root.Write("t/keep.txt", "keep");
  root.Write("t/go.txt", "go");
  root.Write("t/sub/go2.txt", "go");
  root.Write("t/sub2/keep2.txt", "keep");
  std::vector<std::string> asked;
  // Judges by content through the open descriptor: files that start with "g" may go. pread reads
  // at offset 0 without moving the file position.
  auto mayRemove = [&](const std::string& rel, int fd, const struct stat&) {
    asked.push_back(rel);
    char c = 0;
    return ::pread(fd, &c, 1, 0) == 1 && c == 'g';
  };
  auto gone = RemoveTreeAt(root.path(), "t", mayRemove);
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  // t/sub2 keeps a file, so it stays, and with it t; t/sub loses its only file and goes.
  EXPECT_FALSE(*gone);
  // readdir gives names in no fixed order, so the list is sorted before it is compared.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"t/go.txt", "t/keep.txt", "t/sub/go2.txt",
                                             "t/sub2/keep2.txt"}));
  EXPECT_TRUE(std::filesystem::exists(root.Join("t/keep.txt")));
  EXPECT_TRUE(std::filesystem::exists(root.Join("t/sub2/keep2.txt")));
  EXPECT_FALSE(std::filesystem::exists(root.Join("t/go.txt")));
  EXPECT_FALSE(std::filesystem::exists(root.Join("t/sub")));

  // A file changed between the look and the removal stays.
  root.Write("r/late.txt", "go");
  auto late =
      RemoveTreeAt(root.path(), "r/late.txt", [&](const std::string&, int, const struct stat&) {
        // The stream is a temporary and is closed within this statement, so the file has grown
        // from 2 to 11 bytes before the callback agrees. The comparison of states afterwards then
        // keeps it.
        std::ofstream(root.Join("r/late.txt"), std::ios::app) << " and more";
        return true;
      });
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);
  EXPECT_EQ(Read(root.Join("r/late.txt")), "go and more");

  // Even the parent is missing here: OpenParent fails with ENOENT, which counts as gone, and the
  // callback is not asked.
  auto missing = RemoveTreeAt(root.path(), "nothing/here", mayRemove);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(*missing);
}

}  // namespace
}  // namespace mervox::fileinfo
