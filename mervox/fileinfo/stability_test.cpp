/*
 * Runs the stability check against scripted readings and a manual clock, so that waits of a minute
 * or more can be tested and their length compared exactly. A typical test builds a Fixture, gives
 * a ScriptedFS a function from read number and clock time to a reading, and lets Run drive the
 * clock while the check waits on it. It then compares the outcome, the elapsed time and often the
 * number of reads, which together show the path the check took. The quiet-time scale is shared by
 * the whole process, so the test that changes it sets it back to 1. The last test reads a real
 * file instead.
 */
#include "mervox/fileinfo/stability.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "base/output.hpp"
#include "mervox/fileinfo/testutil.hpp"

namespace mervox::fileinfo {
namespace {

constexpr int64_t kMiB = 1048576;
// A fixed start makes every expected age and elapsed time a plain difference from it.
const base::Time kStart = base::Time::Date(2024, 3, 5, 12, 0, 0);

// Replays a scripted sequence of readings: the script sees the number of the
// read (from 1) and the clock's time.
class ScriptedFS final : public FileSystem {
 public:
  using Script = std::function<base::Result<FileInformation>(int read, base::Time now)>;
  // The clock is held by reference and has to outlive this object; a Fixture declared before it
  // sees to that.
  ScriptedFS(base::Clock& clock, Script script) : clock_(clock), script_(std::move(script)) {}
  base::Result<FileInformation> Lstat(const std::string&) override { return Next(); }
  base::Result<FileInformation> Stat(const std::string&) override { return Next(); }
  // Takes no lock, so it is read after the check has returned.
  int reads() const { return reads_; }

 private:
  // Lstat and Stat share one counter. It is raised before the call, so the first reading is number
  // 1, and the clock is read at that moment, which lets a script change its answer with time.
  base::Result<FileInformation> Next() {
    std::lock_guard lk(mu_);
    return script_(++reads_, clock_.Now());
  }
  base::Clock& clock_;
  Script script_;
  std::mutex mu_;
  int reads_ = 0;
};

// Both times are set alike and the default mode has no type bits, so the result is a regular file
// with a known change time. Inode and device stay 0.
FileInformation Info(int64_t size, base::Time mtime, uint32_t mode = 0644) {
  FileInformation fi;
  fi.name = "f";
  fi.mode = mode;
  fi.size = size;
  fi.modTime = mtime;
  fi.changeTime = mtime;
  fi.hasChangeTime = true;
  return fi;
}

// ENOENT is the one error that getFI answers by reading again.
base::Error Missing() { return base::Error::Errno(ENOENT, "lstat", "/x/f"); }

// The clock is declared before ctx because members are initialised in order and ctx is built from
// it.
struct Fixture {
  base::ManualClock clock{kStart};
  base::Context ctx = testutil::ClockContext(clock);
  base::Duration Elapsed() { return clock.Now().Sub(kStart); }
  // The exact elapsed times expected below are whole multiples of the step in use: waits of 25,
  // 250 and 500 ms fit the default 5 ms, and the tests with waits of many seconds pass a larger
  // step.
  template <typename Fn>
  auto Run(Fn fn, base::Duration step = base::milliseconds(5)) {
    return testutil::Drive(clock, fn, step);
  }
};

// Older than the 10 s of quiet a small file needs, so readings with this time pass the quiet-time
// test at once. It has to stand after kStart, since globals of one file are initialised in order
// of definition.
const base::Time kMinuteAgo = kStart.Add(-base::minutes(1));

// The reads fall at 0, 250, 500 and 750 ms. The first three lie before 600 ms and find nothing, so
// the fourth succeeds.
TEST(getFI, WaitsForAPathThatAppearsLate) {
  Fixture f;
  ScriptedFS fs(f.clock, [](int, base::Time now) -> base::Result<FileInformation> {
    if (now < kStart.Add(base::milliseconds(600))) return Missing();
    return Info(1, kMinuteAgo);
  });
  auto r = f.Run([&] { return getFI(f.ctx, fs, "/x/f"); });
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(fs.reads(), 4);
  EXPECT_EQ(f.Elapsed(), base::milliseconds(750));
}

// Five reads have four waits of 250 ms between them, 1000 ms in all; no wait follows the last
// read.
TEST(getFI, GivesUpAfterFiveReads) {
  Fixture f;
  ScriptedFS fs(f.clock,
                [](int, base::Time) -> base::Result<FileInformation> { return Missing(); });
  auto r = f.Run([&] { return getFI(f.ctx, fs, "/x/f"); });
  // Giving up is a success that holds an empty optional, not an error.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(fs.reads(), 5);
  EXPECT_EQ(f.Elapsed(), base::milliseconds(1000));

  // getItemFileInfo turns the empty optional into a default ItemFileInfo, so a missing item
  // differs from a failed one (err) and from an unsettled one (notReady).
  ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true); });
  EXPECT_FALSE(item.exists);
  EXPECT_FALSE(item.err);
  EXPECT_FALSE(item.notReady);
}

