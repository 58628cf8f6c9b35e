// One item that cannot be handled as the others must not stop its folder: a
// file whose check outlasts the table lock's time-out. Phases 1 to 4 on a real folder and table against
// devservice.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/e2e/local_sync_fixture.hpp"

namespace e2e {
namespace {

using mervox::fileinfo::File;
using mervox::fileinfo::testutil::Printed;

// A table whose lock requests time out after 3 seconds (on the fixture's
// clock, as the stability check's waits).
class ShortLockSync : public LocalSync {
 protected:
  ShortLockSync() : LocalSync(base::seconds(3)) {}
};

// A new 520 MiB file: its stability check alone waits twice 3 seconds, so
// the check outlasts a lock held across it. The file is stored and uploaded,
// and the small file beside it (walked after it) syncs too.
TEST_F(ShortLockSync, LargeFileWhoseCheckOutlastsTheLockIsStoredAndTheRestSyncs) {
  const int64_t size = int64_t{520} << 20;
  {
    int fd = ::open(Path("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: no blocks written
    ::close(fd);
  }
  Write("small.txt", "beside the big one");
  Printed out;
  auto w = Walk();
  ASSERT_FALSE(w.err) << w.err.Text() << "\n" << out.Text();
  File big = Current("big.bin");
  EXPECT_EQ(big.Size, size);
  EXPECT_FALSE(big.Hash.empty());
  EXPECT_EQ(Current("small.txt").Size, 18);
  auto onService = ServiceEntry("big.bin");
  ASSERT_TRUE(onService) << out.Text();
  EXPECT_EQ(onService->value("Hash", std::string()), big.Hash);
  EXPECT_TRUE(ServiceEntry("small.txt"));
  // The next phase finds nothing to do.
  size_t mark = Mark();
  ASSERT_FALSE(CheckRows("4"));
  EXPECT_TRUE(UploadsSince(mark).empty());
}

// The walk rule writes only what is still on disk: a file appended to after
// it was read and hashed, before its row is written, is left for the next
// walk, which stores and sends what it then holds.
class WalkWrite : public LocalSync {};

TEST_F(WalkWrite, AFileChangedBeforeTheWriteIsLeftForTheNextWalk) {
  Write("grows.txt", "first");
  // A reader of the table holds the rule's write back: the rule reads beside
  // it and then waits for its exclusive lock.
  auto reader = s().DB->ReadGetDB(0, ctx_, "test reader", std::nullopt);
  ASSERT_TRUE(reader);
  Printed out;
  mervox::walk::Result w;
  std::thread walker([&] { w = Walk(); });
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = s().DB->Inspect(0).waitingWriters == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "the rule never asked for its write";
  std::ofstream(Path("grows.txt"), std::ios::app) << ", then more";
  reader->Release();
  walker.join();
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_NE(out.Text().find("updateWalkItem - item changed while it was checked, next cycle: " +
                            Path("grows.txt")),
            std::string::npos)
      << out.Text();
  EXPECT_TRUE(table_.Versions("grows.txt").empty()) << "a row of the content read before";
  EXPECT_FALSE(ServiceEntry("grows.txt"));

  ASSERT_FALSE(Walk().err);
  EXPECT_EQ(Current("grows.txt").Size, 16);
  EXPECT_EQ(ServiceTree(), FolderTree());
}

}  // namespace
}  // namespace e2e
