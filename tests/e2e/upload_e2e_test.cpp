// The upload pool against devservice: what each step sends, the size gate,
// and retries through the service's fault controls.
#include <thread>

#include "tests/e2e/local_sync_fixture.hpp"

namespace e2e {
namespace {

using mervox::fileinfo::File;
using mervox::fileinfo::testutil::Printed;

// Uploads single records, directly or through the pool, and checks the requests that reached the
// service. A test writes files, turns them into records with Record and takes a Mark before
// sending, so that UploadsSince returns just the requests of that step. Send runs one upload to
// its end on the calling thread, while the pool and the retry test work on other threads, with a
// manual clock that the test moves.
class Uploads : public LocalSync {
 protected:
  // The path must exist on disk when this is called. A top-level name has "." as its folder, which
  // is passed on as an empty string. A failure is only noted, and the test goes on with an empty
  // record.
  File Record(const std::string& rel) {
    auto n = mervox::fileinfo::New(ctx_, Path(rel), mervox::fileinfo::DirName(rel) == "."
                                                          ? ""
                                                          : mervox::fileinfo::DirName(rel),
                                   nullptr, true);
    EXPECT_TRUE(n.ok && n.file) << rel;
    File f = n.file.value_or(File{});
    f.GroupID = kGroup;
    f.Current = true;
    if (!f.IsDir) {
      EXPECT_FALSE(f.AddHash(Path(rel)));
    }
    return f;
  }
  base::Error Send(const File& f) {
    return mervox::upload::Item(ctx_, kKeepRows, down_, token_, uploadURL_, Path(f.Path), f);
  }
  // Reports success without deleting anything; a default Error means no error.
  const mervox::upload::DeleteDBPathFunc kKeepRows = [](const base::Context&, const std::string&) {
    return base::Error();
  };
};

TEST_F(Uploads, ContentTheServiceHoldsIsNeverSent) {
  Write("a.txt", "the same bytes");
  Write("b.txt", "the same bytes");
  size_t mark = Mark();
  ASSERT_FALSE(Send(Record("a.txt")));
  auto first = For(UploadsSince(mark), "a.txt");
  // The record goes alone first, then a second request brings the content.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[1].hasFile);

  mark = Mark();
  ASSERT_FALSE(Send(Record("b.txt")));
  auto second = UploadsSince(mark);
  ASSERT_EQ(second.size(), 1u) << "answered \"uploaded\" at step one";
  EXPECT_FALSE(second[0].hasFile);
  EXPECT_EQ(ServiceTree(), FolderTree());
}

TEST_F(Uploads, FoldersAndDeletionsCarryNoFilePart) {
  Mkdir("d");
  Write("gone.txt", "soon gone");
  ASSERT_FALSE(Send(Record("gone.txt")));
  // Taken while the file is still on disk; only the record is marked deleted.
  File deleted = Record("gone.txt");
  deleted.Deleted = true;
  size_t mark = Mark();
  ASSERT_FALSE(Send(Record("d")));
  ASSERT_FALSE(Send(deleted));
  auto ups = UploadsSince(mark);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].fields, (std::vector<std::string>{"dirname", "json"}));
  EXPECT_EQ(ups[1].fields, (std::vector<std::string>{"filename", "json"}));
  for (const Upload& u : ups) EXPECT_FALSE(u.hasFile);
  auto e = ServiceEntry("gone.txt");
  ASSERT_TRUE(e);
  // The service keeps the entry and marks it instead of dropping it.
  EXPECT_TRUE((*e)["Deleted"].get<bool>());
}