TEST(getFI, OtherErrorsAreReturned) {
  Fixture f;
  ScriptedFS fs(f.clock, [](int, base::Time) -> base::Result<FileInformation> {
    return base::Error::Errno(EACCES, "lstat", "/x/f");
  });
  // Called without Run, because an error other than ENOENT returns from the first read and no wait
  // has to be driven.
  ItemFileInfo item = getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true);
  EXPECT_EQ(item.err.Text(), "lstat /x/f: permission denied");
  EXPECT_EQ(fs.reads(), 1);
}

// Covers the case where the context ends during the wait between two reads. The result must carry
// the cancellation, since without an error it would look like a missing item.
TEST(getFI, CancelledWaitIsACancellation) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(f.ctx);
  ScriptedFS fs(f.clock,
                [](int, base::Time) -> base::Result<FileInformation> { return Missing(); });
  std::atomic<bool> done{false};
  ItemFileInfo item;
  // The check needs a thread of its own: it blocks in its first 250 ms wait, and nothing moves the
  // clock here. The init-capture gives the lambda its own copy of ctx, which is a structured
  // binding outside.
  std::thread t([&, ctx = ctx] {
    item = getItemFileInfo(ctx, fs, "/x/f", nullptr, true);
    done = true;
  });
  // Cancelling only once a wait is pending makes the cancellation hit the sleep in getFI rather
  // than the context test at the top of the loop.
  ASSERT_TRUE(f.clock.WaitForPending(1));
  cancel();
  // The thread writes item without a lock, so it is read only after the join.
  t.join();
  EXPECT_FALSE(item.exists);
  EXPECT_TRUE(item.err.Is(base::Canceled())) << item.err.Text();
}

// The times are those of the clock's start, so a regular file would have to wait out its quiet
// time. One read and no elapsed time show that the type bits end the check first.
TEST(getItemFileInfo, FoldersLinksAndPipesReturnAtOnce) {
  for (uint32_t mode : {kModeDir | 0755, kModeSymlink | 0777, kModeNamedPipe | 0644}) {
    Fixture f;
    ScriptedFS fs(f.clock, [mode](int, base::Time) -> base::Result<FileInformation> {
      return Info(4096, kStart, mode);
    });
    ItemFileInfo item = getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true);
    EXPECT_TRUE(item.exists);
    ASSERT_TRUE(item.info);
    EXPECT_EQ(item.info->mode, mode);
    EXPECT_EQ(fs.reads(), 1);
    EXPECT_EQ(f.Elapsed(), base::Duration(0));
  }
}

// Sockets and devices too: New then refuses them with a type error that its
// callers skip, instead of the check failing the item with a hard error.
TEST(getItemFileInfo, SocketsAndDevicesReturnAtOnce) {
  // In this mode layout a character device carries both the device bit and its own. Every mode
  // listed has a bit of kModeType, which is what the check tests.
  for (uint32_t mode : {kModeSocket | 0644, kModeDevice | kModeCharDevice | 0644,
                        kModeDevice | 0660, kModeIrregular | 0644}) {
    Fixture f;
    ScriptedFS fs(f.clock, [mode](int, base::Time) -> base::Result<FileInformation> {
      // Size 0 without a row would cost a regular file nine extra waits; here the size is not
      // looked at.
      return Info(0, kStart, mode);
    });
    ItemFileInfo item = getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true);
    EXPECT_FALSE(item.err) << item.err.Text();
    EXPECT_TRUE(item.exists);
    ASSERT_TRUE(item.info);
    EXPECT_EQ(item.info->mode, mode);
    EXPECT_EQ(fs.reads(), 1);
    EXPECT_EQ(f.Elapsed(), base::Duration(0));
  }
}

