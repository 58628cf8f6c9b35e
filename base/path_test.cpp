/*
 * Checks the path helpers on short literal paths, and AbsPath against the real working folder. The
 * Clean table mixes paths that are returned as they stand with ones that must be rebuilt, so both
 * ways through CleanPath are covered. Joining and splitting are tested with empty parts, the root
 * and doubled slashes.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace base {
namespace {

TEST(Path, Clean) {
  // For "..", the rows differ by what stands before it: a name is cancelled, the root swallows it,
  // and at the start of a relative path it stays.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/../c", "a/c"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"/../..", "/"},
      {"/a/./b/../../c", "/c"},
      {"a/..", "."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      // Clean already, or nearly: names that start with dots are names.
      {"a", "a"},
      {"/a/b", "/a/b"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"a/./b", "a/b"},
      {"/a//b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinBaseDir) {
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b/"), "b");
  // The ".." in the second part cancels x, not the folder it is joined to.
  EXPECT_EQ(JoinPath("/w", "x/../y"), "/w/y");
  EXPECT_EQ(JoinPath("/w", "x/y"), "/w/x/y");
  EXPECT_EQ(JoinPath("/w/", "x"), "/w/x");
  EXPECT_EQ(JoinPath("w", "./x"), "w/x");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("name"), "name");
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  // The cut leaves "a//", and cleaning removes both slashes.
  EXPECT_EQ(DirName("a//b"), "a");
}

TEST(Path, Abs) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("/x/../y"), "/y");
  // The expected value is cleaned too, so the test holds whatever form getcwd returns.
  EXPECT_EQ(*AbsPath(""), CleanPath(cwd));
  EXPECT_EQ(*AbsPath("sub/./f"), JoinPath(cwd, "sub/f"));
}

}  // namespace
}  // namespace base
