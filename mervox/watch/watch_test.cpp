/*
 * Exercises the watch client against real folders under /tmp, changing files on disk and checking
 * which events come out of Events(). That queue holds one event, which a newer one replaces, so
 * tests that collect paths drain it on a reader thread and pace their writes. Cases in which the
 * client may end the whole process run in a helper child, whose exit status is the result. Printed
 * lines are checked by pointing the shared output at a file.
 */
#include "mervox/watch/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/confdir/own.hpp"
#include "platform/fsevents/fsevents.hpp"
#include "tests/support/child.hpp"

namespace mervox::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/watch-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    // Reported paths may be resolved ones, and /tmp is itself a link on macOS; keeping the
    // canonical form lets tests compare event paths as plain strings.
    path_ = fs::canonical(p).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? path_ : path_ + "/" + rel;
  }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::app) << text;
}

// Waits for whichever comes first, an event or the timer. The timer's branch sets nothing, so
// running out of time gives nullopt.
std::optional<notify::EventInfoPtr> Next(const notify::EventChan& c,
                                         std::chrono::milliseconds limit) {
  std::optional<notify::EventInfoPtr> out;
  base::Select()
      .Recv<notify::EventInfoPtr>(c, [&](std::optional<notify::EventInfoPtr> v) { out = v; })
      .Recv<base::Time>(base::After(limit), {})
      .Wait();
  return out;
}

// Sends the process's diagnostic lines to a file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    char tmpl[] = "/tmp/watch-out-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    base::Stdout().SetFd(fd_);
  }
  ~CapturedStdout() {
    base::Stdout().SetFd(1);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() {
    std::ifstream f(path_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  int fd_;
  std::string path_;
};

TEST(Client, NamesThatAreNeverSyncedNeverReachTheQueue) {
  TempDir d;
  fs::create_directory(d.Path("sub"));
  auto c = Client::Start(d.Path());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::mutex mu;
  std::set<std::string> seen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      if (auto ev = Next((*c)->Events(), 20ms)) {
        std::lock_guard lk(mu);
        seen.insert((*ev)->Path());
      }
    }
  });
  // The pause gives the reader time to take each event before the next write replaces it; without
  // it a name that slipped through could be overwritten unseen.
  for (const char* name : {"old~", "notes.swp", "x.swx", ".DS_Store", "sub/.DS_Store"}) {
    Write(d.Path(name));
    std::this_thread::sleep_for(20ms);
  }
  // Written last as proof that events do flow: without it the checks on the skipped names would
  // also pass on an empty set. The wait gives up after about a second (100 times 10 ms).
  Write(d.Path("kept.txt"));
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard lk(mu);
      if (seen.count(d.Path("kept.txt"))) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  reader.join();
  // With the reader joined, seen can be read without the lock.
  EXPECT_TRUE(seen.count(d.Path("kept.txt")));
  for (const auto& p : seen) {
    EXPECT_THAT(p, ::testing::Not(::testing::EndsWith("~")));
    EXPECT_THAT(p, ::testing::Not(::testing::EndsWith(".swp")));
    EXPECT_THAT(p, ::testing::Not(::testing::EndsWith(".swx")));
    EXPECT_THAT(p, ::testing::Not(::testing::EndsWith("/.DS_Store")));
  }
  (*c)->Stop();
}

