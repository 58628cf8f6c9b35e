#include "mervox/files/staletemps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mervox/fileinfo/testutil.hpp"

namespace mervox::files {
namespace {

namespace fs = std::filesystem;

void Make(const std::string& p, base::Time mtime) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "partial";
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = mtime.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(StaleTemps, Names) {
  EXPECT_TRUE(IsTempCopyName(".tidewell-copy-abcde01234~"));
  EXPECT_TRUE(IsTempCopyName(".tidewell-download-5d3ciip8mx~"));
  EXPECT_FALSE(IsTempCopyName(".tidewell-other-5d3ciip8mx~"));
  for (const char* n : {".tidewell-copy-abcde0123~", ".tidewell-copy-abcde012345~",
                        ".tidewell-copy-abcdE01234~", ".tidewell-copy-abcde01234",
                        "tidewell-copy-abcde01234~", ".tidewell-copy-abcde-1234~", "notes.txt"})
    EXPECT_FALSE(IsTempCopyName(n)) << n;
}

TEST(StaleTemps, RemovesOnlyWhatAnEndedAgentLeft) {
  fileinfo::testutil::TempDir d;
  const std::string root = d.Join("folder");
  const base::Time start = base::Time::SystemNow();
  const base::Time now = start.Add(base::minutes(5));
  const base::Time before = start.Add(-base::minutes(1));
  const base::Time during = start.Add(base::minutes(1));
  Make(root + "/.tidewell-copy-aaaaaaaaaa~", before);           // an ended agent's: removed
  Make(root + "/a/b/.tidewell-download-bbbbbbbbbb~", before);   // a download, nested: removed
  Make(root + "/.tidewell-copy-cccccccccc~", during);           // this process's own: kept
  Make(root + "/.tidewell-copy-dddddddddd~", now.Add(-base::hours(25)));  // a day old: removed
  Make(root + "/.tidewell-copy-eeeeeeee~", before);             // another name: kept
  Make(root + "/notes.txt", before);                            // the user's: kept
  fs::create_directories(root + "/.tidewell-copy-ffffffffff~");  // a folder: kept
  fs::create_symlink(root + "/notes.txt", root + "/.tidewell-copy-gggggggggg~");  // a link: kept
  auto n = RemoveStaleTemps(root, start, now);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(fs::exists(root + "/.tidewell-copy-aaaaaaaaaa~"));
  EXPECT_FALSE(fs::exists(root + "/a/b/.tidewell-download-bbbbbbbbbb~"));
  EXPECT_FALSE(fs::exists(root + "/.tidewell-copy-dddddddddd~"));
  EXPECT_TRUE(fs::exists(root + "/.tidewell-copy-cccccccccc~"));
  EXPECT_TRUE(fs::exists(root + "/.tidewell-copy-eeeeeeee~"));
  EXPECT_TRUE(fs::exists(root + "/notes.txt"));
  EXPECT_TRUE(fs::is_directory(root + "/.tidewell-copy-ffffffffff~"));
  EXPECT_TRUE(fs::is_symlink(root + "/.tidewell-copy-gggggggggg~"));
  EXPECT_FALSE(RemoveStaleTemps(d.Join("missing"), start, now).ok());
}

// A watched folder given as a link is swept as the folder it points to; a
// link to a folder inside it is not followed.
TEST(StaleTemps, AFolderGivenAsALinkIsSweptLinksInsideItAreNot) {
  fileinfo::testutil::TempDir d;
  const std::string real = d.Join("real"), outside = d.Join("outside");
  const base::Time start = base::Time::SystemNow();
  const base::Time before = start.Add(-base::minutes(1));
  Make(real + "/.tidewell-copy-aaaaaaaaaa~", before);
  Make(outside + "/.tidewell-copy-bbbbbbbbbb~", before);
  fs::create_directory_symlink(real, d.Join("folder"));
  fs::create_directory_symlink(outside, real + "/out");
  auto n = RemoveStaleTemps(d.Join("folder"), start, start.Add(base::minutes(5)));
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(fs::exists(real + "/.tidewell-copy-aaaaaaaaaa~"));
  EXPECT_TRUE(fs::exists(outside + "/.tidewell-copy-bbbbbbbbbb~"));
  EXPECT_TRUE(fs::is_symlink(d.Join("folder")));
}

// Downloads are assembled in a staging folder of the watched folder inside
// the configuration folder; what a killed agent left there goes at the next
// start of the folder's engine run, links not followed.
TEST(StagingDir, OnePerFolderInsideTheConfigurationFolder) {
  const std::string a = StagingDir("/home/u/.config/tidewell", "/home/u/Sync");
  EXPECT_TRUE(a.starts_with("/home/u/.config/tidewell/staging/")) << a;
  EXPECT_EQ(a, StagingDir("/home/u/.config/tidewell", "/home/u/Sync"));
  EXPECT_NE(a, StagingDir("/home/u/.config/tidewell", "/home/u/Sync2"));
}

TEST(StagingDir, ResetRemovesWhatAKilledAgentLeft) {
  fileinfo::testutil::TempDir d;
  const std::string conf = d.Join("conf");
  fs::create_directories(conf);
  const std::string dir = StagingDir(conf, "/w");
  // Missing: made, owner-only.
  auto made = ResetStagingDir(dir);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A download's folder with the user's content, and a link out of it.
  d.Write("outside/keep.txt", "keep");
  d.Write("conf/staging/" + fs::path(dir).filename().string() + "/tempAbc123/file", "users data");
  ASSERT_EQ(::symlink(d.Join("outside").c_str(), (dir + "/tempAbc123/link").c_str()), 0);
  d.Write("conf/staging/" + fs::path(dir).filename().string() + "/tempXyz789/file_part_0", "p");
  auto n = ResetStagingDir(dir);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(fs::is_empty(dir));
  std::ifstream kept(d.Join("outside/keep.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
}

}  // namespace
}  // namespace mervox::files