TEST(getItemFileInfo, SettledFiles) {
  // A row with a service time needs only the same size to spare the size readings; its
  // modification and change times may stay unset.
  File confirmed;
  confirmed.Size = 10;
  confirmed.ServerUpdatedAt = kMinuteAgo;
  File unconfirmed;
  unconfirmed.Size = 10;
  // Rows without a service time written from a reading of the file (Info(10,
  // kMinuteAgo): both times a minute ago), and some that were not.
  File read = unconfirmed;
  // With the size and both times equal to the reading, rowMatches holds. Each row copied from this
  // one below spoils a single condition of it.
  read.ModTime = read.ChangeTime = kMinuteAgo;
  File otherModTime = read;
  otherModTime.ModTime = kMinuteAgo.Add(-base::seconds(1));
  File otherChangeTime = read;
  // A single tick of difference is enough, because the times are compared for equality.
  otherChangeTime.ChangeTime = kMinuteAgo.Add(base::Duration(1));
  File otherSize = read;
  otherSize.Size = 9;
  File noChangeTime = read;
  // A zero change time in a row means that none is known, and such a row vouches for nothing.
  noChangeTime.ChangeTime = base::Time();
  File deleted = read;
  deleted.Deleted = true;
  struct Case {
    const char* name;
    int64_t size;
    base::Time mtime;
    const File* row;
    bool check;
    // 50 ms is two size waits: sizeCheck starts from -1, which equals no size, so only its second
    // and third reading can agree. Quiet time then goes in steps of 500 ms: a file modified 3 s
    // ago is 3.05 s old by then, and 14 steps bring it to 10.05 s, where 13 would leave it at 9.55
    // s.
    base::Duration elapsed;
    // Four reads are the first pass's own, two inside sizeCheck, and one in a second pass that
    // confirms the size. Each later wait of 500 ms adds one: the retry count falls from 10 to 1 in
    // nine waits, which gives 13 reads.
    int reads;
  } cases[] = {
      {"no row: two waits of 25 ms", 10, kMinuteAgo, nullptr, true, base::milliseconds(50), 4},
      {"confirmed row of the same size: no wait", 10, kMinuteAgo, &confirmed, true,
       base::Duration(0), 1},
      {"unconfirmed row: two waits", 10, kMinuteAgo, &unconfirmed, true, base::milliseconds(50), 4},
      {"unconfirmed row read from the file: no wait", 10, kMinuteAgo, &read, true,
       base::Duration(0), 1},
      {"unconfirmed row, other modification time: two waits", 10, kMinuteAgo, &otherModTime, true,
       base::milliseconds(50), 4},
      {"unconfirmed row, other change time: two waits", 10, kMinuteAgo, &otherChangeTime, true,
       base::milliseconds(50), 4},
      {"unconfirmed row, other size: two waits", 10, kMinuteAgo, &otherSize, true,
       base::milliseconds(50), 4},
      {"unconfirmed row without a change time: two waits", 10, kMinuteAgo, &noChangeTime, true,
       base::milliseconds(50), 4},
      {"deleted row: two waits", 10, kMinuteAgo, &deleted, true, base::milliseconds(50), 4},
      {"unconfirmed row read from the file, check off: two waits", 10, kMinuteAgo, &read, false,
       base::milliseconds(50), 4},
      {"empty file without a row: nine more waits of 500 ms", 0, kMinuteAgo, nullptr, true,
       base::milliseconds(50 + 9 * 500), 13},
      {"empty file, check off: accepted once settled", 0, kMinuteAgo, nullptr, false,
       base::milliseconds(50), 4},
      {"shrunk against its row: nine waits", 5, kMinuteAgo, &confirmed, true,
       base::milliseconds(50 + 9 * 500), 13},
      {"modified 3 s ago: quiet 10 s, in steps of 500 ms", 10, kStart.Add(-base::seconds(3)),
       nullptr, true, base::milliseconds(50 + 14 * 500), 18},
      {"modified now, check off: no quiet time", 10, kStart, nullptr, false, base::milliseconds(50),
       4},
      {"150 MiB modified now: quiet 1 s", 150 * kMiB, kStart, nullptr, true,
       base::milliseconds(50 + 2 * 500), 6},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedFS fs(f.clock, [&c](int, base::Time) -> base::Result<FileInformation> {
      return Info(c.size, c.mtime);
    });
    ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", c.row, c.check); });
    EXPECT_TRUE(item.exists) << c.name;
    EXPECT_FALSE(item.err) << c.name << ": " << item.err.Text();
    // Holds for the empty and the shrunk file too: when its retries are used up, the check accepts
    // them instead of failing.
    ASSERT_TRUE(item.info) << c.name;
    EXPECT_EQ(item.info->size, c.size) << c.name;
    EXPECT_EQ(f.Elapsed(), c.elapsed) << c.name;
    EXPECT_EQ(fs.reads(), c.reads) << c.name;
  }
}

