// MountWatch over the folder's real table, with the mount table and the
// places on disk given by the test: a drive mounted in one run and gone in
// the next, the rule for forgetting a mount point, the mount that holds the
// folder, and a database from before the table "mounts".
#include "mervox/files/mounts.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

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

// A drive unmounted and mounted again within one run gets a new device
// number; once it is a mount again it is taken, as a new run would take
// it. So is the folder itself when it is a mount, and when the drive that
// holds it comes back.
TEST_F(Mounts, AMountThatIsAMountAgainIsTakenWhateverItsDeviceNumber) {
  Row("ext/d0.txt");
  disk_.Mount(At("ext"), 5);
  EXPECT_EQ(Check(), "");
  disk_.Dir(At("ext"));
  EXPECT_EQ(Check(), At("ext")) << "unmounted: held";
  disk_.Mount(At("ext"), 6);
  EXPECT_EQ(Check(), "") << "mounted again under another number";
  disk_.Mount(At("ext"), 7);
  EXPECT_EQ(Check(), "") << "and again, without a look in between";

  disk_.Mount(root_, 4);
  NewRun();
  EXPECT_EQ(Check(), "");
  disk_.Dir(root_);
  EXPECT_EQ(Check(), root_) << "the folder, a mount, unmounted: held";
  disk_.Mount(root_, 8);
  EXPECT_EQ(Check(), "") << "the folder mounted again";

  // A folder on a drive mounted above it, in a table of its own.
  t_ = std::make_unique<TableFixture>("sqlite3");
  Row("a.txt");
  disk_.Dir(root_, 3);
  disk_.Mount(parent_, 3);
  NewRun();
  EXPECT_EQ(Check(), "");
  disk_.Dir(parent_);
  disk_.Dir(root_, 1);
  EXPECT_EQ(Check(), root_) << "the drive that holds the folder unmounted: held";
  disk_.Mount(parent_, 9);
  disk_.Dir(root_, 9);
  EXPECT_EQ(Check(), "") << "that drive mounted again";
}

// The same with real mounts: a tmpfs in the folder, synced, unmounted, and
// mounted again under a new device number (another tmpfs took the old one
// meanwhile); and the folder itself a tmpfs. Mounting needs root, which CI
// is.
TEST_F(Mounts, ARealTmpfsMountedAgainIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  t_->s().mounts = std::make_shared<MountWatch>();
  Row("ext", true);
  Row("ext/d0.txt");
  const std::string ext = At("ext"), decoy = At("decoy");
  ASSERT_TRUE(std::filesystem::create_directory(ext));
  ASSERT_TRUE(std::filesystem::create_directory(decoy));
  struct Unmount {
    std::vector<std::string> points;
    ~Unmount() {
      for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
  } unmount;
  auto mount = [&](const std::string& at) {
    const int r = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k");
    if (r == 0) unmount.points.push_back(at);
    return r == 0;
  };
  auto dev = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_dev;
  };
  auto umount = [&](const std::string& at) {
    ASSERT_EQ(::umount2(at.c_str(), 0), 0) << at << ": " << std::strerror(errno);
    std::erase(unmount.points, at);
  };

  ASSERT_TRUE(mount(ext)) << std::strerror(errno);
  const dev_t first = dev(ext);
  EXPECT_EQ(Check(), "");
  ASSERT_NO_FATAL_FAILURE(umount(ext));
  EXPECT_EQ(Check(), ext) << "unmounted: held";
  ASSERT_TRUE(mount(decoy));
  ASSERT_TRUE(mount(ext));
  ASSERT_NE(dev(ext), first) << "the test needs a new device number";
  EXPECT_EQ(Check(), "") << "mounted again under a new device number";

  ASSERT_NO_FATAL_FAILURE(umount(ext));
  ASSERT_NO_FATAL_FAILURE(umount(decoy));
  ASSERT_TRUE(std::filesystem::remove(ext));
  // The folder itself a tmpfs, in a table of its own.
  t_ = std::make_unique<TableFixture>("sqlite3");
  ASSERT_TRUE(mount(root_));
  const dev_t was = dev(root_);
  Row("a.txt");
  t_->s().mounts = std::make_shared<MountWatch>();
  EXPECT_EQ(Check(), "");
  ASSERT_NO_FATAL_FAILURE(umount(root_));
  EXPECT_EQ(Check(), root_) << "the folder unmounted: held";
  ASSERT_TRUE(mount(decoy));
  ASSERT_TRUE(mount(root_));
  ASSERT_NE(dev(root_), was);
  EXPECT_EQ(Check(), "") << "the folder mounted again";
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