TEST_F(Uploads, TheSizeGateHoldsOnlyItemsAbove250MiB) {
  // Deletions carry no content, so records can claim any size.
  auto deletion = [&](const std::string& name, int64_t size) {
    File f;
    f.GroupID = kGroup;
    f.Current = true;
    f.Path = name;
    f.Name = name;
    f.Size = size;
    f.Deleted = true;
    f.Mode = 0644;
    return std::make_shared<const File>(f);
  };
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock));
  auto pool = mervox::upload::Client::New(ctx, kKeepRows, down_, token_, uploadURL_);
  // Whatever the test's outcome, the workers end before the clock goes.
  struct Stop {
    base::CancelFunc cancel;
    std::shared_ptr<mervox::upload::Client> pool;
    ~Stop() {
      // Cancelling comes first: a worker waiting at the gate sits on a clock that nobody moves any
      // more, so closing alone could block for good.
      cancel();
      (void)pool->CloseAndWait();
    }
  } stop{cancel, pool};
  // One byte above the limit, so the gate is shut from the start.
  pool->AddInFlightForTest(mervox::upload::kInFlightLimit + 1);

  size_t mark = Mark();
  ASSERT_FALSE(pool->AddFile(Path("exact"), deletion("exact", mervox::upload::kLargeItemSize)));
  // Waits for no gate: the upload ends without the clock moving.
  for (int i = 0; i < 1000 && (For(UploadsSince(mark), "exact").empty() ||
                               pool->InFlight() != mervox::upload::kInFlightLimit + 1);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pool->InFlight(), mervox::upload::kInFlightLimit + 1);
  ASSERT_EQ(For(UploadsSince(mark), "exact").size(), 1u);

  mark = Mark();
  ASSERT_FALSE(pool->AddFile(Path("larger"), deletion("larger", mervox::upload::kLargeItemSize + 1)));
  // The clock may move only once the worker is waiting on it; an earlier step would be lost to
  // that wait.
  ASSERT_TRUE(clock.WaitForPending(1)) << "the larger item waits on the gate";
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(clock.WaitForPending(1)) << "and looks again after 2 seconds";
  EXPECT_TRUE(For(UploadsSince(mark), "larger").empty());
  // Lowered before the clock moves, so that the next look already finds room.
  pool->AddInFlightForTest(-1);  // now exactly 1 GiB in flight: the gate opens
  clock.Advance(base::seconds(2));
  // Returns after the larger item is through, so the checks below see final numbers.
  EXPECT_FALSE(pool->CloseAndWait());
  EXPECT_EQ(For(UploadsSince(mark), "larger").size(), 1u);
  EXPECT_EQ(pool->InFlight(), mervox::upload::kInFlightLimit);
}

TEST_F(Uploads, ThirtyOneConnectionFailuresThenSuccessSignalOnce) {
  Write("a.txt", "retried");
  File f = Record("a.txt");
  ASSERT_TRUE(svc_.Control("fail", R"({"route":"uploadURL","status":502,"count":31})"));
  base::ManualClock clock;
  auto ctx = base::WithClock(ctx_, clock);
  Printed out;
  // Steps over each 2-second wait: then the item's watchdog and the wait are
  // pending on the clock, while a request is under way only the watchdog is.
  std::atomic<bool> done{false};
  // Written by the thread and read only after the join, so it needs no lock.
  base::Error err;
  std::thread t([&] {
    err = mervox::upload::Item(ctx, kKeepRows, down_, token_, uploadURL_, Path("a.txt"), f);
    done = true;
  });
  // The 20 ms limit lets the loop look at done again, since no second wait comes up after the last
  // request. Moving the clock with only the watchdog pending would use up its time during a live
  // request.
  while (!done)
    if (clock.WaitForPending(2, base::milliseconds(20)) && !done)
      clock.Advance(mervox::upload::kRetryWait);
  t.join();
  EXPECT_FALSE(err) << err.Text();
  const std::string text = out.Text();
  const std::string line = "uploadSingleFileEntry error: " + Path("a.txt") + " bad status: 502 Bad Gateway";
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("uploadSingleFileEntry error:", at + 1), std::string::npos) << "one line";
  EXPECT_EQ(down_.Len(), 1u) << "one network-down offer";
  auto ups = UploadsSince(0);
  // Indexes 0 to 30 are the refusals, 31 is the record and 32 the content.
  ASSERT_EQ(ups.size(), 33u) << "31 refused, then the record and the content";
  EXPECT_EQ(ups[30].status, 502);
  EXPECT_EQ(ups[32].status, 200);
  EXPECT_EQ(ServiceTree(), FolderTree());
}

}  // namespace
}  // namespace e2e