// A file whose sizes the check read is let through again without reading
// them while its link status is the one it was let through with; any change
// to that status (or a file not let through before) is read as ever. An entry
// is kept even against a row that holds the file's times: the inode or the
// device told the file apart.
TEST(getItemFileInfo, FilesLetThroughBefore) {
  // Size and times equal those of the first reading, so rowMatches alone would let the file
  // through. The last case uses it to show that a SettledFiles entry that differs outranks the
  // row.
  File read;
  read.Size = 10;
  read.ModTime = read.ChangeTime = kMinuteAgo;
  struct Case {
    const char* name;
    std::function<void(FileInformation&)> change;  // the second reading against the first
    const File* row;                              // the second check's
    base::Duration elapsed;
    int reads;
  } cases[] = {
      {"unchanged: no wait", [](FileInformation&) {}, nullptr, base::Duration(0), 1},
      {"other size", [](FileInformation& fi) { fi.size = 11; }, nullptr, base::milliseconds(50),
       4},
      {"other modification time",
       [](FileInformation& fi) { fi.modTime = fi.modTime.Add(base::Duration(1)); }, nullptr,
       base::milliseconds(50), 4},
      {"other change time",
       [](FileInformation& fi) { fi.changeTime = fi.changeTime.Add(base::seconds(1)); }, nullptr,
       base::milliseconds(50), 4},
      {"other inode", [](FileInformation& fi) { fi.ino = 43; }, nullptr, base::milliseconds(50),
       4},
      {"other device", [](FileInformation& fi) { fi.dev = 8; }, nullptr, base::milliseconds(50),
       4},
      {"other inode, a row that holds its times", [](FileInformation& fi) { fi.ino = 43; }, &read,
       base::milliseconds(50), 4},
  };
  // Inode and device are set to values other than 0 so that a case can change one of them by
  // itself.
  auto reading = [] {
    FileInformation fi = Info(10, kMinuteAgo);
    fi.dev = 7;
    fi.ino = 42;
    return fi;
  };
  for (const auto& c : cases) {
    // One per case and declared outside the inner block, so that it carries the first check's
    // entry over to the second check, which runs on a new clock.
    SettledFiles settled;
    {
      Fixture f;
      ScriptedFS fs(f.clock, [&](int, base::Time) -> base::Result<FileInformation> {
        return reading();
      });
      // The first check has neither entry nor row, so it reads the sizes, takes 50 ms and leaves
      // one entry.
      ItemFileInfo item =
          f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true, &settled); });
      ASSERT_TRUE(item.info) << c.name;
      EXPECT_EQ(f.Elapsed(), base::milliseconds(50)) << c.name << ": first check";
      EXPECT_EQ(settled.Size(), 1u) << c.name;
    }
    Fixture f;
    ScriptedFS fs(f.clock, [&](int, base::Time) -> base::Result<FileInformation> {
      FileInformation fi = reading();
      c.change(fi);
      return fi;
    });
    // An equal status sets startSize to the size just read, and sizeCheck returns without a wait.
    // A different one leaves startSize at -1, and the path of four reads and 50 ms is taken again.
    ItemFileInfo item =
        f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", c.row, true, &settled); });
    ASSERT_TRUE(item.info) << c.name;
    EXPECT_EQ(f.Elapsed(), c.elapsed) << c.name;
    EXPECT_EQ(fs.reads(), c.reads) << c.name;
    // Another path is not the file let through.
    ScriptedFS other(f.clock, [&](int, base::Time) -> base::Result<FileInformation> {
      return reading();
    });
    // The second check may already have moved this clock, so the time is measured from here and
    // not from kStart.
    const base::Time before = f.clock.Now();
    // The reading is the same but the path has no entry: entries are found by path, not by inode
    // and device.
    ItemFileInfo o =
        f.Run([&] { return getItemFileInfo(f.ctx, other, "/x/g", nullptr, true, &settled); });
    ASSERT_TRUE(o.info) << c.name;
    EXPECT_EQ(f.clock.Now().Sub(before), base::milliseconds(50)) << c.name << ": another path";
  }
  // Nothing is kept of a check that read no size, nor of one without the
  // quiet-time test.
  for (bool check : {true, false}) {
    SettledFiles settled;
    File confirmed = read;
    confirmed.ServerUpdatedAt = kMinuteAgo;
    Fixture f;
    ScriptedFS fs(f.clock, [&](int, base::Time) -> base::Result<FileInformation> {
      return reading();
    });
    // With check on, the confirmed row spares the size readings, so sizesRead stays false. With
    // check off, the loop ends before the quiet-time test and Remember. Either way nothing is
    // stored.
    ItemFileInfo item = f.Run(
        [&] { return getItemFileInfo(f.ctx, fs, "/x/f", check ? &confirmed : nullptr, check,
                                     &settled); });
    ASSERT_TRUE(item.info);
    EXPECT_EQ(settled.Size(), 0u) << check;
  }
}

