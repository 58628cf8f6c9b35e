/*
 * Checks the names that conflict copies and moved folders get, the two name matchers, the sweep of
 * old temporary copies and the plain file copy, against real files in temporary folders. Expected
 * names hold a formatted local time, so tests that spell one out pin the zone first and keep it
 * pinned until the last call that formats a time. TZ and the working directory belong to the whole
 * process, and the code that changes them puts them back. Many tests end by listing the whole
 * folder, since a temporary copy left behind would show up there as an extra name.
 */
#include "mervox/fileinfo/conflict.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/fileinfo/testutil.hpp"

namespace mervox::fileinfo {
namespace {

using testutil::TempDir;

// Pins the local zone for one test.
class PinnedZone {
 public:
  explicit PinnedZone(const char* tz) {
    // The old value is copied into a string because setenv may overwrite or free the storage that
    // getenv points into.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~PinnedZone() {
    // An unset TZ has to go back to unset, which means the system's default zone; a value of any
    // kind would choose a zone for the tests that follow. The tzset after it makes the C library
    // drop the pinned rules.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// A POSIX rule string, so no zone files are needed. The offset counts westward, so CET-1 is one
// hour ahead of UTC; summer time runs from the last Sunday of March to the last Sunday of October,
// ending at 3:00.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// A file that cannot be opened reads as an empty string, so compare the result with content that
// is not empty.
std::string ReadBack(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lists one level only, without descending. Dot names are included, which is what lets a leftover
// hidden temporary copy be seen.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// Date takes UTC, and the cases sit where the conversion can go wrong: 22:30 on 14 July is 00:30
// on the 15th in summer time, so day and weekday move on and the hour is written 12 am; 11:05 in
// December is 12:05 pm; 8:59:59 gives 09_59, as seconds are dropped and not rounded.
TEST(HumanTime, InThePinnedZone) {
  PinnedZone zone(kCET);
  struct Case {
    base::Time t;
    const char* want;
  } cases[] = {
      {base::Time::Date(2024, 3, 5, 14, 7), "Tue_5_Mar_2024_03_07_pm_CET"},
      {base::Time::Date(2024, 7, 14, 22, 30), "Mon_15_Jul_2024_12_30_am_CEST"},
      {base::Time::Date(2024, 12, 31, 11, 5), "Tue_31_Dec_2024_12_05_pm_CET"},
      {base::Time::Date(2023, 1, 1, 8, 59, 59), "Sun_1_Jan_2023_09_59_am_CET"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanTime(c.t), c.want);
}

TEST(HumanTime, UTC) {
  PinnedZone zone("UTC0");
  EXPECT_EQ(HumanTime(base::Time::Date(2024, 3, 5, 14, 7)), "Tue_5_Mar_2024_02_07_pm_UTC");
}

// A zone that cannot be loaded gives UTC by that name, never the raw text of
// the setting in a file name.
TEST(HumanTime, ZoneThatCannotBeLoadedIsUTC) {
  const base::Time t = base::Time::Date(2024, 3, 5, 14, 7);
  // The last cases are valid rules that must not fall back to UTC: with 3:30 added, 14:07 becomes
  // 17:37, and the zone name between the angle brackets is written without them.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"Nowhere/Bogus", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {":Nowhere/Bogus", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {"XYZ", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {"/etc/passwd", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {"../../etc/x y", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {"", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {"UTC0", "Tue_5_Mar_2024_02_07_pm_UTC"},
      {"<+0330>-3:30", "Tue_5_Mar_2024_05_37_pm_+0330"},
      {kCET, "Tue_5_Mar_2024_03_07_pm_CET"},
  };
  for (const auto& c : cases) {
    PinnedZone zone(c.tz);
    EXPECT_EQ(HumanTime(t), c.want) << c.tz;
  }
  // Zones from the zone files, by name and by path, where the system has them.
  if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    // A zone file may be given by name, by name after a colon, or by full path; all three must
    // give the zone's short name and not the text of the setting.
    for (const char* tz :
         {"Europe/Berlin", ":Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"}) {
      PinnedZone zone(tz);
      EXPECT_EQ(HumanTime(t), "Tue_5_Mar_2024_03_07_pm_CET") << tz;
    }
  }
}

TEST(TempCopies, OurNamePattern) {
  EXPECT_TRUE(IsTempCopyName(".tidewell-copy-abcdefghij~"));
  EXPECT_TRUE(IsTempCopyName(".tidewell-copy-0123456789~"));
  // Each name breaks the pattern in one way, such as nine or eleven characters in place of ten,
  // capitals, no closing tilde, no leading dot, or a dot among the ten characters.
  for (const char* other :
       {".tidewell-copy-abcdefghi~", ".tidewell-copy-abcdefghijk~", ".tidewell-copy-ABCDEFGHIJ~",
        ".tidewell-copy-abcdefghij", "tidewell-copy-abcdefghij~", ".tidewell-copy-abcde.ghij~",
        "x.tidewell-copy-abcdefghij~", ""})
    EXPECT_FALSE(IsTempCopyName(other)) << other;
}

// The names a conflict copy is given, also of names without an extension,
// of dot files and with a counter; and names that only look alike.
TEST(ConflictCopyName, TheFormTheCopiesAreGiven) {
  // Made in whatever zone the machine has, so the matcher has to accept that zone's name as well
  // as the ones written out below.
  const std::string when = HumanTime(base::Time::Date(2024, 3, 5, 14, 7));
  // For a dot file the base is empty and the whole name counts as the extension. The weekday is
  // matched by form only: 28 December 1999 was a Tuesday, yet the name with Sun is accepted.
  for (const std::string& copy : std::vector<std::string>{
           "report (" + when + ").txt", "report (" + when + " - 2).txt", "README (" + when + ")",
           " (" + when + ").bashrc", "a (b) (" + when + ").txt",
           "report (" + when + ") (" + when + ").txt", "report (Tue_5_Mar_2024_03_07_pm_CET).md",
           "report (Sun_28_Dec_1999_12_00_am_+03).txt"})
    EXPECT_TRUE(IsConflictCopyName(copy)) << copy;
  // Only one extension may follow the bracket, so .tar.gz after it fails, as does other text
  // there. A counter needs digits, the hour needs two digits, the zone may not be empty, and a
  // space must stand before the bracket.
  for (const std::string& other : std::vector<std::string>{
           "report.txt", "report (1).txt", "report (draft).txt", "report (" + when + ").tar.gz",
           "report (" + when + " - ).txt", "report (" + when + " - x).txt",
           "report (Tue_5_Mar_2024_3_07_pm_UTC).txt", "report (Tue_5_Mar_2024_03_07_xm_UTC).txt",
           "report (Tue_5_Mar_2024_03_07_pm_).txt", "report (Xyz_5_Mar_2024_03_07_pm_UTC).txt",
           "report(" + when + ").txt", "report (" + when + ")x.txt", ""})
    EXPECT_FALSE(IsConflictCopyName(other)) << other;
}

// The copy that a crash left behind is ours to remove, once it is more than a
// day old; nothing else is touched, whatever it is called or wherever a link
// points.
TEST(TempCopies, StaleOnesAreRemovedAndNothingElse) {
  TempDir d, outside;
  // Read once and used for both the file times and the sweep, so the ages are exact however slowly
  // the test runs.
  const base::Time now = base::Time::SystemNow();
  // The ages of 25 and 23 hours lie on either side of the 24 hour limit.
  const base::Time old = now.Add(-base::hours(25));
  // The time is set after the write, because writing would set it to the present again.
  auto make = [&](const std::string& rel, base::Time mtime) {
    std::string p = d.Write(rel, "data of " + rel);
    testutil::SetModTime(p, mtime);
    return p;
  };
  const std::string staleTop = make(".tidewell-copy-aaaaaaaaaa~", old);
  const std::string staleDeep = make("a/b/c/.tidewell-copy-bbbbbbbbbb~", old);
  const std::string fresh = make("a/.tidewell-copy-cccccccccc~", now.Add(-base::hours(23)));
  const std::string notOurs = make("a/.tidewell-copy-short~", old);
  const std::string userFile = make("a/b/report.txt", old);
  const std::string userTilde = make("notes.txt~", old);
  // A folder with our name, and a link with our name to an old file.
  std::filesystem::create_directories(d.Join(".tidewell-copy-dddddddddd~"));
  // Old enough to be swept but without our name; removing it would mean that the sweep had
  // followed the link made next.
  const std::string target = make("target.bin", old);
  ASSERT_EQ(::symlink(target.c_str(), d.Join("a/.tidewell-copy-eeeeeeeeee~").c_str()), 0);
  // A link to a folder outside the tree that holds an old copy of our name.
  std::string far = outside.Write(".tidewell-copy-ffffffffff~", "elsewhere");
  testutil::SetModTime(far, old);
  // A sweep that went down through this link would find and delete the old copy in the other
  // folder.
  ASSERT_EQ(::symlink(outside.path().c_str(), d.Join("a/linked").c_str()), 0);

  testutil::Printed printed;
  StaleCopies r = RemoveStaleTempCopies(d.path(), now);
  EXPECT_FALSE(r.err) << r.err.Text();
  // Just the old copy at the top and the one three folders down.
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(std::filesystem::exists(staleTop));
  EXPECT_FALSE(std::filesystem::exists(staleDeep));
  for (const auto& kept : {fresh, notOurs, userFile, userTilde, target, far})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_directory(d.Join(".tidewell-copy-dddddddddd~")));
  EXPECT_TRUE(std::filesystem::is_symlink(d.Join("a/.tidewell-copy-eeeeeeeeee~")));
  const std::string out = printed.Text();
  EXPECT_NE(out.find("removed stale temporary copy: \"" + staleTop + "\"\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("removed stale temporary copy: \"" + staleDeep + "\"\n"), std::string::npos)
      << out;

  // A second sweep finds nothing; a missing root is an error.
  StaleCopies again = RemoveStaleTempCopies(d.path(), now);
  EXPECT_EQ(again.removed, 0);
  EXPECT_FALSE(again.err);
  // The error for a missing root is returned in the result, with the count still at zero.
  StaleCopies missing = RemoveStaleTempCopies(d.Join("nope"), now);
  EXPECT_EQ(missing.removed, 0);
  EXPECT_EQ(missing.err.Kind(), base::ErrorKind::NotFound);
}

TEST(CreateConflictCopy, NamesAndCounter) {
  PinnedZone zone(kCET);
  // The seconds matter: 20 more, as added below, is 14:07:51, still in the same minute, so the
  // second copy wants the same name and has to take a counter.
  const base::Time t = base::Time::Date(2024, 3, 5, 14, 7, 31);
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  } cases[] = {
      {"report.txt", "report (Tue_5_Mar_2024_03_07_pm_CET).txt",
       "report (Tue_5_Mar_2024_03_07_pm_CET - 1).txt"},
      {"archive.tar.gz", "archive.tar (Tue_5_Mar_2024_03_07_pm_CET).gz",
       "archive.tar (Tue_5_Mar_2024_03_07_pm_CET - 1).gz"},
      {"README", "README (Tue_5_Mar_2024_03_07_pm_CET)",
       "README (Tue_5_Mar_2024_03_07_pm_CET - 1)"},
      {"Photo.JPG", "Photo (Tue_5_Mar_2024_03_07_pm_CET).JPG",
       "Photo (Tue_5_Mar_2024_03_07_pm_CET - 1).JPG"},
  };
  // The extension starts at the last dot, so archive.tar.gz gives the base archive.tar, and README
  // gets the time at its end. The first copy has no counter, the second has 1 and the third 2. The
  // folder then holds the source and three copies, four names in all.
  for (const auto& c : cases) {
    TempDir d;
    // The record's Name decides the copy's name, not the file on disk.
    std::string src = d.Write("on-disk.tmp", "local content");
    File f;
    f.Name = c.name;
    auto r1 = f.CreateConflictCopy(src, t);
    ASSERT_TRUE(r1.OK) << r1.err.Text();
    ASSERT_FALSE(r1.err) << r1.err.Text();
    // The copy lands in the folder of the source path, under a name built from the record.
    EXPECT_EQ(r1.outPath, d.Join(c.first));
    EXPECT_EQ(ReadBack(r1.outPath), "local content");
    auto r2 = f.CreateConflictCopy(src, t.Add(base::seconds(20)));
    ASSERT_TRUE(r2.OK && !r2.err) << r2.err.Text();
    EXPECT_EQ(r2.outPath, d.Join(c.second));
    auto r3 = f.CreateConflictCopy(src, t);
    EXPECT_NE(r3.outPath.find(" - 2)"), std::string::npos) << r3.outPath;
    // Nothing else was left in the folder: no temporary files.
    EXPECT_EQ(Names(d.path()).size(), 4u);
  }
}

// A folder moved aside keeps its content under the conflict copy name (no
// extension is split off a folder's name), never over an item of that name,
// and a file is not moved.
TEST(MoveFolderAside, NamesCounterAndContent) {
  PinnedZone zone(kCET);
  const base::Time t = base::Time::Date(2024, 3, 5, 14, 7, 31);
  TempDir d;
  d.Write("w.d/a.txt", "a");
  // Takes the first candidate name, so the move has to go on to the counter even though the item
  // in the way is a file and not a folder.
  d.Write("w.d (Tue_5_Mar_2024_03_07_pm_CET)", "a file of that name");
  d.Write("f.txt", "f");
  const int dirFd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  auto moved = MoveFolderAsideAt(dirFd, d.path(), "w.d", t);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  // Splitting off an extension as for a file would have put the time before the .d.
  EXPECT_EQ(*moved, d.Join("w.d (Tue_5_Mar_2024_03_07_pm_CET - 1)"));
  EXPECT_EQ(ReadBack(*moved + "/a.txt"), "a");
  EXPECT_EQ(ReadBack(d.Join("w.d (Tue_5_Mar_2024_03_07_pm_CET)")), "a file of that name");
  EXPECT_FALSE(std::filesystem::exists(d.Join("w.d")));
  // A file is refused and stays where it was; a missing name is an error too, unlike for
  // CreateConflictCopy, which reports a missing source without one.
  EXPECT_FALSE(MoveFolderAsideAt(dirFd, d.path(), "f.txt", t).ok());
  EXPECT_EQ(ReadBack(d.Join("f.txt")), "f");
  EXPECT_FALSE(MoveFolderAsideAt(dirFd, d.path(), "missing", t).ok());
  ::close(dirFd);
}

// Copies of one name made at the same moment by several threads each get a
// name of their own; none replaces another.
TEST(CreateConflictCopy, ConcurrentCopiesNeverReplaceEachOther) {
  // Pinned before any thread starts and until all have ended, because changing TZ while other
  // threads read the environment is a data race.
  PinnedZone zone("UTC0");
  const base::Time t = base::Time::Date(2024, 3, 5, 14, 7, 31);
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    TempDir d;
    std::vector<std::string> sources;
    for (int i = 0; i < kThreads; ++i)
      sources.push_back(d.Write(fmt::format("src{}.tmp", i), fmt::format("content {}", i)));
    // Sized up front so that each thread writes only its own element and no lock is needed.
    std::vector<File::ConflictCopyResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, as the loop changes it while the threads run; the rest is
      // shared by reference and outlives them through the join.
      threads.emplace_back([&, i] {
        File f;
        f.Name = "report.txt";
        results[i] = f.CreateConflictCopy(sources[i], t);
      });
    }
    // Joined before any ASSERT in this round: a failing one returns from the test, and destroying
    // a thread that is still joinable ends the process.
    for (auto& th : threads) th.join();
    std::set<std::string> outs;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(results[i].OK && !results[i].err) << results[i].err.Text();
      outs.insert(results[i].outPath);
      // Matching each copy to its own source shows that no thread's content was replaced by
      // another's, which distinct names alone would not prove.
      EXPECT_EQ(ReadBack(results[i].outPath), fmt::format("content {}", i));
    }
    // Two equal paths would collapse into one in the set and make it smaller than eight.
    EXPECT_EQ(outs.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(Names(d.path()).size(), static_cast<size_t>(2 * kThreads));  // no temporary left
  }
}

