// The walk after every row of the folder was thrown away (the engine's last
// reset), against devservice: the versions the rows had are kept, so that
// an unchanged file is not sent over another device's newer version, and a
// deletion made afterwards names the version the device had.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.hpp"
#include "tests/e2e/local_sync_fixture.hpp"

namespace e2e {
namespace {

class ResetWalk : public LocalSync {
 protected:
  // A change from another device.
  void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(svc_.Control(
        "put", base::Json{{"group", kGroup}, {"path", path}, {"content", content}}.dump()));
  }
};

TEST_F(ResetWalk, AfterAllRowsAreThrownAwayTheVersionsTheFolderHadStay) {
  // Another device's files, which this one has, and one of its own.
  ASSERT_NO_FATAL_FAILURE(Put("same.txt", "the first version"));
  ASSERT_NO_FATAL_FAILURE(Put("gone.txt", "to be deleted"));
  Write("same.txt", "the first version");
  Write("gone.txt", "to be deleted");
  Write("edited.txt", "mine");
  ASSERT_NO_FATAL_FAILURE(Sync());
  ASSERT_NO_FATAL_FAILURE(Confirm());
  // The other device changes same.txt; this one has not got it yet when its
  // rows are thrown away, and its user edits edited.txt.
  ASSERT_NO_FATAL_FAILURE(Put("same.txt", "the other device's second version"));
  ASSERT_FALSE(s().deleteAll(ctx_));
  Write("edited.txt", "mine, edited");

  const size_t mark = Mark();
  ASSERT_NO_FATAL_FAILURE(Sync());
  const auto uploads = UploadsSince(mark);
  EXPECT_TRUE(For(uploads, "same.txt").empty())
      << "the unchanged file went up over the newer version";
  EXPECT_TRUE(For(uploads, "gone.txt").empty());
  EXPECT_FALSE(For(uploads, "edited.txt").empty()) << "the edit was not sent";
  Tree folder = FolderTree();
  EXPECT_EQ(folder.size(), 3u) << "no conflict copy of a file nobody edited";
  Tree service = ServiceTree();
  EXPECT_EQ(service["same.txt"].size, 33) << "the newer version stays";
  EXPECT_EQ(service["edited.txt"], folder["edited.txt"]);

  // The user deletes the other device's file.
  ASSERT_EQ(::unlink(Path("gone.txt").c_str()), 0);
  ASSERT_FALSE(CheckRows("1"));
  EXPECT_EQ(ServiceTree().count("gone.txt"), 0u) << "the deletion was refused";
}

}  // namespace
}  // namespace e2e