// The first pass takes reads 1 to 3 and settles on 10. Read 4 gives 20, so the check adopts the
// new size, waits 1 s and starts over; read 5 agrees and needs no further wait.
TEST(getItemFileInfo, SizeChangeBetweenPassesRestarts) {
  Fixture f;
  ScriptedFS fs(f.clock, [](int read, base::Time) -> base::Result<FileInformation> {
    // Settles at 10 bytes within the first pass, then has grown when the
    // second pass reads it.
    return Info(read <= 3 ? 10 : 20, kMinuteAgo);
  });
  ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true); });
  ASSERT_TRUE(item.info);
  EXPECT_EQ(item.info->size, 20);
  EXPECT_EQ(f.Elapsed(), base::milliseconds(50) + base::seconds(1));
  EXPECT_EQ(fs.reads(), 5);
}

// Inside sizeCheck each reading is compared with the one before it, so 100 to 600 are followed
// until the seventh reading repeats 600. The result comes from the pass after that, not from the
// first reading of 100.
TEST(getItemFileInfo, GrowingFileIsFollowedReadingByReading) {
  Fixture f;
  ScriptedFS fs(f.clock, [](int read, base::Time) -> base::Result<FileInformation> {
    return Info(read < 6 ? read * 100 : 600, kMinuteAgo);
  });
  ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true); });
  ASSERT_TRUE(item.info);
  EXPECT_EQ(item.info->size, 600);
}

// A file that never settles cannot hold the check for ever.
TEST(getItemFileInfo, NeverQuietIsNotReadyAfterTheLimit) {
  // The two scripts reach the limit in different places. A modification time equal to now fails
  // the quiet-time test in every pass, and the 500 ms wait runs into the limit; a size that grows
  // with each read keeps the check inside sizeCheck, which then reports limited.
  struct Case {
    const char* name;
    ScriptedFS::Script script;
  } cases[] = {
      {"modified again and again",
       [](int, base::Time now) -> base::Result<FileInformation> { return Info(10, now); }},
      {"growing for ever",
       [](int read, base::Time) -> base::Result<FileInformation> {
         return Info(read * 10, kMinuteAgo);
       }},
  };
  for (auto& c : cases) {
    Fixture f;
    ScriptedFS fs(f.clock, c.script);
    ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true); },
                              base::milliseconds(25));
    // An unsettled item exists but comes without info and without error, so a caller can tell it
    // from a deletion and from a failure.
    EXPECT_TRUE(item.exists) << c.name;
    EXPECT_TRUE(item.notReady) << c.name;
    EXPECT_FALSE(item.err) << c.name << ": " << item.err.Text();
    EXPECT_FALSE(item.info) << c.name;
    EXPECT_LE(f.Elapsed(), kReadyLimit) << c.name;
    // The check stops before a wait that would end past the limit, so it may end early by less
    // than one wait. For the modified file that is at 59.55 s: 50 ms and 119 waits of 500 ms.
    EXPECT_GE(f.Elapsed(), kReadyLimit - base::seconds(1)) << c.name;
  }
}