TEST(CreateConflictCopy, RelativePathIsMadeAbsolute) {
  PinnedZone zone(kCET);
  TempDir d;
  d.Write("a.txt", "x");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  File f;
  f.Name = "a.txt";
  auto r = f.CreateConflictCopy("a.txt", base::Time::Date(2024, 3, 5, 14, 7));
  // Put back before the first ASSERT, since a failure there returns and would leave later tests
  // running in this folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.OK && !r.err) << r.err.Text();
  EXPECT_EQ(r.outPath, d.Join("a (Tue_5_Mar_2024_03_07_pm_CET).txt"));
}

// A missing source is told apart from a failure: OK is false but err is empty, so callers have to
// look at both.
TEST(CreateConflictCopy, MissingFileGivesNoCopy) {
  TempDir d;
  File f;
  f.Name = "gone.txt";
  auto r = f.CreateConflictCopy(d.Join("gone.txt"), base::Time::SystemNow());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.outPath, "");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Names(d.path()).empty());
}

// The link is refused although it points to a regular file. The pipe has no writer, so a plain
// blocking open for reading would hang the test here instead of failing it.
TEST(CreateConflictCopy, SourceThatIsNotARegularFileIsRefused) {
  TempDir d;
  std::string secret = d.Write("outside", "secret");
  std::string link = d.Join("link.txt");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  std::string fifo = d.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {link, fifo, d.path()}) {
    File f;
    f.Name = "x.txt";
    auto r = f.CreateConflictCopy(p, base::Time::SystemNow());
    EXPECT_FALSE(r.OK) << p;
    EXPECT_NE(r.err.Text().find("not a regular file"), std::string::npos) << r.err.Text();
  }
  EXPECT_EQ(Names(d.path()), (std::set<std::string>{"outside", "link.txt", "pipe"}));
}

