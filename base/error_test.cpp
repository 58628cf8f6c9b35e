/*
 * Pins down the rules callers of Error and Result rely on: what empty means, how errno texts are
 * worded and classified, and what a wrapper keeps from its cause. The tests build small chains
 * with Errno, Wrap and Prefix and then query the outer error, so they check the walk along the
 * causes too.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.Kind(), ErrorKind::None);
}

TEST(Error, ErrnoTextsInGoWording) {
  // The rows cover an operation with a path, an operation alone and neither. ENOTEMPTY and EAGAIN
  // have no class of their own and so end up as Generic.
  struct Case {
    int err;
    std::string op, path, want;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, "open", "/x", "open /x: no such file or directory", ErrorKind::NotFound},
      {EACCES, "open", "/y", "open /y: permission denied", ErrorKind::Permission},
      {EEXIST, "mkdir", "/d", "mkdir /d: file exists", ErrorKind::Exists},
      {ECONNREFUSED, "connect", "", "connect: connection refused", ErrorKind::Transport},
      {ECONNRESET, "read", "", "read: connection reset by peer", ErrorKind::Transport},
      {ENOTEMPTY, "remove", "/d", "remove /d: directory not empty", ErrorKind::Generic},
      {EAGAIN, "", "", "resource temporarily unavailable", ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    Error e = Error::Errno(c.err, c.op, c.path);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.Kind(), c.kind) << c.want;
    EXPECT_EQ(e.Errnum(), c.err);
  }
}

TEST(Error, WrapKeepsKindAndCause) {
  Error inner = Error::Errno(ENOENT, "stat", "/a");
  Error outer = inner.Wrap("updateItem error: " + inner.Text());
  EXPECT_EQ(outer.Text(), "updateItem error: stat /a: no such file or directory");
  EXPECT_EQ(outer.Kind(), ErrorKind::NotFound);
  // The wrapper records no number itself; this one is found in its cause.
  EXPECT_EQ(outer.Errnum(), ENOENT);
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.Cause().Text(), inner.Text());
  Error relabelled = inner.Wrap("x", ErrorKind::Data);
  // Kind looks at the outermost error, while IsKind also finds the NotFound underneath.
  EXPECT_EQ(relabelled.Kind(), ErrorKind::Data);
  EXPECT_TRUE(relabelled.IsKind(ErrorKind::NotFound));
  EXPECT_EQ(inner.Prefix("walk").Text(), "walk: stat /a: no such file or directory");
}

TEST(Error, IdentityNotText) {
  Error a = Error::New("decrypt error");
  Error b = Error::New("decrypt error");
  // A copy shares the same Rep and so matches, whereas b has equal text but a Rep of its own.
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(b.Is(a));
  EXPECT_TRUE(Canceled().Is(Canceled()));
  EXPECT_EQ(Canceled().Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
}

TEST(Result, ValueOrError) {
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  // Asking a successful result for its error gives an empty Error, which reads as success.
  EXPECT_TRUE(r.error().ok());
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
  // An empty error never makes a success without a value.
  Result<int> odd = Error();
  EXPECT_FALSE(odd.ok());
}

}  // namespace
}  // namespace base