// A file copied with its times from a machine whose clock ran fast: its
// future times count as quiet once the check has watched it for the quiet
// time, well inside the bound.
TEST(getItemFileInfo, FutureTimesAreQuietAfterTheQuietTimeSinceFirstSeen) {
  struct Case {
    const char* name;
    int64_t size;
    // Offsets from kStart; a negative one lies in the past, so that only the other time is in the
    // future.
    base::Duration mtimeAhead, ctimeAhead;
    base::Duration quiet;
  } cases[] = {
      {"modified a day ahead", 10, base::hours(24), base::hours(-1), base::seconds(10)},
      {"changed a day ahead", 10, base::hours(-1), base::hours(24), base::seconds(10)},
      {"both a year ahead", 10, base::hours(24 * 365), base::hours(24 * 365), base::seconds(10)},
      {"large file modified ahead", 2500 * kMiB, base::hours(2), base::hours(-1),
       base::seconds(25)},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedFS fs(f.clock, [&c](int, base::Time) -> base::Result<FileInformation> {
      FileInformation fi = Info(c.size, kStart.Add(c.mtimeAhead));
      fi.changeTime = kStart.Add(c.ctimeAhead);
      return fi;
    });
    ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", nullptr, true); },
                              base::milliseconds(25));
    EXPECT_TRUE(item.exists) << c.name;
    EXPECT_FALSE(item.notReady) << c.name;
    EXPECT_FALSE(item.err) << c.name << ": " << item.err.Text();
    ASSERT_TRUE(item.info) << c.name;
    EXPECT_EQ(item.info->size, c.size) << c.name;
    EXPECT_GE(f.Elapsed(), c.quiet) << c.name;
    // The quiet time is tested in steps of 500 ms after the size waits: a small file passes at
    // 10.05 s. The 2500 MiB file spends 2 times 13 s on its sizes, and those 26 s already cover
    // its 25 s of quiet.
    EXPECT_LE(f.Elapsed(), c.quiet + base::seconds(1)) << c.name;
    EXPECT_LT(f.Elapsed(), readyLimit(c.size)) << c.name;
  }
}

TEST(timeOK, FutureTimesCountFromFirstSeen) {
  FileInformation fi = Info(10, kStart.Add(base::hours(1)));
  // A change time long past passes by itself, so the modification time decides the results below.
  fi.changeTime = kStart.Add(-base::hours(1));
  EXPECT_FALSE(timeOK(fi, kStart.Add(base::seconds(30))));  // no first sighting: never
  EXPECT_FALSE(timeOK(fi, kStart.Add(base::seconds(9)), kStart));
  EXPECT_TRUE(timeOK(fi, kStart.Add(base::seconds(10)), kStart));
  // Once the clock has passed the time, it counts as an ordinary one.
  EXPECT_FALSE(
      timeOK(fi, kStart.Add(base::hours(1)).Add(base::seconds(5)), kStart.Add(base::hours(1))));
  // Now the modification time is 10 s old and is judged by its age; firstSeen no longer matters.
  EXPECT_TRUE(timeOK(fi, kStart.Add(base::hours(1)).Add(base::seconds(10)), kStart));
}

