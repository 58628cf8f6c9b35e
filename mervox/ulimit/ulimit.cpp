#include "mervox/ulimit/ulimit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace mervox::ulimit {
namespace {

base::Error Getting(const base::Error& e) { return e.Wrap("error getting Rlimit: " + e.Text()); }
base::Error Setting(const base::Error& e) { return e.Wrap("error setting Rlimit: " + e.Text()); }

// Makes sure the soft limit is at least `wanted` and that the system kept it.
base::Error Set(const Ops& ops, uint64_t soft, uint64_t hard, uint64_t wanted) {
  if (soft < wanted) {
    if (auto e = ops.set(Limit{wanted, hard})) return Setting(e);
  }
  Limit now;
  if (auto e = ops.get(now)) return Getting(e);
  if (now.cur < wanted)
    return base::Error::Format("rLimit.Cur update failure - expected at least: {} result: {}",
                               wanted, now.cur);
  return {};
}

}  // namespace

Ops SystemOps() {
  Ops ops;
  ops.get = [](Limit& l) -> base::Error {
    struct rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return base::Error::Errno(errno);
    l.cur = r.rlim_cur;
    l.max = r.rlim_max;
    return {};
  };
  ops.set = [](const Limit& l) -> base::Error {
    struct rlimit r;
    r.rlim_cur = l.cur;
    r.rlim_max = l.max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return base::Error::Errno(errno);
    return {};
  };
  return ops;
}

base::Error SetMax(const Ops& ops) {
  Limit lim;
  if (auto e = ops.get(lim)) return Getting(e);
  const uint64_t hard = lim.max;
  if (!ops.set(Limit{hard, hard})) return {};

  // The system refuses the hard limit itself: find the first power-of-ten
  // fraction of it that is accepted, then the highest accepted value below ten
  // times that fraction. The accepted values form a range from below, so a
  // bisection finds the same value as counting down one by one.
  base::Error last;
  uint64_t c = hard;
  while (c > 1) {
    last = ops.set(Limit{c, hard});
    if (!last) break;
    c /= 10;
  }
  if (c <= 1) return Setting(last ? last : base::Error::New("no value accepted"));
  uint64_t lo = c;  // accepted
  uint64_t hi = c > (UINT64_MAX - 1) / 10 ? UINT64_MAX : 10 * c - 1;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo + 1) / 2;
    if (!ops.set(Limit{mid, hard}))
      lo = mid;
    else
      hi = mid - 1;
  }
  // Leave the limit at the value found (the last probe may have been refused
  // or higher).
  if (auto e = ops.set(Limit{lo, hard})) return Setting(e);
  return Set(ops, lo, hard, lo);
}

}  // namespace mervox::ulimit