// The target starts out longer and with wider permissions, so old bytes left at the end or old
// bits kept would both show. An Error tests true on failure, hence ASSERT_FALSE for a copy that
// must succeed.
TEST(CopyFile, ReplacesALongerFileWithTheSourceBytesAndBits) {
  TempDir d;
  std::string src = d.Write("src", "short");
  std::string dst = d.Write("dst", "a much longer old content");
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(dst.c_str(), 0666), 0);
  ASSERT_FALSE(CopyFile(src, dst));
  EXPECT_EQ(ReadBack(dst), "short");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(d.path()), (std::set<std::string>{"src", "dst"}));
}

TEST(CopyFile, NeverAppliesSetUserOrGroupID) {
  TempDir d;
  std::string src = d.Write("src", "x");
  ASSERT_EQ(::chmod(src.c_str(), 06755 | S_ISVTX), 0);
  std::string dst = d.Join("dst");
  ASSERT_FALSE(CopyFile(src, dst));
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The source has 07755; only the two set-id bits, 06000, are taken away, and the sticky bit is
  // kept.
  EXPECT_EQ(st.st_mode & 07777, 01755u);
}

// The rename puts the new file in place of the link itself, so the file that the link pointed to
// keeps its content.
TEST(CopyFile, ReplacesALinkRatherThanWritingThroughIt) {
  TempDir d;
  std::string src = d.Write("src", "new");
  std::string victim = d.Write("victim", "keep me");
  std::string dst = d.Join("dst");
  ASSERT_EQ(::symlink(victim.c_str(), dst.c_str()), 0);
  ASSERT_FALSE(CopyFile(src, dst));
  EXPECT_EQ(ReadBack(victim), "keep me");
  EXPECT_EQ(ReadBack(dst), "new");
  struct stat st {};
  // lstat and not stat, which would follow a link and report a regular file even if the link were
  // still there.
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(CopyFile, FailuresLeaveNothingBehind) {
  TempDir d;
  std::string src = d.Write("src", "x");
  std::string dir = d.Join("adir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  d.Write("adir/inside", "y");
  // A file cannot be renamed onto a folder, and a copy already staged by then must be removed
  // again; the listings below would show it beside the folder or inside it.
  EXPECT_TRUE(CopyFile(src, dir));  // a folder cannot be replaced by a file
  EXPECT_TRUE(CopyFile(d.Join("missing"), d.Join("out")));
  EXPECT_TRUE(CopyFile(src, d.Join("no/such/folder/out")));
  EXPECT_EQ(Names(d.path()), (std::set<std::string>{"src", "adir"}));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"inside"}));
}

}  // namespace
}  // namespace mervox::fileinfo