// The bound on the wait grows with the waits that the size itself calls for:
// a settled file of many GiB needs two long size waits (and a recently
// written one its quiet time) and is still accepted.
TEST(getItemFileInfo, LargeFilesAreNotCutOffByTheLimit) {
  // The same size and a service time spare this file its size waits of 41 s each, so only the
  // quiet time remains.
  File confirmed;
  confirmed.Size = 8000 * kMiB;
  confirmed.ServerUpdatedAt = kMinuteAgo;
  struct Case {
    const char* name;
    int64_t mib;
    base::Time mtime;
    const File* row;
    // Both times lie above the 60 s of kReadyLimit, so they pass only because readyLimit grows
    // with the size. For 10240 MiB a size wait is 10240 / 200 + 1 = 52 s and the quiet time 102 s,
    // which makes the limit 2 * (104 + 102) = 412 s.
    base::Duration elapsed;
  } cases[] = {
      {"10 GiB, settled long ago, no row: two waits of 52 s", 10240, kStart.Add(-base::hours(1)),
       nullptr, base::seconds(104)},
      {"8000 MiB with its confirmed row, written just now: 80 s of quiet", 8000, kStart, &confirmed,
       base::seconds(80)},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedFS fs(f.clock, [&c](int, base::Time) -> base::Result<FileInformation> {
      return Info(c.mib * kMiB, c.mtime);
    });
    ItemFileInfo item = f.Run([&] { return getItemFileInfo(f.ctx, fs, "/x/f", c.row, true); },
                              base::milliseconds(500));
    EXPECT_FALSE(item.notReady) << c.name;
    EXPECT_FALSE(item.err) << c.name << ": " << item.err.Text();
    ASSERT_TRUE(item.info) << c.name;
    EXPECT_EQ(item.info->size, c.mib * kMiB) << c.name;
    EXPECT_EQ(f.Elapsed(), c.elapsed) << c.name;
  }
}

using testutil::Printed;