// A folder given as a link is watched as the folder it names, and the
// agent's own files in it (a database that changes all the time) wake
// nothing.
TEST(Client, ALinkedFolderIsWatchedAndTheAgentsOwnFilesWakeNothing) {
  TempDir d;
  fs::create_directories(d.Path("real/.config/tidewell"));
  fs::create_directory_symlink(d.Path("real"), d.Path("link"));
  // Registered before Start because the forwarding task looks up the own entries once, when it
  // begins.
  confdir::AddOwn(d.Path("real/.config/tidewell"));
  // Start resolves the link, so the paths looked for below are those under real/, not link/.
  auto c = Client::Start(d.Path("link"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::mutex mu;
  std::set<std::string> seen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      if (auto ev = Next((*c)->Events(), 20ms)) {
        std::lock_guard lk(mu);
        seen.insert((*ev)->Path());
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    Write(d.Path("real/.config/tidewell/systray-7.db-wal"));
    std::this_thread::sleep_for(20ms);
  }
  Write(d.Path("real/kept.txt"));
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(mu);
      if (seen.count(d.Path("real/kept.txt"))) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(seen.count(d.Path("real/kept.txt"))) << "no event through the link";
  for (const auto& p : seen) EXPECT_THAT(p, ::testing::Not(HasSubstr("/.config/tidewell")));
  (*c)->Stop();
}

TEST(Client, KeepsOnlyTheNewestEvent) {
  TempDir d;
  auto c = Client::Start(d.Path());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // A burst while the engine is busy with its phases: nobody reads.
  for (int i = 0; i < 100; i++) Write(d.Path("f" + std::to_string(i)));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((*c)->Events().Len() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  // Lets the rest of the burst through, so that the length is checked after replacements and not
  // just after the first event.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ((*c)->Events().Len(), 1u);
  // The next event takes the held one's place; until it has come, the held
  // one may still be taken.
  Write(d.Path("last"));
  std::string seen;
  while (seen != d.Path("last") && std::chrono::steady_clock::now() < end) {
    EXPECT_LE((*c)->Events().Len(), 1u);
    if (auto ev = (*c)->Events().TryRecv()) seen = (*ev)->Path();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, d.Path("last"));
  (*c)->Stop();
}

TEST(Client, StartAndStopPrintAndLeaveNoStreamBehind) {
  TempDir d;
  fs::create_directory(d.Path("sub"));
  CapturedStdout out;
  {
    // Normalizing leaves the folder with a trailing slash, which Start then strips. The inner
    // block ends the client's life before the output is read, so the destructor's own Stop is
    // covered too.
    auto c = Client::Start(d.Path() + "/./sub/..");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(::fsevents::WatchCount(), 2u);
    Write(d.Path("sub/f"));
    auto ev = Next((*c)->Events(), 3s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_THAT((*ev)->Path(), ::testing::StartsWith(d.Path("sub/f")));
    (*c)->Stop();
    EXPECT_EQ(::fsevents::WatchCount(), 0u);
    // An event forwarded before Stop may still be queued, so the drain below only rules out this
    // later file.
    Write(d.Path("sub/g"));
    std::this_thread::sleep_for(100ms);
    while (auto left = (*c)->Events().TryRecv()) EXPECT_NE((*left)->Path(), d.Path("sub/g"));
    (*c)->Stop();  // once only
  }
  // Three calls of Stop, two above and one from the destructor, yield one stop line because the
  // stopped flag lets only the first through.
  EXPECT_EQ(out.Text(), "start filesystem watcher: \"" + d.Path() + "/...\"\n" +
                            "stop filesystem watcher: \"" + d.Path() + "/...\"\n");
}

TEST(Client, StartFailsForAFolderThatCannotBeWatched) {
  TempDir d;
  CapturedStdout out;
  // Start fails at its stat of the folder, ahead of both the registration and the start line,
  // hence no watch and no output.
  auto c = Client::Start(d.Path("missing"));
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), HasSubstr("no such file or directory"));
  EXPECT_EQ(::fsevents::WatchCount(), 0u);
  EXPECT_EQ(out.Text(), "");
}

// The agent ends with status 1 once an event comes after the watched folder
// is gone or was replaced by a file; while the folder is there, events never
// end it.
TEST(Client, EndsTheProcessWithStatusOneWhenTheFolderIsGone) {
  struct Case {
    const char* name;
    void (*change)(const std::string& dir, const std::string& base);
    int want;
  };
  const Case cases[] = {
      {"removed", [](const std::string& dir, const std::string&) { fs::remove_all(dir); }, 1},
      {"replaced by a file",
       [](const std::string& dir, const std::string& base) {
         fs::rename(dir, base + "/moved");
         Write(dir, "now a file");
         Write(base + "/moved/inside");
       },
       1},
      // The folder at the path is another one: the watch would stay on the
      // old folder (or on nothing), so the run must start again.
      {"replaced by another folder",
       [](const std::string& dir, const std::string& base) {
         // Both folders exist at the same time, so their inode numbers differ and the stat
         // comparison in the forwarding task can tell them apart.
         fs::create_directory(base + "/folder.new");
         fs::rename(dir, base + "/folder.old");
         fs::rename(base + "/folder.new", dir);
       },
       1},
      {"removed and made again",
       [](const std::string& dir, const std::string&) {
         // Here the new folder may get the old inode number, which the comparison would not
         // notice; the Remove event of the watched path itself then ends the process.
         fs::remove_all(dir);
         fs::create_directory(dir);
       },
       1},
      {"still there",
       [](const std::string& dir, const std::string&) {
         fs::create_directory(dir + "/new");
         Write(dir + "/new/f");
       },
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir base;
    const std::string dir = base.Path("folder");
    fs::create_directories(dir + "/sub");
    // An exit would take the test runner along, hence a child. It lives 1500 ms after ready and
    // then ends with 0, so a change must be noticed within that time to give 1.
    auto child = testsupport::Child::Start({.args = {WATCH_EXIT_HELPER, dir, "1500"}});
    ASSERT_TRUE(child.ok()) << child.error().Text();
    // Generous: only a failing wait lasts long, and a child's start can take
    // many seconds on a busy machine.
    ASSERT_TRUE((*child)->WaitStdout("ready\n", base::seconds(60))) << (*child)->Stderr();
    // Ready is printed after Start has returned, so the folder's identity is recorded and the
    // watch registered before the change.
    tc.change(dir, base.Path());
    auto st = (*child)->Wait(base::seconds(60));
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Exited(tc.want)) << testsupport::Describe(*st) << "\n" << (*child)->Stderr();
  }
}

}  // namespace
}  // namespace mervox::watch