namespace mervox::fileinfo {
namespace {

// The source is named relative to the open folder, and the path passed with it serves to build
// outPath. The expected name calls HumanTime itself, so no zone has to be pinned.
TEST(CreateConflictCopyAt, RelativeToTheFolderAndNeverThroughALink) {
  testutil::TempDir d, outside;
  d.Write("doc.txt", "mine");
  outside.Write("secret.txt", "outside");
  ::symlink(outside.Join("secret.txt").c_str(), d.Join("link.txt").c_str());
  int dirFd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  File f;
  f.Name = "doc.txt";
  const base::Time t = base::Time::Date(2024, 3, 5, 14, 7);
  auto copy = f.CreateConflictCopyAt(dirFd, d.path(), "doc.txt", t);
  ASSERT_TRUE(copy.OK) << copy.err.Text();
  ASSERT_FALSE(copy.err) << copy.err.Text();
  EXPECT_EQ(copy.outPath, d.Join("doc (" + HumanTime(t) + ").txt"));
  std::ifstream in(copy.outPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");

  File l;
  l.Name = "link.txt";
  // A link as the source gives an error, while the missing name after it gives neither a copy nor
  // an error.
  auto refused = l.CreateConflictCopyAt(dirFd, d.path(), "link.txt", t);
  EXPECT_FALSE(refused.OK);
  EXPECT_TRUE(refused.err);
  auto missing = f.CreateConflictCopyAt(dirFd, d.path(), "gone.txt", t);
  EXPECT_FALSE(missing.OK);
  EXPECT_FALSE(missing.err);
  ::close(dirFd);
}

}  // namespace
}  // namespace mervox::fileinfo