TEST(sizeCheck, VanishedOrChangedKind) {
  struct Case {
    // Gives what the file system returns after the first size wait; the reading before it is
    // passed to sizeCheck directly.
    base::Result<FileInformation> (*second)();
    // The printed size is still the -1 passed in, because startSize takes over a reading only from
    // the second round on.
    const char* line;
  } cases[] = {
      {[]() -> base::Result<FileInformation> { return Missing(); },
       "file deleted mid scan: /x/f -1\n"},
      {[]() -> base::Result<FileInformation> { return Info(0, kStart, kModeDir | 0755); },
       "file is no longer a regular file: /x/f -1\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedFS fs(f.clock, [&c](int, base::Time) { return c.second(); });
    // Has to exist before the check runs in order to catch the line it prints.
    Printed printed;
    SizeCheck sc = f.Run([&] { return sizeCheck(f.ctx, fs, "/x/f", -1, Info(10, kMinuteAgo)); });
    // Neither ok nor an error: getItemFileInfo answers this by reading the item again from the
    // top, where a missing file or another kind is handled.
    EXPECT_FALSE(sc.ok);
    EXPECT_FALSE(sc.err);
    EXPECT_EQ(printed.Text(), c.line);
  }
}

// The long wait starts above 500 MiB and is the size in MiB / 200, rounded down, plus one second:
// 501 gives 2 + 1 = 3 s, 600 gives 4 s and 1000 gives 6 s.
TEST(sizeCheck, LargeFilesWaitLonger) {
  struct Case {
    int64_t mib;
    base::Duration wait;
  } cases[] = {{500, base::milliseconds(25)},
               {501, base::seconds(3)},
               {600, base::seconds(4)},
               {1000, base::seconds(6)}};
  for (const auto& c : cases) {
    Fixture f;
    ScriptedFS fs(f.clock, [&c](int, base::Time) -> base::Result<FileInformation> {
      return Info(c.mib * kMiB, kMinuteAgo);
    });
    SizeCheck sc =
        f.Run([&] { return sizeCheck(f.ctx, fs, "/x/f", -1, Info(c.mib * kMiB, kMinuteAgo)); },
              base::milliseconds(25));
    EXPECT_TRUE(sc.ok);
    EXPECT_EQ(sc.endSize, c.mib * kMiB);
    // Starting from -1, two waits are needed before two real readings can be compared.
    EXPECT_EQ(f.Elapsed(), 2 * c.wait) << c.mib;
  }
}

// The quiet time does not simply rise with the size: it is 10 s below 100 MiB, falls to 1 s there,
// and then grows by 1 s for each full 100 MiB. One byte less than 100 MiB counts as 99 MiB.
TEST(timeOK, QuietTimes) {
  struct Case {
    int64_t size;
    base::Duration quiet;
  } cases[] = {{0, base::seconds(10)},
               {50 * kMiB, base::seconds(10)},
               {100 * kMiB - 1, base::seconds(10)},
               {100 * kMiB, base::seconds(1)},
               {199 * kMiB, base::seconds(1)},
               {1000 * kMiB, base::seconds(10)},
               {2500 * kMiB, base::seconds(25)}};
  for (const auto& c : cases) {
    EXPECT_EQ(quietTime(c.size), c.quiet) << c.size;
    FileInformation fi = Info(c.size, kStart);
    // The bound is inclusive: 1 ms short of the quiet time fails, and exactly the quiet time
    // passes.
    EXPECT_FALSE(timeOK(fi, kStart.Add(c.quiet - base::milliseconds(1)))) << c.size;
    EXPECT_TRUE(timeOK(fi, kStart.Add(c.quiet))) << c.size;
    // A recent change time holds the file back even when its content is old.
    fi.modTime = kStart.Add(-base::hours(1));
    EXPECT_FALSE(timeOK(fi, kStart.Add(c.quiet - base::milliseconds(1)))) << c.size;
    // Without a change time only the modification time counts, and that is an hour old here.
    fi.hasChangeTime = false;
    EXPECT_TRUE(timeOK(fi, kStart)) << c.size;
  }
}

// The scale divides every quiet time, down to 1 ms, and the quiet-time test
// follows it; 1 (and anything below) gives the times back.
TEST(timeOK, QuietTimesScaled) {
  // 10 s / 20 is 500 ms and 25 s / 20 is 1250 ms. 10 s / 100000 would be 0.1 ms and is raised to 1
  // ms, and scales of 0 and -5 are stored as 1.
  struct Case {
    int64_t scale;
    int64_t size;
    base::Duration quiet;
  } cases[] = {{20, 0, base::milliseconds(500)},
               {20, 2500 * kMiB, base::milliseconds(1250)},
               {100000, 0, base::milliseconds(1)},
               {1, 0, base::seconds(10)},
               {0, 0, base::seconds(10)},
               {-5, 2500 * kMiB, base::seconds(25)}};
  for (const auto& c : cases) {
    SetQuietTimeScale(c.scale);
    EXPECT_EQ(quietTime(c.size), c.quiet) << c.scale << " " << c.size;
    FileInformation fi = Info(c.size, kStart);
    EXPECT_FALSE(timeOK(fi, kStart.Add(c.quiet - base::milliseconds(1)))) << c.scale;
    EXPECT_TRUE(timeOK(fi, kStart.Add(c.quiet))) << c.scale;
  }
  // The scale outlives this test, and other tests in the process count on the full quiet times.
  SetQuietTimeScale(1);
}

// With a row, growth and equality pass and only a smaller file fails. Without one only the empty
// file fails.
TEST(sizeOK, AgainstTheRow) {
  File row;
  row.Size = 10;
  EXPECT_TRUE(sizeOK(Info(1, kStart), nullptr));
  EXPECT_FALSE(sizeOK(Info(0, kStart), nullptr));
  EXPECT_TRUE(sizeOK(Info(10, kStart), &row));
  EXPECT_TRUE(sizeOK(Info(11, kStart), &row));
  EXPECT_FALSE(sizeOK(Info(9, kStart), &row));
}

// The real file system, end to end: a file written by another thread is
// accepted only once it has been quiet.
TEST(getItemFileInfo, RealFile) {
  testutil::TempDir d;
  std::string p = d.Write("a.txt", "0123456789");
  // The file gets its times from the system clock, so the manual clock has to start there too;
  // started at kStart, it would see them in the future.
  base::ManualClock clock(base::Time::SystemNow());
  base::Context ctx = testutil::ClockContext(clock);
  // The overload without a FileSystem goes to the real one. Only the waits are simulated, so the
  // test need not last the 10 s of quiet it checks.
  ItemFileInfo item = testutil::Drive(
      clock, [&] { return getItemFileInfo(ctx, p, nullptr, true); }, base::milliseconds(25));
  ASSERT_TRUE(item.info) << item.err.Text();
  EXPECT_EQ(item.info->size, 10);
  EXPECT_EQ(item.info->name, "a.txt");
  EXPECT_GE(clock.Now().Sub(item.info->changeTime), base::seconds(10));
}

}  // namespace
}  // namespace mervox::fileinfo
