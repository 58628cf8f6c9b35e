#include "mervox/watch/watch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "notify/notify.hpp"

namespace mervox::watch {

namespace {

// The forwarding task: moves events from the watcher's queue to the event
// queue (and the store queue), replacing what nobody has taken yet.
void Forward(base::Context ctx, std::string dir, notify::EventChan internal,
             notify::EventChan notifyCh, notify::EventChan notifyStoreCh) {
  for (;;) {
    std::optional<notify::EventInfoPtr> ev;
    bool done = false;
    base::Select()
        .Recv<notify::EventInfoPtr>(
            internal, [&](std::optional<notify::EventInfoPtr> v) { ev = std::move(v); })
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done || !ev) return;
    if (fileinfo::CheckSkipFile((*ev)->Path())) continue;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) base::Exit(1);
    notifyCh.SendReplace(*ev);
    notifyStoreCh.SendReplace(*ev);
  }
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Start(const std::string& fullPath) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(fullPath, ec);
  if (ec) {
    cancel();
    return base::Error::Errno(ec.value(), "getwd");
  }
  std::string dir = abs.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  std::unique_ptr<Client> c(new Client);
  c->cancel = cancel;
  c->path = dir == "/" ? "/..." : dir + "/...";
  if (base::Error err = notify::Watch(c->path, c->internal, {notify::All})) {
    notify::Stop(c->internal);
    c->stopped = true;
    cancel();
    return err;
  }
  base::Println("start filesystem watcher:", c->path);
  base::Go("watch-forward",
           [ctx = ctx, dir, internal = c->internal, notifyCh = c->notifyCh,
            store = c->notifyStoreCh] { Forward(ctx, dir, internal, notifyCh, store); });
  return c;
}

void Client::Stop() {
  if (stopped.exchange(true)) return;
  base::Println("stop filesystem watcher:", path);
  cancel();
  notify::Stop(internal);
}

Client::~Client() { Stop(); }

}  // namespace mervox::watch
