#include "base/context.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  Clock* clock = nullptr;
  Chan<Unit> done{0};
  std::optional<Time> deadline;
  std::mutex mu;
  Error err;  // under mu
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // under mu
  // Undoes this context's links when it ends: its registration on the parent
  // and its deadline timer.
  std::function<void()> unlink;

  // A context dropped without being cancelled must not leave its callback on
  // a long-lived parent, nor its deadline timer on the clock.
  ~State() {
    if (unlink) unlink();
  }

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::function<void()> un;
    {
      std::lock_guard lk(mu);
      if (!err.ok()) return;
      err = why;
      cbs.swap(callbacks);
      un = std::move(unlink);
    }
    done.Close();
    for (auto& [id, fn] : cbs) fn();
    if (un) un();
  }
};

Context Context::Background() {
  static auto* root = [] {
    auto s = std::make_shared<State>();
    return new std::shared_ptr<State>(s);
  }();
  // Each call gets its own root so that it picks up the default clock as it is now.
  auto s = std::make_shared<State>();
  s->done = (*root)->done;
  s->clock = &DefaultClock();
  return Context(s);
}

Chan<Unit> Context::Done() const { return s_->done; }

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Time> Context::Deadline() const { return s_->deadline; }

Clock& Context::clock() const { return *s_->clock; }

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->err.ok()) {
      const uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

size_t Context::CallbackCount() const {
  std::lock_guard lk(s_->mu);
  return s_->callbacks.size();
}

namespace {

std::shared_ptr<Context::State> Child(const Context& parent, std::shared_ptr<Context::State>* out) {
  auto s = std::make_shared<Context::State>();
  s->clock = &parent.clock();
  s->deadline = parent.Deadline();
  *out = s;
  return s;
}

// Ends `s` when `parent` ends; returns the undo of that link. The parent's
// callback holds both states weakly, so no cycle keeps either alive.
std::function<void()> Link(const Context& parent, const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weakParent = parent.state();
  const uint64_t id = parent.OnCancel([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c) return;
    Error why = Canceled();
    if (p) {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    c->End(why);
  });
  if (id == 0) {
    s->End(parent.Err());
    return {};
  }
  return [parent, id] { parent.Unregister(id); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<Context::State> s;
  Child(parent, &s);
  auto un = Link(parent, s);
  {
    std::lock_guard lk(s->mu);
    if (s->err.ok())
      s->unlink = std::move(un);
    else if (un)
      un();
  }
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  std::shared_ptr<Context::State> s;
  Child(parent, &s);
  s->deadline = deadline;
  auto un = Link(parent, s);
  std::weak_ptr<Context::State> weak = s;
  const Duration left = deadline.Sub(s->clock->Now());
  std::shared_ptr<TimerHandle> timer;
  if (left > Duration::zero()) {
    timer = s->clock->AfterFunc(left, [weak] {
      if (auto c = weak.lock()) c->End(DeadlineExceeded());
    });
  }
  {
    std::lock_guard lk(s->mu);
    if (s->err.ok()) {
      s->unlink = [un, timer] {
        if (un) un();
        if (timer) timer->Stop();
      };
    } else {
      if (un) un();
      if (timer) timer->Stop();
    }
  }
  if (left <= Duration::zero()) s->End(DeadlineExceeded());
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, parent.clock().Now().Add(d));
}

Context WithClock(const Context& parent, Clock& clock) {
  auto [c, cancel] = WithCancel(parent);
  c.s_->clock = &clock;
  // The child ends with its parent; nobody else cancels it, and its link to
  // the parent goes when the parent ends.
  (void)cancel;
  return c;
}

}  // namespace base
