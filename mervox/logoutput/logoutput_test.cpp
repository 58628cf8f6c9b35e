/*
 * Checks that once Log succeeds, text from the base writers reaches both standard output and the
 * file, and that a failed Log changes nothing. A pipe stands in for standard output, so one read
 * at the end shows what came through, in order.
 */
#include "mervox/logoutput/logoutput.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/output.hpp"

namespace mervox::logoutput {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Log, CopiesEveryWriterIntoTheFileAndKeepsStandardOutput) {
  char tmpl[] = "/tmp/logoutput_test.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/mervox.log";
  // The old line and the mode 0644 are there to be replaced: at the end the file must begin with
  // "out: 1" and have mode 0600.
  std::ofstream(path) << "old line of an earlier run\n";
  ::chmod(path.c_str(), 0644);

  // The real standard output, as the tray app would read it.
  int fds[2];
  // With O_NONBLOCK the read below returns -1 at once on an empty pipe, so the test fails instead
  // of hanging.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  base::Stdout().SetFd(fds[1]);
  base::Println("before:", "not copied");

  EXPECT_FALSE(Log(dir + "/missing/mervox.log").ok());  // no change on failure
  base::Println("still:", "not copied");

  ASSERT_TRUE(Log(path).ok());
  base::Println("out:", 1);
  base::Eprintf("err: {}", 2);
  base::Log().SetFlags(0);
  TW_LOG("logger: {}", 3);

  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "before: not copied\nstill: not copied\nout: 1\nerr: 2\nlogger: 3\n");
  EXPECT_EQ(ReadFile(path), "out: 1\nerr: 2\nlogger: 3\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace mervox::logoutput
