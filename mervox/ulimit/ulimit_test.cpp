/*
 * Runs SetMax against limits held in memory, then once against those of the test process. The
 * fakes differ in what they refuse and in whether they keep an accepted value, which leads SetMax
 * through its direct call, its search and its error paths.
 */
#include "mervox/ulimit/ulimit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace mervox::ulimit {
namespace {

// A system whose per-process maximum may lie below the reported hard limit.
struct FakeSystem {
  Limit lim;
  uint64_t systemMax;
  bool refuseAll = false;
  int calls = 0;
  // The callbacks hold this object's address, so it must outlive the Ops and stay where it is.
  Ops ops() {
    Ops o;
    o.get = [this](Limit& l) -> base::Error {
      l = lim;
      return {};
    };
    o.set = [this](const Limit& l) -> base::Error {
      // Counted before the check, so refused probes add to the total too.
      ++calls;
      if (refuseAll || l.cur > systemMax || l.cur > l.max)
        return base::Error::Errno(EINVAL);
      lim = l;
      return {};
    };
    return o;
  }
};

TEST(SetMax, FiniteHardLimitIsTakenAtTheFirstTry) {
  FakeSystem s{{256, 10240}, 1 << 20};
  EXPECT_TRUE(SetMax(s.ops()).ok());
  EXPECT_EQ(s.lim.cur, 10240u);
  EXPECT_EQ(s.lim.max, 10240u);
  EXPECT_EQ(s.calls, 1);
}

TEST(SetMax, UnlimitedHardLimitEndsAtTheSystemMaximum) {
  // Dividing the hard limit by ten repeatedly reaches 92233, then 9223, then 922. A maximum of
  // 24576 first accepts 9223 and is then searched for up to 92229; 9223 is met exactly, and 1000
  // is found from 922.
  for (uint64_t max : {uint64_t{24576}, uint64_t{10240}, uint64_t{9223}, uint64_t{1000},
                       uint64_t{99999}}) {
    FakeSystem s{{256, uint64_t{9223372036854775807}}, max};
    ASSERT_TRUE(SetMax(s.ops()).ok()) << max;
    EXPECT_EQ(s.lim.cur, max);
    EXPECT_EQ(s.lim.max, uint64_t{9223372036854775807}) << "the hard limit is left alone";
    EXPECT_LT(s.calls, 200) << "a search, not a count-down";
  }
  FakeSystem inf{{256, RLIM_INFINITY}, 24576};
  ASSERT_TRUE(SetMax(inf.ops()).ok());
  EXPECT_EQ(inf.lim.cur, 24576u);
}

TEST(SetMax, ASystemThatRefusesEverything) {
  // The probes go 4096, 409, 40, 4 and stop at 0, so the last refusal is the error returned.
  FakeSystem s{{256, 4096}, 0, true};
  base::Error e = SetMax(s.ops());
  EXPECT_EQ(e.Text(), "error setting Rlimit: invalid argument");
  EXPECT_EQ(s.lim.cur, 256u);
}

TEST(SetMax, ReadFailure) {
  Ops o;
  o.get = [](Limit&) { return base::Error::Errno(EPERM); };
  o.set = [](const Limit&) { return base::Error(); };
  EXPECT_EQ(SetMax(o).Text(), "error getting Rlimit: operation not permitted");
}

TEST(SetMax, ALimitTheSystemDoesNotKeep) {
  // Accepts every value but reports the old one afterwards.
  Limit lim{256, RLIM_INFINITY};
  Ops o;
  o.get = [&](Limit& l) {
    l = lim;
    return base::Error();
  };
  o.set = [&](const Limit& l) -> base::Error {
    if (l.cur > 5000) return base::Error::Errno(EINVAL);
    return {};
  };
  // The search settles on 5000 without an error; just the final read shows that the limit is still
  // 256.
  EXPECT_EQ(SetMax(o).Text(), "rLimit.Cur update failure - expected at least: 5000 result: 256");
}

// Raises the soft limit of the test process itself, and expects a system that accepts its own hard
// limit.
TEST(SetMax, TheRealProcessLimit) {
  ASSERT_TRUE(SetMax().ok());
  struct rlimit r;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  EXPECT_EQ(r.rlim_cur, r.rlim_max);
}

}  // namespace
}  // namespace mervox::ulimit
