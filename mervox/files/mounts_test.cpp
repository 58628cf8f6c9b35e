// MountWatch over the folder's real table, with the mount table and the
// places on disk given by the test: a drive mounted in one run and gone in
// the next, the rule for forgetting a mount point, the mount that holds the
// folder, and a database from before the table "mounts".
#include "mervox/files/mounts.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "mervox/files/server.hpp"
#include "mervox/files/testutil.hpp"

namespace mervox::files {
namespace {

using testutil::TableFixture;

// The places the watch looks at; a path that is not listed is not there.
class Disk {
 public:
  void Dir(const std::string& p, uint64_t dev = 1) { places_[p] = Place{true, true, false, dev}; }
  void Mount(const std::string& p, uint64_t dev) { places_[p] = Place{true, true, true, dev}; }
  void Remove(const std::string& p) { places_.erase(p); }
  MountSource Source() {
    return MountSource{[this] {
                         std::string text;
                         int id = 20;
                         for (const auto& [p, place] : places_)
                           if (place.mountRoot)
                             text += std::to_string(id++) + " 1 8:" + std::to_string(place.dev) +
                                     " / " + p + " rw - ext4 /dev/x rw\n";
                         return text;
                       },
                       [this](const std::string& p) {
                         auto it = places_.find(p);
                         return it == places_.end() ? Place{} : it->second;
                       }};
  }

 private:
  std::map<std::string, Place> places_;
};

class Mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), buf), nullptr);
    root_ = buf;
    parent_ = root_.substr(0, root_.rfind('/'));
    disk_.Mount("/", 1);
    disk_.Dir(root_);
    NewRun();
  }
  // A new engine run on the same database.
  void NewRun() { t_->s().mounts = std::make_shared<MountWatch>(disk_.Source()); }
  std::string Check() {
    auto r = t_->s().mountUnavailable(t_->ctx(), root_);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : "error";
  }
  std::vector<MountMark> Stored() {
    auto r = t_->s().loadMounts(t_->ctx());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<MountMark>{};
  }
  void Row(const std::string& path, bool dir = false, bool deleted = false) {
    File f = t_->Item(path, dir);
    f.Deleted = deleted;
    ASSERT_FALSE(t_->Insert(f));
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  fileinfo::testutil::TempDir dir_;
  std::string root_, parent_;
  Disk disk_;
  std::unique_ptr<TableFixture> t_ = std::make_unique<TableFixture>("sqlite3");
};

TEST_F(Mounts, ADriveUnmountedBeforeTheRunIsHeldUntilItIsMountedAgain) {
  Row("ext", true);
  Row("ext/d0.txt");
  disk_.Mount(At("ext"), 5);
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(Stored(), (std::vector<MountMark>{{0, "/", true}, {0, "ext", false}}));

  // A reboot without the drive: its mount point holds a placeholder.
  NewRun();
  disk_.Dir(At("ext"));
  EXPECT_EQ(Check(), At("ext"));
  EXPECT_EQ(Check(), At("ext")) << "every check holds";
  // Mounted again, under the device number of this boot.
  disk_.Mount(At("ext"), 9);
  EXPECT_EQ(Check(), "");
  NewRun();
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(Stored().size(), 2u);
}

// A remembered mount point that is not mounted is forgotten only when its
// directory is gone and no live row lies below it; otherwise it is held.
TEST_F(Mounts, ARememberedMountPointIsForgottenOnlyWhenGoneWithNothingLiveBelowIt) {
  struct Case {
    const char* name;
    bool dirThere;
    bool liveBelow;
    bool held;
  };
  for (const Case& c : {Case{"placeholder, live items", true, true, true},
                        Case{"placeholder, nothing live", true, false, true},
                        Case{"removed, live items", false, true, true},
                        Case{"removed, nothing live", false, false, false}}) {
    SCOPED_TRACE(c.name);
    t_ = std::make_unique<TableFixture>("sqlite3");
    disk_.Remove(At("ext"));
    NewRun();
    Row("ext", true);  // the mount point's own row never counts
    Row("ext/d0.txt", false, !c.liveBelow);
    // Live rows beside it, with names that begin like it.
    Row("ext2", true);
    Row("ext2/y.txt");
    Row("ext.txt");
    disk_.Mount(At("ext"), 5);
    ASSERT_EQ(Check(), "");

    NewRun();
    if (c.dirThere) {
      disk_.Dir(At("ext"));
    } else {
      disk_.Remove(At("ext"));
    }
    EXPECT_EQ(Check(), c.held ? At("ext") : "");
    bool stored = false;
    for (const MountMark& m : Stored()) stored = stored || m.Path == "ext";
    EXPECT_EQ(stored, c.held);
    // Once forgotten, a plain folder there is a folder like any other.
    NewRun();
    disk_.Dir(At("ext"));
    EXPECT_EQ(Check(), c.held ? At("ext") : "");
  }
}

TEST_F(Mounts, TheMountThatHoldsTheFolder) {
  Row("a.txt");
  // The folder is a mount itself; the next run finds it a plain folder.
  disk_.Mount(root_, 4);
  EXPECT_EQ(Check(), "");
  NewRun();
  disk_.Dir(root_);
  EXPECT_EQ(Check(), root_);
  disk_.Mount(root_, 6);
  EXPECT_EQ(Check(), "");
}

TEST_F(Mounts, AMountAddedAboveTheFolderHoldsItFromThenOn) {
  Row("a.txt");
  EXPECT_EQ(Check(), "");
  // A new partition for the folder's parent: the folder now lies on it.
  NewRun();
  disk_.Mount(parent_, 3);
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(Stored().front(), (MountMark{0, parent_, true}));
  // A run without it finds the folder on what lies beneath.
  NewRun();
  disk_.Dir(parent_);
  EXPECT_EQ(Check(), root_);
  disk_.Mount(parent_, 3);
  EXPECT_EQ(Check(), "");
}

TEST_F(Mounts, DeviceNumbersAreComparedWithinARunOnly) {
  Row("ext/d0.txt");
  disk_.Mount(At("ext"), 5);
  EXPECT_EQ(Check(), "");
  disk_.Mount(At("ext"), 6);
  EXPECT_EQ(Check(), At("ext")) << "another drive at the mount point";
  NewRun();
  EXPECT_EQ(Check(), "");
  disk_.Dir(root_, 2);
  EXPECT_EQ(Check(), root_) << "the folder on another device";
}

TEST_F(Mounts, ADatabaseFromBeforeTheTableOpensAndWorks) {
  // The fixture makes the tables the engine makes at its start ("files" and
  // those kept beside it), not "mounts".
  Row("ext", true);
  Row("ext/d0.txt");
  auto tables = [&] {
    auto lock = t_->s().DB->ReadGetDB(0, t_->ctx(), "tables", std::nullopt);
    EXPECT_TRUE(lock);
    std::vector<std::string> names;
    auto rows = lock->DB()->Query(
        t_->ctx(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    EXPECT_TRUE(rows);
    while (rows->Next()) names.push_back(rows->Values()[0].String());
    return names;
  };
  ASSERT_EQ(tables(), (std::vector<std::string>{"base_versions", "files", "service_skips"}));
  disk_.Mount(At("ext"), 5);
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(tables(),
            (std::vector<std::string>{"base_versions", "files", "mounts", "service_skips"}));
  EXPECT_EQ(t_->Rows().size(), 2u);
  NewRun();
  disk_.Dir(At("ext"));
  EXPECT_EQ(Check(), At("ext"));
}

}  // namespace
}  // namespace mervox::files
