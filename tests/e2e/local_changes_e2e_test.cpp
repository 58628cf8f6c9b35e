// Local changes up: phases 1 to 4 on a real folder and table against
// devservice, checked by the rows written and by the service's journal and
// state.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/files/mounts.hpp"
#include "mervox/network/errors.hpp"
#include "tests/e2e/local_sync_fixture.hpp"
#include "tests/support/child.hpp"

namespace e2e {
namespace {

using mervox::fileinfo::File;
using mervox::fileinfo::testutil::Printed;
namespace fs = std::filesystem;

bool Pending(const File& f) { return f.LocalUpdatedAt.After(f.ServerUpdatedAt); }

// The tree every scenario starts from, synced once and confirmed.
class Scenario : public LocalSync {
 protected:
  void SetUp() override {
    LocalSync::SetUp();
    if (HasFatalFailure()) return;
    Write("p/a.txt", "alpha");
    Write("p/q/b.txt", "bravo");
    Write("c.txt", "charlie");
    Sync();
    Confirm();
    ASSERT_EQ(ServiceTree(), FolderTree());
    ClearWalked();
    mark_ = Mark();
    rowsBefore_ = Rows().size();
  }
  size_t mark_ = 0;
  size_t rowsBefore_ = 0;
};

TEST_F(Scenario, NewFile) {
  Write("p/new.txt", "november");
  Sync();
  File row = Current("p/new.txt");
  EXPECT_FALSE(row.IsDir);
  EXPECT_EQ(row.Hash, mervox::filehash::HashOfBytes("november", "new.txt"));
  EXPECT_TRUE(row.ServerUpdatedAt.IsZero());
  EXPECT_TRUE(Pending(row));
  auto ups = For(UploadsSince(mark_), "new.txt");
  ASSERT_EQ(ups.size(), 2u) << "the record, then the content the service asked for";
  EXPECT_EQ(ups[0].fields, (std::vector<std::string>{"filename", "json"}));
  EXPECT_FALSE(ups[0].hasFile);
  EXPECT_TRUE(ups[1].hasFile);
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, NewFolderWithFiles) {
  Write("p/q/n/x.txt", "xray");
  Write("p/q/n/y.txt", "yankee");
  const File pBefore = Current("p");
  ASSERT_FALSE(Pending(pBefore));
  ASSERT_FALSE(CheckRows("1"));
  auto w = Walk();
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_TRUE(w.isDBUpdated);
  File n = Current("p/q/n");
  EXPECT_TRUE(n.IsDir);
  EXPECT_GT(n.FileID, 0);
  EXPECT_EQ(Current("p/q/n/x.txt").Hash, mervox::filehash::HashOfBytes("xray", "x.txt"));
  // p itself did not change on disk; it is marked because a folder below it
  // was stored, so the next walk enters it.
  File p = Current("p");
  EXPECT_EQ(p.ModTime, pBefore.ModTime);
  EXPECT_TRUE(Pending(p));
  ASSERT_FALSE(CheckRows("4"));
  EXPECT_EQ(For(UploadsSince(mark_), "n").size(), 1u) << "a folder never sends content";
  EXPECT_EQ(ServiceTree(), FolderTree());
}

// A file replaced by a folder that only the rescan after the walk finds:
// the folder is recorded and sent, and its time confirmed by the download
// pass, but what it holds has no rows. The cycle runs again, and its walk
// enters the folder and sends what is in it.
TEST_F(Scenario, AFileThatBecameAFolderAfterTheWalkIsEnteredByTheNextWalk) {
  Sync();
  Confirm();
  ASSERT_EQ(::unlink(Path("c.txt").c_str()), 0);
  Write("c.txt/inner.txt", "inside");
  ASSERT_FALSE(CheckRows("4"));
  ASSERT_TRUE(Current("c.txt").IsDir);
  Confirm();
  EXPECT_TRUE(s().TakeWalkAgainNeeded()) << "the cycle would end without a walk";
  Sync();
  EXPECT_EQ(Current("c.txt/inner.txt").Hash, mervox::filehash::HashOfBytes("inside", "inner.txt"));
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, UnchangedTree) {
  Sync();
  // Only the root's entries are looked at; unchanged folders are not entered.
  EXPECT_EQ(Walked(), (std::vector<std::string>{"c.txt", "p"}));
  EXPECT_TRUE(UploadsSince(mark_).empty());
  EXPECT_EQ(Rows().size(), rowsBefore_) << "no new versions";
}

// Every live row is handed to the progress loop and counted; the total
// counts the rows marked deleted too, which are neither checked nor counted.
TEST_F(Scenario, TheCheckCountsEveryLiveRow) {
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_EQ(status_.TryRecv(),
            "1 of 6 - Check for changes to local dirs and files - 5 of 5 (100%)");
  ASSERT_EQ(::unlink(Path("c.txt").c_str()), 0);
  ASSERT_EQ(::unlink(Path("p/q/b.txt").c_str()), 0);
  Sync();
  Confirm();
  ASSERT_TRUE(Current("c.txt").Deleted);
  ASSERT_FALSE(CheckRows("4"));
  EXPECT_EQ(status_.TryRecv(), "4 of 6 - Check for changes to local dirs and files - 3 of 5 (60%)");
}

// Phase 1 on a clock that stands still, an hour behind the files' times: the
// first file's quiet time then holds the crawl in the middle of the phase
// until the clock has moved on by that time.
class HeldCheck : public Scenario {
 protected:
  void Start() {
    auto total = s().selectCurrentItemsCount(ctx_);
    ASSERT_TRUE(total);
    phase_ = std::thread([this, c = held_.first, total = *total] {
      err_ = s().scanDirs(c, false, "1", total, down_, status_, token_, uploadURL_, root());
      ended_ = true;
    });
    collector_ = std::thread([this] {
      while (auto t = base::RecvCtx(collectCtx_.first, status_)) {
        std::lock_guard lk(textsMu_);
        texts_.push_back(*t);
      }
    });
  }
  void TearDown() override {
    held_.second();
    if (phase_.joinable()) phase_.join();
    collectCtx_.second();
    if (collector_.joinable()) collector_.join();
    Scenario::TearDown();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(textsMu_);
    return texts_;
  }
  bool Seen(const std::string& text) {
    auto t = Texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }

