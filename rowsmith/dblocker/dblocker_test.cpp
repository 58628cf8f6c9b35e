/*
 * Exercises the store's reader/writer lock with SQLite, mock and Postgres drivers, mostly on a
 * ManualClock so that time-outs pass without real waiting. A request that has to wait would block
 * the test, so it runs on a Pending's thread while the test watches the lock through Inspect. The
 * usual sequence is to start a Pending, Await the expected queue counts, then release, cancel or
 * advance the clock, and finally Join and read the outcome. The debug test captures output in a
 * temporary file, and the stress test runs real threads with no time-outs.
 */
#include "rowsmith/dblocker/dblocker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/output.hpp"
#include "rowsmith/sqldb/pgtest.hpp"

namespace rowsmith::dblocker {
namespace {

using base::Error;
using base::ManualClock;
using base::seconds;
using std::chrono::milliseconds;
using structs::Value;

std::string TempDir() {
  std::string d = sqldb::pgtest::TempDir();
  EXPECT_FALSE(d.empty());
  return d;
}

// Waits (in real time, briefly) until cond holds.
template <typename F>
bool Eventually(F cond) {
  // Steady time is used because the conditions depend on other threads making progress, which the
  // ManualClock does not measure. The 20 seconds only bound a failing run; a condition that holds
  // returns at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A request made on a thread of its own; its outcome is read after Join().
class Pending {
 public:
  // The thread keeps `this` and a reference to the store, so the object must stay where it was
  // built and the store must outlive the request. The context and tag are copied.
  Pending(Store& s, bool exclusive, Context ctx, std::optional<base::Duration> timeout,
          std::string tag = "t")
      : t_([this, &s, exclusive, ctx, timeout, tag] {
          auto r = exclusive ? s.RWGetDB(0, ctx, tag, timeout) : s.ReadGetDB(0, ctx, tag, timeout);
          // Taken after the request has returned. Held across the request, mu_ would make Done()
          // block for as long as the lock is waited for.
          std::lock_guard lk(mu_);
          if (r.ok()) {
            lock_.emplace(std::move(*r));
          } else {
            err_ = r.error();
          }
          done_ = true;
        }) {}
  // Blocks until the request returns, so whatever ends its wait has to happen before the object
  // goes out of scope.
  ~Pending() {
    if (t_.joinable()) t_.join();
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  // Reads lock_ without mu_, so call it after Join() or once Done() has returned true; done_ is
  // set after lock_ in the same critical section.
  std::optional<Lock>& lock() { return lock_; }
  Error err() { return err_; }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<Lock> lock_;
  Error err_;
  // Declared last so that the mutex, flag and results exist before the thread starts using them.
  std::thread t_;
};

class LockStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests in these tests use root_ as their parent, not storeCtx_, so ending the store
    // reaches them through the store itself and not through their own parent.
    root_ = base::WithClock(Context::Background(), clock_);
    std::tie(storeCtx_, endStore_) = base::WithCancel(root_);
    auto s = Store::New(storeCtx_, "sqlite3", TempDir() + "/db.sqlite", seconds(120), false);
    ASSERT_TRUE(s.ok());
    store_ = *s;
  }
  void TearDown() override { endStore_(); }

  // Waits until the lock shows the given counts.
  void Await(int readers, bool writer, size_t waitingReaders, size_t waitingWriters) {
    // The four counts come from one Inspect call, but the failure message calls it again and may
    // print a later state. A failed ASSERT_TRUE returns from Await alone; the calling test goes
    // on.
    ASSERT_TRUE(Eventually([&] {
      auto s = store_->Inspect(0);
      return s.readers == readers && s.writer == writer && s.waitingReaders == waitingReaders &&
             s.waitingWriters == waitingWriters;
    })) << "readers "
        << store_->Inspect(0).readers << " writer " << store_->Inspect(0).writer << " waiting "
        << store_->Inspect(0).waitingReaders << "/" << store_->Inspect(0).waitingWriters;
  }

  // Declared first and therefore destroyed last, after the contexts and the store that run on it.
  ManualClock clock_;
  Context root_ = Context::Background();
  Context storeCtx_ = Context::Background();
  base::CancelFunc endStore_;
  std::shared_ptr<Store> store_;
};

TEST_F(LockStore, ReadersShareAndAWriterWaitsForAllOfThem) {
  auto r1 = store_->ReadGetDB(0, root_, "selectItems", seconds(120));
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  auto r2 = store_->ReadGetDB(0, root_, "selectItemsCount", seconds(120));  // at once
  ASSERT_TRUE(r2.ok());
  EXPECT_NE(r1->DB(), r2->DB());  // a connection per holding
  Pending w(*store_, true, root_, seconds(120));
  Await(2, false, 0, 1);
  r1->Release();
  Await(1, false, 0, 1);
  // DispatchLocked grants a writer only at zero readers, so with r1 gone and r2 still holding, the
  // count of 1 keeps it queued.
  EXPECT_FALSE(w.Done());
  // Readers drop to 0 with no reader queued, so the writer is taken without the random draw and
  // the result is certain.
  r2->Release();
  w.Join();
  ASSERT_TRUE(w.lock().has_value()) << w.err().Text();
  Await(0, true, 0, 0);
  // A reader now waits for the writer.
  Pending r3(*store_, false, root_, seconds(120));
  Await(0, true, 1, 0);
  w.lock()->Release();
  r3.Join();
  EXPECT_TRUE(r3.lock().has_value());
}

TEST_F(LockStore, WriterTimesOutWhileReadersHold) {
  auto r1 = store_->ReadGetDB(0, root_, "a", seconds(120));
  ASSERT_TRUE(r1.ok());
  Pending w(*store_, true, root_, seconds(10));
  // The clock may move only once the writer is queued. A time-out created after the advance would
  // count from the new time and never pass, leaving Join() blocked.
  Await(1, false, 0, 1);
  clock_.Advance(seconds(10));
  w.Join();
  EXPECT_FALSE(w.lock().has_value());
  EXPECT_EQ(w.err().Text(), "context deadline exceeded");
  Await(1, false, 0, 0);  // the reader keeps its lock
  EXPECT_FALSE(r1->DB()->Exec(root_, "SELECT 1").error());
}

TEST_F(LockStore, OverlappingReadersHoldAWriterOffUntilItsTimeout) {
  auto r1 = store_->ReadGetDB(0, root_, "a", seconds(120));
  ASSERT_TRUE(r1.ok());
  Pending w(*store_, true, root_, seconds(30));
  Await(1, false, 0, 1);
  for (int i = 0; i < 3; i++) {  // a new reader comes before the old one leaves
    // Granted at once although a writer waits, because DispatchLocked skips the writer queue while
    // readers is above 0. The count goes 1, 2, 1 in each round and never reaches 0.
    auto next = store_->ReadGetDB(0, root_, "b", seconds(120));
    ASSERT_TRUE(next.ok());
    r1->Release();
    *r1 = std::move(*next);
    clock_.Advance(seconds(9));
  }
  // Three rounds of 9 seconds plus these 3 make 30, exactly the writer's time-out.
  clock_.Advance(seconds(3));
  w.Join();
  EXPECT_EQ(w.err().Text(), "context deadline exceeded");
}

TEST_F(LockStore, HolderLosesTheLockAtItsTimeoutAndCannotCommit) {
  auto w1 = store_->RWGetDB(0, root_, "updateItemFromMap", seconds(120));
  ASSERT_TRUE(w1.ok());
  ASSERT_FALSE(
      (*w1)->Exec(root_, "CREATE TABLE files (id INTEGER PRIMARY KEY, file_id INT)").error());
  // An immediate transaction takes SQLite's write lock at its start. It outlives the loss of the
  // store's lock, which gives the next holder's transaction something to wait for.
  auto tx = (*w1)->Begin(root_, {.immediate = true});
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_FALSE((*tx)->Exec(root_, "INSERT INTO files (file_id) VALUES (1)").error());

  Pending w2(*store_, true, root_, seconds(300));
  Await(0, true, 0, 1);
  // w2 asked for 300 seconds, so 180 remain when w1's 120 run out, and it is granted instead of
  // expiring too.
  clock_.Advance(seconds(120));  // w1's time-out: forced release
  w2.Join();
  ASSERT_TRUE(w2.lock().has_value()) << w2.err().Text();

  // The new holder's write transaction waits on SQLite's lock until the old
  // holder's transaction is gone; the old holder is refused at COMMIT.
  std::atomic<int64_t> seen{-1};
  std::thread next([&] {
    auto tx2 = w2.lock()->DB()->Begin(root_, {.immediate = true});
    ASSERT_TRUE(tx2.ok()) << tx2.error().Text();
    auto max = (*tx2)->QueryRow(root_, "SELECT COUNT(*) FROM files");
    // -1 means nothing was read yet and -2 a failed query, so either one fails the later
    // comparison with 0.
    seen = max.ok() ? max->AsInt() : -2;
    ASSERT_FALSE((*tx2)->Exec(root_, "INSERT INTO files (file_id) VALUES (1)").error());
    EXPECT_FALSE((*tx2)->Commit());
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(seen.load(), -1);  // still waiting for the old transaction
  // Has to come before the join: the other thread's transaction can begin only after this refused
  // commit has given up SQLite's write lock.
  Error commit = (*tx)->Commit();
  EXPECT_EQ(commit.Text(), "context deadline exceeded");
  next.join();
  EXPECT_EQ(seen.load(), 0);  // the old write never became visible
  // No new transaction can start on the old handle.
  EXPECT_EQ((*w1)->Begin(root_).error().Text(), "context deadline exceeded");
  auto count = w2.lock()->DB()->QueryRow(root_, "SELECT COUNT(*) FROM files");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->AsInt(), 1);  // one row, one file_id handed out once
}

// A holder whose lock was taken back at its time-out runs no statement at
// all, inside a transaction or outside one, while the next holder works.
TEST_F(LockStore, HolderThatLostItsLockRunsNoStatement) {
  auto setup = store_->RWGetDB(0, root_, "setup", seconds(120));
  ASSERT_TRUE(setup.ok());
  ASSERT_FALSE(
      (*setup)->Exec(root_, "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT)").error());
  ASSERT_FALSE((*setup)->Exec(root_, "INSERT INTO files (path) VALUES ('a.txt')").error());
  // Without this release the next request, made on the same thread, would wait behind setup on a
  // clock that nobody advances.
  setup->Release();

  auto old = store_->RWGetDB(0, root_, "deleteItem", milliseconds(50));
  ASSERT_TRUE(old.ok());
  auto tx = (*old)->Begin(root_);
  ASSERT_TRUE(tx.ok());
  // Built in place by guaranteed copy elision, so the `this` held by its thread stays valid; a
  // Pending cannot be moved.
  auto next = Pending(*store_, true, root_, seconds(120), "updateItem");
  Await(0, true, 0, 1);
  clock_.Advance(milliseconds(50));  // the old holder's time-out
  next.Join();
  ASSERT_TRUE(next.lock().has_value()) << next.err().Text();

  // The calls below pass root_, which is still live, so the deadline error comes from the guard
  // that Get put on the connection and not from the context argument.
  const std::string lost = "context deadline exceeded";
  EXPECT_EQ((*old)->Exec(root_, "DELETE FROM files").error().Text(), lost);
  EXPECT_EQ((*old)->Query(root_, "SELECT path FROM files").error().Text(), lost);
  EXPECT_EQ((*old)->QueryRow(root_, "SELECT COUNT(*) FROM files").error().Text(), lost);
  EXPECT_EQ((*tx)->Exec(root_, "DELETE FROM files").error().Text(), lost);
  EXPECT_EQ((*tx)->Query(root_, "SELECT path FROM files").error().Text(), lost);
  EXPECT_EQ((*tx)->Commit().Text(), lost);

  // The next holder's work stands.
  auto& db = next.lock()->DB();
  ASSERT_FALSE(db->Exec(root_, "INSERT INTO files (path) VALUES ('b.txt')").error());
  auto count = db->QueryRow(root_, "SELECT COUNT(*) FROM files");
  ASSERT_TRUE(count.ok()) << count.error().Text();
  // a.txt from the setup plus b.txt. Had one of the refused DELETEs run, the count would be 1.
  EXPECT_EQ(count->AsInt(), 2);
}

TEST_F(LockStore, WritersAreGrantedInTheOrderTheyCame) {
  auto first = store_->RWGetDB(0, root_, "first", std::nullopt);
  ASSERT_TRUE(first.ok());
  std::vector<std::unique_ptr<Pending>> queue;
  for (size_t i = 0; i < 4; i++) {
    queue.push_back(std::make_unique<Pending>(*store_, true, root_, std::nullopt));
    // Waiting for i + 1 queued writers before starting the next thread fixes the order of arrival,
    // which thread start order alone would not.
    Await(0, true, 0, i + 1);
  }
  first->Release();
  for (auto& p : queue) {
    // This is the check of the order. A writer granted ahead of p would keep its lock, since only
    // p is released below, and p would use up the 20 seconds.
    ASSERT_TRUE(Eventually([&] { return p->Done(); }));
    ASSERT_TRUE(p->lock().has_value());
    for (auto& other : queue) {
      if (other != p && !other->Done()) {
        EXPECT_FALSE(other->lock().has_value());
      }
    }
    p->lock()->Release();
  }
}

TEST_F(LockStore, IdleLockPicksEitherKindAtRandom) {
  int readerFirst = 0, writerFirst = 0;
  // Stops as soon as both outcomes have been seen. With an even draw, 60 trials that all go the
  // same way have a chance of 2^-59.
  for (int trial = 0; trial < 60 && (readerFirst == 0 || writerFirst == 0); trial++) {
    auto hold = store_->RWGetDB(0, root_, "hold", std::nullopt);
    ASSERT_TRUE(hold.ok());
    Pending r(*store_, false, root_, std::nullopt);
    Pending w(*store_, true, root_, std::nullopt);
    // Both kinds must be queued before the release; with just one waiting, DispatchLocked makes no
    // draw.
    Await(0, true, 1, 1);
    hold->Release();
    ASSERT_TRUE(Eventually([&] { return r.Done() || w.Done(); }));
    if (r.Done()) {
      readerFirst++;
      EXPECT_FALSE(w.Done());
      r.Join();
      r.lock()->Release();
    } else {
      writerFirst++;
      EXPECT_FALSE(r.Done());
      w.Join();
      w.lock()->Release();
    }
    // The winner's release has dispatched the loser, so both joins return. Resetting the locks
    // afterwards frees the database for the next trial.
    r.Join();
    w.Join();
    r.lock().reset();
    w.lock().reset();
  }
  EXPECT_GT(readerFirst, 0);
  EXPECT_GT(writerFirst, 0);
}

TEST_F(LockStore, RequestWithoutTimeoutEndsWithItsParent) {
  auto hold = store_->RWGetDB(0, root_, "hold", std::nullopt);
  ASSERT_TRUE(hold.ok());
  auto [parent, cancel] = base::WithCancel(root_);
  Pending w(*store_, true, parent, std::nullopt);
  Await(0, true, 0, 1);
  // Without a time-out Get uses a plain cancellable context for both requests, so there is no
  // deadline for the clock to reach and hold keeps its lock.
  clock_.Advance(base::hours(100));  // no time-out: nothing happens
  EXPECT_FALSE(w.Done());
  cancel();
  w.Join();
  EXPECT_EQ(w.err().Text(), "context canceled");
  Await(0, true, 0, 0);  // the lock state is unchanged
}

TEST_F(LockStore, ReleaseTwiceHasNoFurtherEffect) {
  auto r1 = store_->ReadGetDB(0, root_, "a", std::nullopt);
  auto r2 = store_->ReadGetDB(0, root_, "b", std::nullopt);
  ASSERT_TRUE(r1.ok() && r2.ok());
  base::CancelFunc release = r1->ReleaseFunc();
  release();
  release();
  r1->Release();
  // The first call took readers from 2 to 1 and ended the request. If a repeated call counted
  // again, this would show 0.
  Await(1, false, 0, 0);                        // r2 still counts
  std::thread other([release] { release(); });  // from another thread
  other.join();
  Await(1, false, 0, 0);
}

TEST_F(LockStore, StoreEndFailsEverythingAndClosesTheDatabase) {
  auto holder = store_->RWGetDB(0, root_, "hold", std::nullopt);
  ASSERT_TRUE(holder.ok());
  EXPECT_TRUE(store_->Inspect(0).open);
  Pending waiting(*store_, false, root_, seconds(120));
  Await(0, true, 1, 0);
  // The waiting reader's parent is still live and its 120 seconds have not started to pass, so its
  // error can only come from the end of the store.
  endStore_();
  waiting.Join();
  EXPECT_EQ(waiting.err().Text(), "context canceled");
  EXPECT_FALSE(store_->Inspect(0).open);
  // The holder's handle now gets the closed-database error.
  EXPECT_EQ((*holder)->Exec(root_, "SELECT 1").error().Text(), "sql: database is closed");
  // Every later request fails at once.
  auto later = store_->ReadGetDB(0, root_, "later", std::nullopt);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), "context canceled");
  // Database 7 was never requested. Get sees that the store has ended before it creates a group,
  // so the answer does not depend on an existing lock.
  auto otherDb = store_->RWGetDB(7, root_, "later", std::nullopt);
  EXPECT_EQ(otherDb.error().Text(), "context canceled");
}

TEST_F(LockStore, ParentCancelledWhileWaiting) {
  auto hold = store_->ReadGetDB(0, root_, "hold", std::nullopt);
  ASSERT_TRUE(hold.ok());
  auto [parent, cancel] = base::WithCancel(root_);
  cancel();
  // The parent has ended before the request is made, so RequestEnded runs at registration and the
  // request never joins writeQ. That is why this call can return on the test's own thread while
  // hold keeps the lock.
  auto r = store_->RWGetDB(0, parent, "late", seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "context canceled");
  Await(1, false, 0, 0);
}

TEST(LockStoreDrivers, UnknownDriverFailsEachGrantAndFreesTheLock) {
  auto s = Store::New(Context::Background(), "SQLite3", "x", seconds(120), false);
  ASSERT_TRUE(s.ok());  // accepted here, refused when a request is granted
  // Driver names are compared with case, so "SQLite3" is refused. The second round shows that the
  // first gave its lock back; otherwise it would report the deadline instead of the driver error.
  for (int i = 0; i < 2; i++) {
    auto r = (*s)->RWGetDB(0, Context::Background(), "createTable", seconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Store error: database type not implemented: SQLite3 ");
  }
  EXPECT_FALSE((*s)->Inspect(0).writer);
}

TEST(LockStoreDrivers, OpenFailureIsRetriedByTheNextRequest) {
  std::string dir = TempDir();
  auto s =
      Store::New(Context::Background(), "sqlite3", dir + "/sub/db.sqlite", seconds(120), false);
  ASSERT_TRUE(s.ok());
  auto r = (*s)->RWGetDB(0, Context::Background(), "createTable", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unable to open database file");
  // SQLite creates a missing file but not a missing directory, so this is all the second attempt
  // needs. That request has no time-out and would hang if the failed one had kept the lock.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  auto again = (*s)->RWGetDB(0, Context::Background(), "createTable", std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().Text();
}

TEST(LockStoreDrivers, MockAndPostgres) {
  auto dsn = sqldb::pgtest::FreshSchema();
  ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
  for (auto [driver, source] :
       {std::pair<std::string, std::string>{"mock", ""}, {"postgres", *dsn}}) {
    base::ManualClock clock;
    Context ctx = base::WithClock(Context::Background(), clock);
    auto [storeCtx, end] = base::WithCancel(ctx);
    auto s = Store::New(storeCtx, driver, source, seconds(120), false);
    ASSERT_TRUE(s.ok());
    {
      auto w = (*s)->RWGetDB(0, ctx, "createTable", seconds(120));
      ASSERT_TRUE(w.ok()) << driver << ": " << w.error().Text();
      ASSERT_FALSE((*w)->Exec(ctx, "CREATE TABLE k (n INT)").error()) << driver;
      auto tx = (*w)->Begin(ctx, {.immediate = true});
      ASSERT_TRUE(tx.ok());
      ASSERT_FALSE((*tx)->Exec(ctx, "INSERT INTO k VALUES (?)", {Value(int64_t{1})}).error());
      // CREATE TABLE ran outside the transaction and stays, while the INSERT is lost with the
      // refused commit. That is why the later count finds the table with 0 rows.
      clock.Advance(seconds(120));  // taken back before the commit
      EXPECT_EQ((*tx)->Commit().Text(), "context deadline exceeded") << driver;
    }
    // These time-outs start at the advanced clock, at 120 seconds, and so end at 240; the readers
    // are live until the store ends.
    auto r1 = (*s)->ReadGetDB(0, ctx, "selectItems", seconds(120));
    auto r2 = (*s)->ReadGetDB(0, ctx, "selectItems", seconds(120));
    ASSERT_TRUE(r1.ok() && r2.ok());
    auto n = (*r2)->QueryRow(ctx, "SELECT COUNT(*) FROM k");
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(n->AsInt(), 0) << driver;
    end();
    EXPECT_TRUE((*r1)->Exec(ctx, "SELECT 1").error().Is(sqldb::ErrClosed())) << driver;
  }
}

// Standard output of the process, captured while alive.
class CaptureStdout {
 public:
  CaptureStdout() {
    char tmpl[] = "/tmp/dblocker-out-XXXXXX";
    // mkstemp writes the real name into tmpl, so the path is copied afterwards.
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    old_ = base::Stdout().Fd();
    base::Stdout().SetFd(fd_);
  }
  ~CaptureStdout() {
    // Restored before the close, so that base::Stdout() is never left with a closed descriptor.
    base::Stdout().SetFd(old_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() {
    // A separate open has its own file position, so reading the text so far does not disturb later
    // writes through fd_.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_, old_;
  std::string path_;
};

TEST(LockStoreDebug, LinesAndTicker) {
  base::ManualClock clock;
  Context ctx = base::WithClock(Context::Background(), clock);
  {
    CaptureStdout out;
    auto s = Store::New(ctx, "mock", "", seconds(120), false);
    ASSERT_TRUE(s.ok());
    auto w = (*s)->RWGetDB(0, ctx, "createTable", seconds(120));
    ASSERT_TRUE(w.ok());
    clock.Advance(seconds(10));
    EXPECT_EQ(out.Text(), "");  // debug off: nothing
  }
  CaptureStdout out;
  auto [storeCtx, end] = base::WithCancel(ctx);
  auto s = Store::New(storeCtx, "mock", "", seconds(120), true);
  ASSERT_TRUE(s.ok());
  auto w = (*s)->RWGetDB(0, ctx, "createTable", seconds(120));
  ASSERT_TRUE(w.ok());
  // Uses database 1 because database 0 is held by the writer above, and a wait on this thread
  // would never end.
  auto r = (*s)->ReadGetDB(1, ctx, "selectItems", seconds(120));
  ASSERT_TRUE(r.ok());
  r->Release();  // its ticker stops
  // Each tick arms the next one from the clock's current time, so the clock moves in single steps
  // of 2 seconds.
  clock.Advance(seconds(2));
  clock.Advance(seconds(2));
  w->Release();
  clock.Advance(seconds(2));
  // The ticks fall at 2 and 4 seconds, and the advance to 6 prints nothing because w was released.
  // The double space after "RWGetDB:" is one from the literal and one that Println puts between
  // its arguments.
  EXPECT_EQ(out.Text(),
            "dblocker RWGetDB:  createTable\n"
            "dblocker ReadGetDB: selectItems\n"
            "dblocker ticker count (0) duration (2s): createTable \n"
            "dblocker ticker count (1) duration (4s): createTable \n");
  end();
}

// Many threads, real time, no time-outs: a writer is always alone.
TEST(LockStoreStress, WritersAreAlone) {
  auto s = Store::New(Context::Background(), "mock", "", std::nullopt, false);
  ASSERT_TRUE(s.ok());
  std::atomic<int> readers{0}, writers{0}, violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; i++) {
        // One request in three writes: 50 of each thread's 150, so 400 writes against 800 reads,
        // with threads offset by t so that both kinds meet.
        bool write = (i + t) % 3 == 0;
        auto l = write ? (*s)->RWGetDB(0, Context::Background(), "w", std::nullopt)
                       : (*s)->ReadGetDB(0, Context::Background(), "r", std::nullopt);
        if (!l.ok()) {
          violations++;
          continue;
        }
        if (write) {
          // Writers and readers both raise their own counter before reading the other's. With
          // these sequentially consistent atomics, at least one side of an overlapping pair sees
          // the other.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
          std::this_thread::yield();
          writers.fetch_sub(1);
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) violations++;
          std::this_thread::yield();
          readers.fetch_sub(1);
        }
        // The counters drop before the release. In the other order the next holder could start
        // while this one was still counted and report a false violation.
        l->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  auto snap = (*s)->Inspect(0);
  EXPECT_EQ(snap.readers, 0);
  EXPECT_FALSE(snap.writer);
}

}  // namespace
}  // namespace rowsmith::dblocker
