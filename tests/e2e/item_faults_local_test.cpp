// One item that cannot be handled as the others must not stop its folder: a
// file whose check outlasts the table lock's time-out, and a file the service
// refuses every time. Phases 1 to 4 on a real folder and table against
// devservice.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "mervox/network/errors.hpp"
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

// A file the service refuses every time, beside files that must sync.
class RefusedUpload : public LocalSync {
 protected:
  void Refuse(const std::string& path, bool lift = false) {
    ASSERT_TRUE(svc_.Control(
        "refuse", base::Json{{"group", kGroup}, {"path", path}, {"lift", lift}}.dump()));
  }
  static bool Says(const std::string& out, const std::string& path) {
    return out.find("upload failed - left for the next cycle: " + path + " bad status: 422") !=
           std::string::npos;
  }
};

// A new file found by the walk: the line names it, no row is kept for it,
// the files walked before and after it are uploaded and the phase ends
// without error. Once the service takes it, the next walk sends it.
TEST_F(RefusedUpload, ANewFileIsLeftForTheNextCycleAndTheWalkGoesOn) {
  Write("a.txt", "alpha");
  Write("m/refused.txt", "never taken");
  Write("m/n.txt", "november");
  Write("z.txt", "zulu");
  ASSERT_NO_FATAL_FAILURE(Refuse("m/refused.txt"));
  Printed out;
  auto w = Walk();
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_TRUE(Says(out.Text(), Path("m/refused.txt"))) << out.Text();
  Tree expected = FolderTree();
  expected.erase("m/refused.txt");
  EXPECT_EQ(ServiceTree(), expected);
  EXPECT_TRUE(table_.Versions("m/refused.txt").empty()) << "no row: the next walk finds it as new";
  ASSERT_FALSE(CheckRows("4"));

  ASSERT_NO_FATAL_FAILURE(Refuse("m/refused.txt", true));
  ASSERT_FALSE(CheckRows("1"));
  ASSERT_FALSE(Walk().err);
  EXPECT_EQ(ServiceTree(), FolderTree());
  EXPECT_FALSE(table_.Versions("m/refused.txt").empty());
}

// A synced file edited in place, sent by the stored-row check: its row goes
// back to the stored version and the rows after it are still checked. Once
// the service takes it, the next check finds the edit again and sends it.
TEST_F(RefusedUpload, AnEditedFileGoesBackToItsStoredVersionAndTheCheckGoesOn) {
  Write("b.txt", "bravo");
  Write("c.txt", "charlie");
  Sync();
  Confirm();
  const File stored = Current("b.txt");
  Write("b.txt", "bravo, edited");
  Write("c.txt", "charlie, edited");
  ASSERT_NO_FATAL_FAILURE(Refuse("b.txt"));
  Printed out;
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_TRUE(Says(out.Text(), Path("b.txt"))) << out.Text();
  const File now = Current("b.txt");
  EXPECT_EQ(now.Hash, stored.Hash);
  EXPECT_EQ(now.Size, stored.Size);
  EXPECT_EQ(now.ServerUpdatedAt, stored.ServerUpdatedAt);
  EXPECT_FALSE(now.LocalUpdatedAt.After(now.ServerUpdatedAt)) << "no change pending";
  EXPECT_EQ(ServiceTree().at("c.txt"), FolderTree().at("c.txt")) << "the next row was sent";
  EXPECT_NE(ServiceTree().at("b.txt"), FolderTree().at("b.txt"));

  ASSERT_NO_FATAL_FAILURE(Refuse("b.txt", true));
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_EQ(ServiceTree(), FolderTree());
  EXPECT_EQ(Current("b.txt").Size, 13);
}

// Failures that are not the item's alone still end the phase as before.
TEST_F(RefusedUpload, OtherFailuresStillEndTheWalk) {
  struct Case {
    const char* control;
    const char* body;
  };
  int n = 0;
  for (const Case& c : {Case{"fail", R"({"route":"uploadURL","status":403,"count":1000})"},
                        Case{"fail", R"({"route":"uploadURL","status":401,"count":1000})"},
                        Case{"fail", R"({"route":"uploadURL","status":500,"count":1000})"}}) {
    SCOPED_TRACE(c.body);
    Write("f" + std::to_string(++n) + ".txt", "fox");
    ASSERT_TRUE(svc_.Control(c.control, c.body));
    auto w = Walk();
    EXPECT_TRUE(w.err) << "the walk went on";
    ASSERT_TRUE(svc_.Control("fail", R"({"route":"uploadURL","status":200,"count":0})"));
  }
}

TEST(IsItemFailure, OnlyRefusalsOfTheItemItself) {
  struct Case {
    base::Error err;
    bool item;
  };
  const Case cases[] = {
      {mervox::network::BadStatus(422), true},
      {mervox::network::BadStatus(413), true},
      {mervox::network::BadStatus(415), true},
      {base::Error::New("file upload error"), true},
      {base::Error(), false},
      {mervox::network::BadStatus(400), false},  // connection-class: retried
      {mervox::network::BadStatus(429), false},
      {mervox::network::BadStatus(401), false},
      {mervox::network::BadStatus(403), false},
      {mervox::network::BadStatus(404), false},
      {mervox::network::BadStatus(500), false},
      {base::Canceled(), false},
      {base::Error(base::ErrorKind::Generic, "unknown upload response type: later"), false},
      // Classified by kind, not by a text that merely quotes a status.
      {base::Error(base::ErrorKind::Generic, "open /x/bad status: 422 Unprocessable Entity"),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(mervox::upload::IsItemFailure(c.err), c.item) << c.err.Text();
}

}  // namespace
}  // namespace e2e
