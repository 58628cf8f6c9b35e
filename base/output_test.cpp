/*
 * Runs LineWriter and Logger against real pipes and temporary files and compares the bytes that
 * arrive. Each test points a writer at a descriptor, writes, and collects the result with ReadAll,
 * which needs the pipe's write end closed to come to an end. Two tests write from eight threads to
 * check that lines stay whole and that two places get them in one order.
 */
#include "base/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace base {
namespace {

// Reads until end of file or an error. A pipe gives end of file once all its write ends are
// closed, so a caller that leaves one open waits here forever; a file must first be rewound.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LineWriter, WholeLinesToDescriptorAndCopy) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  LineWriter w(a[1]);
  w.Write("first: 1");
  // The copy is set for the middle line alone, so the second pipe must hold that line and neither
  // neighbour.
  w.SetCopy(b[1]);
  w.Write("second: 2\n");
  w.SetCopy(-1);
  w.Write("third");
  close(a[1]);
  close(b[1]);
  EXPECT_EQ(ReadAll(a[0]), "first: 1\nsecond: 2\nthird\n");
  EXPECT_EQ(ReadAll(b[0]), "second: 2\n");
  close(a[0]);
  close(b[0]);
}

TEST(LineWriter, ALineNeverForgesAKeyBlock) {
  int a[2];
  ASSERT_EQ(pipe(a), 0);
  LineWriter w(a[1]);
  const std::string block =
      "-----BEGIN PUBLIC KEY-----\nq83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n"
      "-----END PUBLIC KEY-----\n";
  // The newlines in the quoted block must come out escaped and its begin boundary broken, while
  // the end boundary may stay as it is.
  w.Write("server groups: [{GroupID:7 Name:Docs\n" + block + "}]");
  w.Write("stop watching: /home/ann/-----BEGIN PUBLIC KEY-----");
  w.WriteRaw(block);  // our own block goes out as it is
  close(a[1]);
  const std::string got = ReadAll(a[0]);
  close(a[0]);
  EXPECT_EQ(got,
            "server groups: [{GroupID:7 Name:Docs\\n\\x2d----BEGIN PUBLIC KEY-----\\n"
            "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\\n-----END PUBLIC KEY-----\\n}]\n"
            "stop watching: /home/ann/\\x2d----BEGIN PUBLIC KEY-----\n" +
                block);
  size_t begins = 0;
  for (size_t at = got.find("-----BEGIN"); at != std::string::npos;
       at = got.find("-----BEGIN", at + 1))
    ++begins;
  // The one boundary left is that of the WriteRaw call; both quoted ones are broken.
  EXPECT_EQ(begins, 1u);
}

TEST(LineWriter, ConcurrentLinesNeverInterleave) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LineWriter w(p[1]);
  std::string got;
  // The reader has to run beside the writers: 1600 lines of 302 bytes are 483200 bytes, more than
  // a pipe holds by default, so without it the writers would block and the joins below never
  // return.
  std::thread reader([&] { got = ReadAll(p[0]); });
  std::vector<std::thread> ts;
  const std::string line(300, 'x');
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; k++) w.Write(std::to_string(i) + line);
    });
  for (auto& t : ts) t.join();
  // Closed after the writers are joined, so none of them loses its descriptor, and before the
  // reader is joined, as this close is what ends its loop.
  close(p[1]);
  reader.join();
  close(p[0]);
  size_t lines = 0, pos = 0;
  while (pos < got.size()) {
    const size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    // One digit for the thread and 300 x's; two mixed lines would give another length.
    EXPECT_EQ(nl - pos, line.size() + 1);
    pos = nl + 1;
    lines++;
  }
  EXPECT_EQ(lines, 1600u);
}

// The agent sends standard error to standard output and copies both to its
// log file: the terminal and the log must hold the lines in the same order.
TEST(LineWriter, StandardOutputAndErrorKeepOneOrderEverywhere) {
  // Writable arrays, because mkstemp puts the final name in place of the X's; unlink needs that
  // name later.
  char ta[] = "/tmp/tw-order-a-XXXXXX", tb[] = "/tmp/tw-order-b-XXXXXX";
  const int a = mkstemp(ta), b = mkstemp(tb);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // These writers belong to the whole process, so their descriptors are kept and put back for
  // later tests.
  const int oldOut = Stdout().Fd(), oldErr = Stderr().Fd();
  Stdout().SetFd(a);
  Stdout().SetCopy(b);
  Stderr().SetFd(a);
  Stderr().SetCopy(b);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([i] {
      for (int k = 0; k < 300; k++) {
        // Even threads use one writer and odd threads the other. With separate locks, a line could
        // come first in one file and second in the other.
        LineWriter& w = (i % 2 == 0) ? Stdout() : Stderr();
        w.Write(fmt::format("{} {}", i, k));
      }
    });
  for (auto& t : ts) t.join();
  Stdout().SetCopy(-1);
  Stderr().SetCopy(-1);
  Stdout().SetFd(oldOut);
  Stderr().SetFd(oldErr);
  // Writing left both file offsets at the end, where ReadAll would find nothing.
  lseek(a, 0, SEEK_SET);
  lseek(b, 0, SEEK_SET);
  const std::string first = ReadAll(a), second = ReadAll(b);
  close(a);
  close(b);
  unlink(ta);
  unlink(tb);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2400);
  EXPECT_TRUE(first == second) << "the two places hold the lines in different orders";
}

TEST(Logger, PrefixFlags) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LineWriter w(p[1]);
  // A logger of its own, so the flags and output of the process-wide one stay as they are.
  Logger log;
  log.SetOutput(&w);
  log.SetFlags(Logger::kShortFile);
  log.Output("/src/dir/files.cpp", 42, "hello");
  log.SetFlags(Logger::kDate | Logger::kMicroseconds | Logger::kUTC);
  log.Output("x.cpp", 1, "timed");
  close(p[1]);
  std::string got = ReadAll(p[0]);
  close(p[0]);
  EXPECT_EQ(got.substr(0, got.find('\n')), "files.cpp:42: hello");
  std::string second = got.substr(got.find('\n') + 1);
  // 2026/12/16 01:23:23.123456 timed
  ASSERT_GE(second.size(), 33u);
  // The date and its blank take 11 characters and the time 8, which puts the point at 19. Six
  // digits and a blank follow, so the message starts at 27.
  EXPECT_EQ(second[4], '/');
  EXPECT_EQ(second[19], '.');
  EXPECT_EQ(second.substr(27), "timed\n");
}

}  // namespace
}  // namespace base