  base::ManualClock heldClock_{base::Time::SystemNow().Add(-base::hours(1))};
  std::pair<base::Context, base::CancelFunc> held_ =
      base::WithCancel(base::WithClock(base::Context::Background(), heldClock_));
  std::pair<base::Context, base::CancelFunc> collectCtx_ =
      base::WithCancel(base::Context::Background());
  std::thread phase_, collector_;
  std::atomic<bool> ended_{false};
  base::Error err_;
  std::mutex textsMu_;
  std::vector<std::string> texts_;
};

// A network-down signal while the crawl is busy with a row shows
// "Connecting ..."; the phase then goes on and counts every row.
TEST_F(HeldCheck, NetworkDownWhileARowIsChecked) {
  Start();
  // Sent until it shows: one that comes before the crawl is held may be
  // replaced at once by the next row's count.
  for (int i = 0; i < 400 && !Seen("Connecting ..."); ++i) {
    (void)down_.TrySend(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Seen("Connecting ..."));
  EXPECT_FALSE(ended_);
  for (int i = 0; i < 2000 && !ended_; ++i) {
    heldClock_.Advance(base::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  phase_.join();
  EXPECT_FALSE(err_) << err_.Text();
  const std::string last = "1 of 6 - Check for changes to local dirs and files - 5 of 5 (100%)";
  for (int i = 0; i < 500 && !Seen(last); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Texts().back(), last);
  EXPECT_TRUE(UploadsSince(mark_).empty());
}

// The phase's end while the crawl is busy with a row ends the phase with the
// cancellation error, and its tasks with it.
TEST_F(HeldCheck, EndedWhileARowIsChecked) {
  Printed out;
  Start();
  ASSERT_TRUE(heldClock_.WaitForPending(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended_);
  held_.second();
  phase_.join();
  EXPECT_EQ(err_.Text(), "context canceled");
  EXPECT_NE(out.Text().find("check files - parent context cancelled"), std::string::npos);
  EXPECT_EQ(Rows().size(), rowsBefore_);
}

// The clock of the fixture, counting the stability check's waits between
// two size readings.
class CountingClock : public AheadClock {
 public:
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d,
                                               std::function<void()> fn) override {
    if (d == mervox::fileinfo::sizeWait(0)) ++sizeWaits;
    return AheadClock::AfterFunc(d, std::move(fn));
  }
  std::atomic<int> sizeWaits{0};
};

class CountedWaits : public Scenario {
 protected:
  CountedWaits() { ctx_ = base::WithClock(run_.first, counting_); }
  void SetUp() override {
    Scenario::SetUp();
    (void)Waits();  // those of the first sync
  }
  // The size waits since the last call.
  int Waits() { return counting_.sizeWaits.exchange(0); }
  CountingClock counting_;
};

// The walk reads the sizes of each new file twice, 25 ms apart, before it
// stores and sends it; the rescan of the same cycle reads them again only
// of a file that changed since (its size, or its times: the same size
// written again).
TEST_F(CountedWaits, TheRescanReadsAgainOnlyWhatChangedSinceTheWalk) {
  Write("n/a.txt", "alpha2");
  Write("n/b.txt", "bravo2");
  Write("d.txt", "delta2");
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_EQ(Waits(), 0) << "phase 1: rows the service confirmed";
  auto w = Walk();
  ASSERT_FALSE(w.err) << w.err.Text();
  ASSERT_TRUE(w.isDBUpdated);
  EXPECT_EQ(Waits(), 6) << "the walk: two for each new file";
  EXPECT_TRUE(Current("d.txt").ServerUpdatedAt.IsZero());

  ASSERT_FALSE(CheckRows("4"));
  EXPECT_EQ(Waits(), 0) << "the rescan of files the walk read and nothing changed since";

  Write("n/a.txt", "ALPHA2");     // the same size
  Write("n/b.txt", "bravo two");  // another size
  const size_t mark = Mark();
  ASSERT_FALSE(CheckRows("4"));
  EXPECT_EQ(Waits(), 4) << "the rescan of two files changed since the walk";
  EXPECT_EQ(Current("n/a.txt").Hash, mervox::filehash::HashOfBytes("ALPHA2", "a.txt"));
  EXPECT_EQ(Current("n/b.txt").Hash, mervox::filehash::HashOfBytes("bravo two", "b.txt"));
  EXPECT_FALSE(For(UploadsSince(mark), "a.txt").empty());
  EXPECT_FALSE(For(UploadsSince(mark), "b.txt").empty());
  EXPECT_TRUE(For(UploadsSince(mark), "d.txt").empty());
  EXPECT_EQ(ServiceTree(), FolderTree());
}

// A run that ends after its walk stored and sent new files leaves their
// rows without a service time. The next run's phase 1 and walk take a file
// that its row still describes (size, modification and change time) as read
// already; one written since is read again.
TEST_F(CountedWaits, ANewRunDoesNotReadAgainTheFilesTheEndedRunStored) {
  Write("n/a.txt", "alpha2");
  Write("n/b.txt", "bravo2");
  Write("d.txt", "delta2");
  auto w = Walk();
  ASSERT_FALSE(w.err) << w.err.Text();
  ASSERT_TRUE(w.isDBUpdated);
  EXPECT_EQ(Waits(), 6);
  ASSERT_TRUE(Current("n/a.txt").ServerUpdatedAt.IsZero());

  // The new run's engine knows nothing of the checks of the one before.
  s().settled = std::make_shared<mervox::fileinfo::SettledFiles>();
  Write("n/b.txt", "bravo2");  // the same content, written again
  const size_t mark = Mark();
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_EQ(Waits(), 2) << "phase 1: only the file written since";
  w = Walk();
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(Waits(), 0) << "the walk: phase 1 stored the file written again";
  EXPECT_TRUE(For(UploadsSince(mark), "a.txt").empty());
  EXPECT_TRUE(For(UploadsSince(mark), "d.txt").empty());
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, FileEditedInPlace) {
  const File dirBefore = Current("p/q");
  const File fileBefore = Current("p/q/b.txt");
  {
    std::ofstream out(Path("p/q/b.txt"), std::ios::trunc);
    out << "bravo, edited";
  }
  Printed out;
  ASSERT_FALSE(CheckRows("1"));
  // Phase 1 found it, stored a version that names the service version it was
  // made on, and uploaded it before it went on.
  EXPECT_NE(out.Text().find("local item changed: " + Path("p/q/b.txt")), std::string::npos);
  File row = Current("p/q/b.txt");
  EXPECT_EQ(row.Hash, mervox::filehash::HashOfBytes("bravo, edited", "b.txt"));
  EXPECT_EQ(row.ServerUpdatedAt, fileBefore.ServerUpdatedAt);
  EXPECT_TRUE(row.LocalUpdatedAt.After(row.ServerUpdatedAt)) << "a local change waits";
  auto ups = For(UploadsSince(mark_), "b.txt");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_TRUE(ups[1].hasFile);
  EXPECT_EQ(Current("p/q").ModTime, dirBefore.ModTime);
  auto w = Walk();
  ASSERT_FALSE(w.err);
  EXPECT_EQ(Walked(), (std::vector<std::string>{"c.txt", "p"})) << "the walk does not enter p";
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, FileDeleted) {
  ASSERT_EQ(::unlink(Path("p/q/b.txt").c_str()), 0);
  ASSERT_FALSE(CheckRows("1"));
  File row = Current("p/q/b.txt");
  EXPECT_TRUE(row.Deleted);
  EXPECT_TRUE(Pending(row));
  auto ups = For(UploadsSince(mark_), "b.txt");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_FALSE(ups[0].hasFile);
  auto e = ServiceEntry("p/q/b.txt");
  ASSERT_TRUE(e);
  EXPECT_TRUE((*e)["Deleted"].get<bool>());
  Sync();
  EXPECT_EQ(ServiceTree(), FolderTree());
}

// The rows of a folder removed while the check goes through them (spooled
// before the removal): each is recorded as deleted at once. The look for an
// item in the middle of a rename waits on the clock before it counts an item
// as missing; below a folder that is gone there is nothing to wait for, and
// a clock that never moves shows that no row waits.
TEST_F(Scenario, RowsOfARemovedFolderAreRecordedWithoutWaiting) {
  for (int i = 0; i < 5; ++i) Write("gone/f" + std::to_string(i) + ".txt", "x");
  Sync();
  Confirm();
  std::vector<File> rows;
  for (const File& r : Rows())
    if (r.Current && r.Dir == "gone") rows.push_back(r);
  ASSERT_EQ(rows.size(), 5u);
  fs::remove_all(Path("gone"));

  base::ManualClock clock(base::Time::SystemNow());
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
  base::Chan<std::string> status(1);
  std::atomic<bool> ended{false};
  base::Error err;
  std::thread check([&, c = ctx] {
    for (const File& r : rows) {
      err = s().updateScanDirsItem(c, status, false, down_, token_, uploadURL_, root(), r);
      if (err) break;
    }
    ended = true;
  });
  for (int i = 0; i < 6000 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool withoutWaiting = ended;
  // Released either way, so that the thread ends.
  for (int i = 0; i < 1000 && !ended; ++i) {
    clock.Advance(base::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  check.join();
  EXPECT_TRUE(withoutWaiting) << "a row below the removed folder waited on the clock";
  EXPECT_FALSE(err) << err.Text();
  for (const File& r : rows) {
    EXPECT_TRUE(Current(r.Path).Deleted) << r.Path;
    auto e = ServiceEntry(r.Path);
    ASSERT_TRUE(e) << r.Path;
    EXPECT_TRUE((*e)["Deleted"].get<bool>()) << r.Path;
  }
}

TEST_F(Scenario, FolderReplacedByAFile) {
  fs::remove_all(Path("p/q"));
  Write("p/q", "quebec is a file now");
  Sync();
  File q = Current("p/q");
  EXPECT_FALSE(q.IsDir);
  EXPECT_FALSE(q.Deleted);
  EXPECT_EQ(q.Hash, mervox::filehash::HashOfBytes("quebec is a file now", "q"));
  EXPECT_TRUE(Current("p/q/b.txt").Deleted);
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, FileReplacedByAFolder) {
  const File before = Current("c.txt");
  ASSERT_EQ(::unlink(Path("c.txt").c_str()), 0);
  Write("c.txt/inner.txt", "india");
  Sync();
  File c = Current("c.txt");
  EXPECT_TRUE(c.IsDir);
  EXPECT_EQ(c.ServerUpdatedAt, before.ServerUpdatedAt) << "keeps the file row's server time";
  EXPECT_FALSE(Current("c.txt/inner.txt").Deleted);
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, FolderModeChange) {
  ASSERT_EQ(::chmod(Path("p/q").c_str(), 0700), 0);
  Printed out;
  ASSERT_FALSE(CheckRows("1"));
  File q = Current("p/q");
  EXPECT_EQ(q.Mode & 0777, 0700u);
  EXPECT_TRUE(Pending(Current("p"))) << "its parents are marked";
  auto w = Walk();
  ASSERT_FALSE(w.err);
  // The walk entered the marked folders and took their marks back.
  EXPECT_EQ(Walked(), (std::vector<std::string>{"c.txt", "p", "p/a.txt", "p/q", "p/q/b.txt"}));
  EXPECT_FALSE(Pending(Current("p")));
  EXPECT_NE(out.Text().find("updateSameHashScanDirsItem - update dbItem to new mode: " +
                            Path("p/q") + " drwxr-xr-x drwx------"),
            std::string::npos)
      << out.Text();
  EXPECT_TRUE(UploadsSince(mark_).empty()) << "the same-hash rule uploads nothing";
}

TEST_F(Scenario, LinkAndPipeAreSkipped) {
  ASSERT_EQ(::symlink("c.txt", Path("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("f").c_str(), 0644), 0);
  Printed out;
  Sync();
  for (const File& r : Rows()) {
    EXPECT_NE(r.Path, "l");
    EXPECT_NE(r.Path, "f");
  }
  EXPECT_NE(out.Text().find("Skip item - type is not a file or dir: " + Path("l")),
            std::string::npos);
  EXPECT_NE(out.Text().find("Skip item - type is not a file or dir: " + Path("f")),
            std::string::npos);
  EXPECT_TRUE(UploadsSince(mark_).empty());
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Scenario, NeverSyncedNames) {
  Write(".DS_Store", "finder");
  Write("p/notes.swp", "vim");
  // A row for a name that is never synced (left by an older version).
  auto n = mervox::fileinfo::New(ctx_, Path(".DS_Store"), "", nullptr, true);
  ASSERT_TRUE(n.ok && n.file);
  File ds = *n.file;
  ds.GroupID = kGroup;
  ds.Current = true;
  ds.ServerUpdatedAt = ds.LocalUpdatedAt;
  ASSERT_FALSE(ds.AddHash(Path(".DS_Store")));
  ASSERT_FALSE(table_.Insert(ds));
  const size_t rows = Rows().size();
  Printed out;
  Sync();
  EXPECT_NE(out.Text().find("error: updateWalkItem - permissions error: " + Path(".DS_Store")),
            std::string::npos);
  EXPECT_EQ(Rows().size(), rows + 1) << "only p, changed by the new name, has a new version";
  for (const File& r : Rows()) EXPECT_NE(r.Path, "p/notes.swp");
  EXPECT_TRUE(For(UploadsSince(mark_), ".DS_Store").empty());
  EXPECT_TRUE(For(UploadsSince(mark_), "notes.swp").empty());
}

TEST_F(Scenario, AnEntryThatVanishesMidWalkEndsThePhaseQuietly) {
  Write("m1.txt", "mike one");
  Write("m2.txt", "mike two");
  // The first upload's answer never comes: the phase must not wait for it.
  ASSERT_TRUE(svc_.Control("stall", R"({"route":"uploadURL","afterBytes":0})"));
  before_ = [this](const std::string& item) {
    if (item == "m2.txt") ::unlink(Path("m2.txt").c_str());
  };
  Printed out;
  auto w = Walk();
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_FALSE(w.isDBUpdated);
  EXPECT_NE(out.Text().find("walk error: network error"), std::string::npos);
  EXPECT_NE(out.Text().find("updateWalkItem - no existing dbFile and cannot get local file info: " +
                            Path("m2.txt")),
            std::string::npos);
  EXPECT_EQ(out.Text().find("3 of 6 - Wait for uploads to finish:"), std::string::npos);
  for (const File& r : Rows()) EXPECT_NE(r.Path, "m2.txt");
  EXPECT_FALSE(Current("m1.txt").Deleted);
  cancel_();  // ends the stalled upload
}

// The conflict copy of stem's file in dir ("stem (time).txt"), "" when none.
std::string ConflictCopyOf(const std::string& dir, const std::string& stem) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(stem + " (")) return e.path().string();
  }
  return "";
}

TEST_F(Scenario, AConflictKeepsBothVersions) {
  {
    std::ofstream out(Path("p/a.txt"), std::ios::trunc);
    out << "alpha, mine";
  }
  ASSERT_TRUE(svc_.Control("conflict", R"({"group":7,"path":"p/a.txt"})"));
  Printed out;
  base::Error err = CheckRows("1");
  EXPECT_FALSE(err) << "a conflict fails nothing: " << err.Text();
  EXPECT_NE(out.Text().find("local conflict copy of file created: "), std::string::npos);
  const std::string copy = ConflictCopyOf(Path("p"), "a");
  ASSERT_FALSE(copy.empty());
  std::ifstream in(copy);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "alpha, mine");
  EXPECT_EQ(fs::path(copy).parent_path().string(), Path("p"));
  EXPECT_FALSE(fs::exists(Path("p/a.txt"))) << "the original goes; the service's version comes down";
  EXPECT_TRUE(table_.Versions("p/a.txt").empty()) << "the path's rows are dropped";
}

TEST_F(Scenario, AConflictKeepsAFileEditedBeforeItsRemoval) {
  {
    std::ofstream out(Path("p/a.txt"), std::ios::trunc);
    out << "alpha, mine";
  }
  auto n = mervox::fileinfo::New(ctx_, Path("p/a.txt"), "p", nullptr, true);
  ASSERT_TRUE(n.ok && n.file);
  File f = *n.file;
  f.GroupID = kGroup;
  ASSERT_FALSE(f.AddHash(Path("p/a.txt")));
  ASSERT_TRUE(svc_.Control("conflict", R"({"group":7,"path":"p/a.txt"})"));
  // The user saves again while the copy is being made and the rows dropped.
  mervox::upload::DeleteDBPathFunc dropAndEdit = [&](const base::Context& c, const std::string& p) {
    std::ofstream(Path("p/a.txt"), std::ios::app) << ", edited again";
    return s().deletePath(c, p);
  };
  base::Error err =
      mervox::upload::Item(ctx_, dropAndEdit, down_, token_, uploadURL_, Path("p/a.txt"), f);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(ConflictCopyOf(Path("p"), "a").empty());
  std::ifstream in(Path("p/a.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "alpha, mine, edited again");
  EXPECT_TRUE(table_.Versions("p/a.txt").empty());
  // The next walk finds the kept file as new and sends it.
  Printed out;
  auto w = Walk();
  EXPECT_FALSE(table_.Versions("p/a.txt").empty());
  (void)w;
}

// A folder the agent may not read: handed to the rule once, its contents
// skipped, and the walk goes on. The walk runs in a child process without
// privileges (the suite runs as root, for whom modes mean nothing).
TEST_F(Scenario, AnUnreadableFolderIsSkippedAndTheWalkGoesOn) {
  Write("u/secret.txt", "sierra");
  Write("w/whiskey.txt", "whiskey");
  ASSERT_EQ(::chmod(Path("u").c_str(), 0), 0);
  // The child needs the folder, the database and its side files.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  const std::string dbDir = fs::path(table_.dbPath()).parent_path().string();
  ASSERT_EQ(::chmod(dbDir.c_str(), 0777), 0);
  for (const auto& e : fs::directory_iterator(dbDir)) ASSERT_EQ(::chmod(e.path().c_str(), 0666), 0);
  testsupport::ChildOptions o;
  if (::geteuid() == 0) o.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : {std::string(LOCAL_WALK_HELPER), table_.dbPath(), root(), uploadURL_,
                               token_, std::to_string(kGroup)})
    o.args.push_back(a);
  auto child = testsupport::Child::Start(o);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  auto status = (*child)->Wait(base::seconds(120));
  ASSERT_TRUE(status && status->Exited(0)) << (*child)->Stderr();
  const std::string out = (*child)->Stdout();
  EXPECT_NE(out.find("walk: 1 \n"), std::string::npos) << out;
  EXPECT_FALSE(Current("u").Deleted);
  EXPECT_TRUE(Current("u").IsDir);
  EXPECT_TRUE(table_.Versions("u/secret.txt").empty()) << "its contents are skipped";
  EXPECT_EQ(Current("w/whiskey.txt").Hash, mervox::filehash::HashOfBytes("whiskey", "whiskey.txt"));
  ASSERT_EQ(::chmod(Path("u").c_str(), 0755), 0);
  Tree service = ServiceTree();
  EXPECT_TRUE(service.count("u"));
  EXPECT_TRUE(service.count("w/whiskey.txt"));
  EXPECT_FALSE(service.count("u/secret.txt"));
}

// An emptied folder with live rows: an unmounted drive. Nothing is deleted.
class Unmounted : public LocalSync {};

TEST_F(Unmounted, AnEmptyFolderRecordsNoDeletion) {
  for (int i = 0; i < 50; ++i) Write("f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
  Sync();
  Confirm();
  ASSERT_EQ(Rows().size(), 50u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::unlink(Path("f" + std::to_string(i) + ".txt").c_str()), 0);
  for (bool missing : {false, true}) {
    if (missing) {
      ASSERT_EQ(::rmdir(root().c_str()), 0);
    }
    const size_t mark = Mark();
    Printed out;
    base::ManualClock clock;
    auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
    base::Chan<std::string> status(1);
    base::Error err;
    std::thread phase([&, c = ctx] {
      err = s().scanDirs(c, false, "1", 50, down_, status, token_, uploadURL_, root());
    });
    // Once the hold has begun, step the clock until it has spoken three
    // times (the count before it runs under a lock request's time-out on the
    // same clock, so the clock stays put until then).
    for (int i = 0; i < 1000 && out.Text().find("no deletion recorded: " + root()) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int texts = 0;
    for (int i = 0; i < 100 && texts < 3; ++i) {
      clock.Advance(base::seconds(5));
      std::optional<std::string> text;
      base::Select()
          .Recv<std::string>(status, [&](std::optional<std::string> t) { text = std::move(t); })
          .Recv<base::Time>(base::After(base::milliseconds(200), base::RealClock()))
          .Wait();
      if (text) {
        EXPECT_EQ(*text, "Folder is empty or not mounted: " + root());
        ++texts;
      }
    }
    EXPECT_EQ(texts, 3);
    cancel();
    phase.join();
    EXPECT_EQ(err.Text(), "context canceled");
    for (const File& r : Rows()) EXPECT_FALSE(r.Deleted) << r.Path;
    EXPECT_TRUE(UploadsSince(mark).empty());
    EXPECT_EQ(ServiceTree().size(), 50u);
  }
}

// A phase held by an empty folder writes nothing while it waits: a process
// that is to end (its executable was replaced) may end meanwhile, although
// the phase began as work that must not be cut; once the end is pending the
// phase does not go on when the folder is back.
TEST_F(Unmounted, AHeldPhaseIsASafePointForTheEndOfTheProcess) {
  for (int i = 0; i < 3; ++i) Write("f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
  Sync();
  Confirm();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::unlink(Path("f" + std::to_string(i) + ".txt").c_str()), 0);
  auto points = std::make_shared<mervox::files::SafePoints>();
  s().safePoints = points;
  ASSERT_TRUE(points->Enter(&s()));
  Printed out;
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
  base::Chan<std::string> status(1);
  base::Error err;
  std::thread phase([&, c = ctx] {
    err = s().scanDirs(c, false, "1", 3, down_, status, token_, uploadURL_, root());
  });
  for (int i = 0; i < 1000 && out.Text().find("no deletion recorded: " + root()) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> exited{false};
  std::thread ending([&, c = ctx] { (void)points->ExitWhenQuiet(c, [&] { exited = true; }); });
  for (int i = 0; i < 3000 && !exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(exited) << "the end of the process waited for a phase that only holds";
  // The folder comes back: the phase does not go on.
  Write("f0.txt", "x0");
  for (int i = 0; i < 20; ++i) clock.Advance(base::seconds(5));
  cancel();
  phase.join();
  ending.join();
  EXPECT_EQ(err.Text(), "context canceled");
  for (const File& r : Rows()) EXPECT_FALSE(r.Deleted) << r.Path;
  s().safePoints.reset();
}

TEST_F(Unmounted, TheHoldEndsOnceTheFolderHoldsEntriesAgain) {
  for (const char* n : {"back.txt", "gone1.txt", "gone2.txt"}) Write(n, n);
  Sync();
  Confirm();
  fs::rename(Path("back.txt"), root() + "-back.txt");
  ASSERT_EQ(::unlink(Path("gone1.txt").c_str()), 0);
  ASSERT_EQ(::unlink(Path("gone2.txt").c_str()), 0);
  const size_t mark = Mark();
  Printed out;
  // From the real time on, so that the returned file's times lie behind it.
  base::ManualClock clock(base::Time::SystemNow());
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
  base::Chan<std::string> status(1);
  base::Error err;
  std::atomic<bool> ended{false};
  std::thread phase([&, c = ctx] {
    err = s().scanDirs(c, false, "1", 3, down_, status, token_, uploadURL_, root());
    ended = true;
  });
  for (int i = 0; i < 1000 && out.Text().find("no deletion recorded: " + root()) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Two ticks of the hold with the folder empty.
  int texts = 0;
  for (int i = 0; i < 100 && texts < 2; ++i) {
    clock.Advance(base::seconds(5));
    std::optional<std::string> text;
    base::Select()
        .Recv<std::string>(status, [&](std::optional<std::string> t) { text = std::move(t); })
        .Recv<base::Time>(base::After(base::milliseconds(200), base::RealClock()))
        .Wait();
    if (text && text->starts_with("Folder is empty or not mounted:")) ++texts;
  }
  ASSERT_EQ(texts, 2);
  EXPECT_FALSE(ended);
  // One file comes back: the next tick lets the check go on, whose
  // stability waits then run on the clock in small steps.
  fs::rename(root() + "-back.txt", Path("back.txt"));
  clock.Advance(base::seconds(5));
  for (int i = 0; i < 6000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.Advance(base::milliseconds(250));
  }
  cancel();
  phase.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(err) << err.Text() << "\n" << out.Text();
  EXPECT_FALSE(Current("back.txt").Deleted) << "no deletion for what came back";
  EXPECT_TRUE(Current("gone1.txt").Deleted);
  EXPECT_TRUE(Current("gone2.txt").Deleted);
  // The two deletions were sent (the file that came back was moved, so it
  // is sent again as changed, never as deleted).
  EXPECT_EQ(For(UploadsSince(mark), "gone1.txt").size(), 1u);
  EXPECT_EQ(For(UploadsSince(mark), "gone2.txt").size(), 1u);
  Tree service = ServiceTree();
  EXPECT_TRUE(service.count("back.txt"));
  EXPECT_FALSE(service.count("gone1.txt"));
  EXPECT_FALSE(service.count("gone2.txt"));
}

TEST(MountInfo, MountPointsBelowAFolder) {
  const std::string info =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 8:1 /data /home/u/Sync/ext rw - ext4 /dev/sda1 rw\n"
      "41 22 8:2 / /home/u/Sync/My\\040Drive rw - ext4 /dev/sdb1 rw\n"
      "42 22 8:3 / /home/u/Sync rw - ext4 /dev/sdc1 rw\n"
      "43 22 8:4 / /home/u/Syncother rw - ext4 /dev/sdd1 rw\n";
  EXPECT_EQ(mervox::files::MountPointsBelow(info, "/home/u/Sync"),
            (std::vector<std::string>{"/home/u/Sync/ext", "/home/u/Sync/My Drive"}));
}

// A drive mounted inside the folder (a bind mount here) that is unmounted,
// leaving its mount point with a placeholder file: nothing of the drive is
// recorded as deleted, and the check goes on once it is mounted again. The
// drive is unmounted while the run goes on, or between two runs (a reboot
// without the drive): the new run knows the mount point from the folder's
// database.
class UnmountedDrive : public LocalSync, public ::testing::WithParamInterface<bool> {
 protected:
  bool newRun() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Runs, UnmountedDrive, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "BeforeTheRunStarts" : "InTheRun";
                         });

TEST_P(UnmountedDrive, ADriveUnmountedInsideTheFolderRecordsNoDeletion) {
  mervox::fileinfo::testutil::TempDir drive;
  for (int i = 0; i < 5; ++i) drive.Write("d" + std::to_string(i) + ".txt", "on the drive");
  Write("top.txt", "top");
  ASSERT_EQ(::mkdir(Path("ext").c_str(), 0755), 0);
  if (::mount(drive.path().c_str(), Path("ext").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{Path("ext")};
  Sync();
  Confirm();
  ASSERT_FALSE(Current("ext/d0.txt").Deleted);
  ASSERT_FALSE(CheckRows("1")) << "the mounted drive is seen";

  // The engine's record of a new run: nothing of the last run but the table.
  if (newRun()) s().mounts = std::make_shared<mervox::files::MountWatch>();
  ASSERT_EQ(::umount2(Path("ext").c_str(), MNT_DETACH), 0);
  Write("ext/placeholder.txt", "under the mount point");
  const size_t mark = Mark();
  Printed out;
  base::ManualClock clock(base::Time::SystemNow());
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
  base::Chan<std::string> status(1);
  base::Error err;
  std::atomic<bool> ended{false};
  std::thread phase([&, c = ctx] {
    err = s().scanDirs(c, false, "1", 7, down_, status, token_, uploadURL_, root());
    ended = true;
  });
  for (int i = 0; i < 1000 && out.Text().find("not mounted, no deletion recorded:") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int texts = 0;
  for (int i = 0; i < 100 && texts < 2; ++i) {
    clock.Advance(base::seconds(5));
    std::optional<std::string> text;
    base::Select()
        .Recv<std::string>(status, [&](std::optional<std::string> t) { text = std::move(t); })
        .Recv<base::Time>(base::After(base::milliseconds(200), base::RealClock()))
        .Wait();
    if (text) {
      EXPECT_EQ(*text, "Folder is empty or not mounted: " + Path("ext"));
      ++texts;
    }
  }
  EXPECT_EQ(texts, 2) << out.Text();
  EXPECT_FALSE(ended);
  for (const File& r : Rows()) EXPECT_FALSE(r.Deleted) << r.Path;
  EXPECT_TRUE(UploadsSince(mark).empty());

  // Mounted again: the check goes on and finds everything in place.
  ASSERT_EQ(::mount(drive.path().c_str(), Path("ext").c_str(), nullptr, MS_BIND, nullptr), 0);
  clock.Advance(base::seconds(5));
  for (int i = 0; i < 6000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.Advance(base::milliseconds(250));
  }
  cancel();
  phase.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(err) << err.Text();
  for (const File& r : Rows()) EXPECT_FALSE(r.Deleted) << r.Path;
  EXPECT_EQ(ServiceTree().size(), 7u);
}

TEST_F(Unmounted, DeletionsAreRecordedWhileTheFolderHoldsAnything) {
  Write("a.txt", "one");
  Write("b.txt", "two");
  Sync();
  ASSERT_EQ(::unlink(Path("a.txt").c_str()), 0);
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_TRUE(Current("a.txt").Deleted);
  EXPECT_FALSE(Current("b.txt").Deleted);
  // An empty folder whose rows are all deleted already is simply empty.
  File b = Current("b.txt");
  b.Deleted = true;
  ASSERT_FALSE(s().updateItem(ctx_, b));
  ASSERT_EQ(::unlink(Path("b.txt").c_str()), 0);
  ASSERT_FALSE(CheckRows("1"));
}

// Done when: a folder of 1,000 files in 50 folders, walked once, leaves the
// service equal to it and a second walk uploads nothing; edits, deletions and
// additions then phases 1 to 4 leave them equal again.
class Whole : public LocalSync {};

std::string Content(int folder, int file) {
  std::string s = "folder " + std::to_string(folder) + " file " + std::to_string(file) + "\n";
  while (s.size() < static_cast<size_t>(100 + (folder * 37 + file * 11) % 1500)) s += s;
  return s;
}

TEST_F(Whole, AThousandFilesInFiftyFolders) {
  for (int d = 0; d < 50; ++d)
    for (int f = 0; f < 20; ++f)
      Write(fmt::format("d{:02}/{}f{:02}.txt", d, d % 5 == 0 ? "sub/" : "", f), Content(d, f));
  size_t mark = Mark();
  Sync();
  Tree folder = FolderTree();
  ASSERT_EQ(folder.size(), 1000u + 50u + 10u);
  EXPECT_EQ(ServiceTree(), folder);

  mark = Mark();
  Sync();
  EXPECT_TRUE(UploadsSince(mark).empty()) << "a second walk uploads nothing";

  Confirm();
  for (int d = 0; d < 5; ++d) {  // edits in place
    std::ofstream(Path(fmt::format("d{:02}/{}f03.txt", d + 1, "")), std::ios::trunc) << "edited " << d;
  }
  for (int f = 0; f < 4; ++f) ASSERT_EQ(::unlink(Path(fmt::format("d02/f{:02}.txt", f + 10)).c_str()), 0);
  fs::remove_all(Path("d07"));                                      // a whole folder
  Write("d03/added.txt", "added to an existing folder");            // additions
  Write("new/deeper/one.txt", "a new folder with a file");
  ASSERT_EQ(::unlink(Path("d04/f00.txt").c_str()), 0);               // a file becomes a folder
  Write("d04/f00.txt/inside.txt", "inside");
  fs::remove_all(Path("d05/sub"));                                  // a folder becomes a file
  Write("d05/sub", "sub is a file");
  Sync();
  EXPECT_EQ(ServiceTree(), FolderTree());
}

}  // namespace
}  // namespace e2e
