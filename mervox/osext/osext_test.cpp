/*
 * Checks the lookup against the running test program itself and against a pid that cannot exist,
 * and fixes the edge forms of BaseName.
 */
#include "mervox/osext/osext.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace mervox::osext {
namespace {

TEST(Executable, IsThisTestProgram) {
  auto p = Executable();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->front(), '/');
  EXPECT_EQ(::access(p->c_str(), X_OK), 0);
  auto name = ExecutableName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "mervox_osext_test");
}

TEST(ProcessExecutable, GoneProcess) {
  // Pids are below 2^22 on Linux.
  auto p = ProcessExecutable(1L << 30);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Kind(), base::ErrorKind::NotFound);
}

// A trailing slash is ignored, so "/a/b/" gives "b", but the root stays "/".
TEST(BaseName, Forms) {
  EXPECT_EQ(BaseName("/usr/bin/mervox"), "mervox");
  EXPECT_EQ(BaseName("mervox"), "mervox");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace mervox::osext
