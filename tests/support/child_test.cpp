/*
 * Exercises Child, FreeLoopbackPort and TempDir with real programs such as sh, env and sleep.
 * MustStart reports a failed start and gives null, which its callers assert before going on. Waits
 * meant to succeed allow 60 seconds, so a busy machine does not fail them, while those meant to
 * run out take 100 ms.
 */
#include "tests/support/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace testsupport {
namespace {

std::unique_ptr<Child> MustStart(ChildOptions o) {
  auto c = Child::Start(o);
  // An ASSERT cannot be used here, because it returns without a value.
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(Child, OutputErrorAndExitStatus) {
  auto c = MustStart({.args = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(c);
  auto st = c->Wait(base::seconds(60));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited(3)) << Describe(*st);
  EXPECT_EQ(Describe(*st), "exit status 3");
  EXPECT_EQ(c->Stdout(), "out\n");
  EXPECT_EQ(c->Stderr(), "err\n");
  // Wait has stored the status, so this answers without another waitpid.
  EXPECT_FALSE(c->Running());
  // Output from an offset on: inside, at the end and past it.
  EXPECT_EQ(c->StdoutFrom(1), "ut\n");
  // "out\n" is 4 bytes long, so offset 4 is exactly its end.
  EXPECT_EQ(c->StdoutFrom(4), "");
  EXPECT_EQ(c->StdoutFrom(100), "");
}

TEST(Child, EnvironmentDirectoryAndInput) {
  // Put into the test's own environment so that the bare name in .env has something to remove. The
  // shell's ${NAME-unset} prints "unset" only for a missing variable, not for an empty one.
  setenv("TW_CHILD_TEST_DROP", "x", 1);
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  auto c =
      MustStart({.args = {"sh", "-c", "echo \"$TW_A|${TW_CHILD_TEST_DROP-unset}|$(pwd)\"; cat"},
                 .env = {"TW_A=1", "TW_CHILD_TEST_DROP"},
                 .dir = dir->path(),
                 .stdinData = "from stdin\n"});
  ASSERT_TRUE(c);
  auto st = c->Wait(base::seconds(60));
  ASSERT_TRUE(st && st->Exited(0));
  char real[PATH_MAX];
  // The shell's pwd gives the path with links resolved here, so the expected one must be resolved
  // too in case the temporary folder lies behind a link.
  ASSERT_TRUE(realpath(dir->path().c_str(), real));
  EXPECT_EQ(c->Stdout(), "1|unset|" + std::string(real) + "\nfrom stdin\n");

  auto bare = MustStart({.args = {"/usr/bin/env"}, .env = {"ONLY=1"}, .inheritEnv = false});
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->Wait(base::seconds(60)));
  EXPECT_EQ(bare->Stdout(), "ONLY=1\n");
  unsetenv("TW_CHILD_TEST_DROP");
}

TEST(Child, InputTheChildNeverReadsIsDropped) {
  // 1 MiB exceeds the usual 64 KiB pipe buffer, so the input cannot all be written before the
  // program exits and the reader has to cope with EPIPE.
  auto c = MustStart({.args = {"/bin/true"}, .stdinData = std::string(1 << 20, 'x')});
  ASSERT_TRUE(c);
  auto st = c->Wait(base::seconds(60));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited(0));
}

TEST(Child, ChunksFollowTheChildsWrites) {
  // The second write waits until this side has taken the first: on a busy
  // machine a fixed pause could let both arrive as one read.
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string go = dir->path() + "/go";
  // The argument after the script becomes $0, so the path in `go` arrives as $1.
  auto c = MustStart({.args = {"/bin/sh", "-c",
                               "printf 'a\\nb\\n'; while [ ! -e \"$1\" ]; do sleep 0.01; done; "
                               "printf 'c\\n'",
                               "sh", go}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->WaitStdout("b\n", base::seconds(60)));
  { std::ofstream(go) << ""; }
  // Lines count from the start of the output: a, b and c make three.
  EXPECT_TRUE(c->WaitStdoutLines(3, base::seconds(60)));
  ASSERT_TRUE(c->Wait(base::seconds(60)));
  auto chunks = c->StdoutChunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "a\nb\n");
  EXPECT_EQ(chunks[1], "c\n");
}

TEST(Child, WaitsAreBoundedAndSignalsEndIt) {
  // The child outlasts the test's time-out: the waits end by their bounds.
  auto c = MustStart({.args = {"/bin/sleep", "3600"}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Wait(base::milliseconds(100)));
  EXPECT_FALSE(c->WaitStdout("never", base::milliseconds(100)));
  EXPECT_TRUE(c->Running());
  c->Signal(SIGTERM);
  auto st = c->Wait(base::seconds(60));
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(Describe(*st), "signal 15");
}

TEST(Child, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto c = MustStart({.args = {"/bin/sleep", "30"}});
    ASSERT_TRUE(c);
    pid = c->Pid();
    // Signal 0 delivers nothing and only tells whether the pid exists.
    ASSERT_EQ(kill(pid, 0), 0);
  }
  EXPECT_NE(kill(pid, 0), 0);  // reaped, so gone
}

TEST(Child, GroupKillReachesGrandchildren) {
  auto c =
      MustStart({.args = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, .newProcessGroup = true});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitStdoutLines(1, base::seconds(60)));
  // Waiting for the line feed first ensures that the whole number has arrived before it is parsed.
  const pid_t grandchild = std::stoi(c->Stdout());
  c->KillGroup(SIGKILL);
  ASSERT_TRUE(c->Wait(base::seconds(60)));
  // The grandchild was killed with its group (it is reaped by init later).
  for (int i = 0; i < 100; ++i) {
    // Up to 100 looks, 10 ms apart, give the kill about a second to take effect. A vanished /proc
    // entry and state Z (a zombie) both count as dead.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", grandchild);
    struct stat sb;
    if (stat(path, &sb) != 0) break;
    FILE* f = fopen(path, "r");
    char state = 0;
    if (f) {
      // Skips the pid and the name and reads the state. %*s suffices because "(sleep)" holds no
      // blank.
      if (fscanf(f, "%*d %*s %c", &state) != 1) state = 0;
      fclose(f);
    }
    if (state == 'Z') break;
    ASSERT_LT(i, 99) << "grandchild still alive";
    usleep(10000);
  }
}

TEST(Child, ExecFailureIsAnError) {
  auto c = Child::Start({.args = {"/nonexistent/program"}});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("no such file or directory"), std::string::npos)
      << c.error().Text();
  // Refused before any pipe or process is made.
  auto empty = Child::Start({});
  EXPECT_FALSE(empty.ok());
  // The program exists, so only the chdir can fail.
  auto badDir = Child::Start({.args = {"/bin/true"}, .dir = "/nonexistent-dir"});
  EXPECT_FALSE(badDir.ok());
}

TEST(Support, FreeLoopbackPortAndTempDir) {
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, 0);
  std::string path;
  {
    auto d = TempDir::Make("tw-support-");
    ASSERT_TRUE(d.ok());
    path = d->path();
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    // A file inside shows that the destructor removes contents too, since rmdir alone would fail
    // on a full folder.
    FILE* f = fopen((path + "/f").c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
  }
  struct stat sb;
  EXPECT_NE(stat(path.c_str(), &sb), 0);
}

}  // namespace
}  // namespace testsupport
