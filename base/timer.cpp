#include "base/timer.hpp"

#include <pthread.h>

#include <thread>

#include "base/select.hpp"

namespace base {

Timer::Timer(Duration d, Clock& clock) : clock_(clock) {
  auto c = c_;
  Clock* clk = &clock_;
  h_ = clock_.AfterFunc(d, [c, clk] { c.TrySend(clk->Now()); });
}

Timer::~Timer() { h_->Stop(); }

bool Timer::Stop() { return h_->Stop(); }

void Timer::Reset(Duration d) {
  h_->Stop();
  c_.Drain();
  auto c = c_;
  Clock* clk = &clock_;
  h_ = clock_.AfterFunc(d, [c, clk] { c.TrySend(clk->Now()); });
}

// The ticker's lock guards only its own fields: no call into the clock (Now,
// AfterFunc, Stop) is made while it is held, since a clock may run a due call,
// which takes this lock, on the thread that calls it.
struct Ticker::State {
  std::mutex mu;
  bool stopped = false;
  uint64_t generation = 0;
  uint64_t arms = 0;  // counts the arming of timers, so the newest handle is kept
  Duration period;
  Time next;
  std::shared_ptr<TimerHandle> h;
};

namespace {

void Arm(Clock* clock, Chan<Time> c, const std::shared_ptr<Ticker::State>& s, uint64_t gen) {
  Time next;
  uint64_t arm;
  {
    std::lock_guard lk(s->mu);
    if (s->stopped || s->generation != gen) return;
    next = s->next;
    arm = ++s->arms;
  }
  std::weak_ptr<Ticker::State> weak = s;
  auto h = clock->AfterFunc(next.Sub(clock->Now()), [clock, c, weak, gen] {
    auto st = weak.lock();
    if (!st) return;
    const Time now = clock->Now();
    {
      std::lock_guard lk(st->mu);
      if (st->stopped || st->generation != gen) return;
      c.TrySend(now);
      // Skip ticks that a slow reader missed, like Go's ticker.
      st->next = st->next.Add(st->period);
      if (st->next <= now) st->next = now.Add(st->period);
    }
    Arm(clock, c, st, gen);
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->stopped && s->generation == gen) {
      // The timer may already have fired and armed the next one: keep the newest.
      if (s->arms == arm) s->h = h;
      return;
    }
  }
  h->Stop();  // stopped or reset meanwhile
}

}  // namespace

Ticker::Ticker(Duration period, Clock& clock) : clock_(clock), s_(std::make_shared<State>()) {
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  const Time now = clock_.Now();
  {
    std::lock_guard lk(s_->mu);
    s_->period = period;
    s_->next = now.Add(period);
  }
  Arm(&clock_, c_, s_, 0);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::shared_ptr<TimerHandle> h;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    h = s_->h;
  }
  if (h) h->Stop();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  std::shared_ptr<TimerHandle> h;
  uint64_t gen;
  {
    std::lock_guard lk(s_->mu);
    h = s_->h;
    // A new generation at once: a tick of the old one that fires meanwhile
    // sends nothing.
    gen = ++s_->generation;
  }
  if (h) h->Stop();
  const Time now = clock_.Now();
  {
    std::lock_guard lk(s_->mu);
    if (s_->generation != gen) return;  // reset again meanwhile
    s_->stopped = false;
    s_->period = period;
    s_->next = now.Add(period);
  }
  Arm(&clock_, c_, s_, gen);
}

Chan<Time> After(Duration d, Clock& clock) {
  Chan<Time> c(1);
  Clock* clk = &clock;
  clock.AfterFunc(d, [c, clk] { c.TrySend(clk->Now()); });
  return c;
}

Error Sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.Err(); !err.ok()) return err;
  if (d <= Duration::zero()) return Error();
  Timer t(d, ctx.clock());
  Error result;
  Select().Recv(t.C()).Done(ctx, [&] { result = ctx.Err(); }).Wait();
  return result;
}

struct WaitGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

WaitGroup::WaitGroup() : s_(std::make_shared<State>()) {}

void WaitGroup::Add(int n) {
  std::lock_guard lk(s_->mu);
  s_->n += n;
  if (s_->n <= 0) {
    s_->n = 0;
    s_->cv.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->n == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  // Unregister cannot stop a wake-up that the context's end is running at this
  // moment, so the wake-up holds the state, never the group itself.
  std::weak_ptr<State> weak = s_;
  const uint64_t id = ctx.OnCancel([weak] {
    if (auto st = weak.lock()) {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    }
  });
  bool zero;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->n == 0 || !ctx.Err().ok(); });
    zero = s_->n == 0;
  }
  ctx.Unregister(id);
  return zero;
}

void Go(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  }).detach();
}

}  // namespace base
