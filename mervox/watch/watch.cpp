#include "mervox/watch/watch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "notify/notify.hpp"

namespace mervox::watch {

namespace {

// The forwarding task: moves events from the watcher's queue to the event
// queue (and the store queue), replacing what nobody has taken yet.
void Forward(base::Context ctx, std::string dir, std::string watched, dev_t dev, ino_t ino,
             notify::EventChan internal, notify::EventChan notifyCh,
             notify::EventChan notifyStoreCh) {
  // Changes of the agent's own files (its databases change all the time)
  // are no changes of the folder.
  const auto own = confdir::OwnEntries::Below(watched);
  const std::string prefix = watched == "/" ? "/" : watched + "/";
  for (;;) {
    std::optional<notify::EventInfoPtr> ev;
    bool done = false;
    base::Select()
        .Recv<notify::EventInfoPtr>(
            internal, [&](std::optional<notify::EventInfoPtr> v) { ev = std::move(v); })
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done || !ev) return;
    // The folder at the path must still be the one watched: a folder removed
    // and made again, or another one moved to its place, is not watched by
    // this client at all, and the engine run must start again on it. The
    // watched folder's own removal or move says so even when a new folder at
    // the path was given the old one's inode number again.
    const std::string& path = (*ev)->Path();
    if (path == watched && ((*ev)->Event() & (notify::Remove | notify::Rename))) {
      base::Exit(1);
    }
    if (fileinfo::CheckSkipFile(path)) continue;
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        own.Contains(std::string_view(path).substr(prefix.size())))
      continue;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev ||
        st.st_ino != ino) {
      base::Exit(1);
    }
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
  // A watched folder that is a link is watched as the folder it names (the
  // walk follows it too); a link moved to another folder is noticed below
  // as a replaced folder.
  std::string watched = dir;
  struct stat lst;
  if (lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::error_code rec;
    auto target = std::filesystem::canonical(dir, rec);
    if (!rec) watched = target.string();
  }

  std::unique_ptr<Client> c(new Client);
  c->cancel = cancel;
  c->path = watched == "/" ? "/..." : watched + "/...";
  // The folder's identity, taken before the watch starts: a folder that is
  // replaced in between is then noticed at its first event.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    int err = errno;
    c->stopped = true;
    cancel();
    return base::Error::Errno(err, "stat", dir);
  }
  if (base::Error err = notify::Watch(c->path, c->internal, {notify::All})) {
    notify::Stop(c->internal);
    c->stopped = true;
    cancel();
    return err;
  }
  base::Println("start filesystem watcher:", base::Quote(c->path));
  base::Go("watch-forward",
           [ctx = ctx, dir, watched, dev = st.st_dev, ino = st.st_ino, internal = c->internal,
            notifyCh = c->notifyCh, store = c->notifyStoreCh] {
             Forward(ctx, dir, watched, dev, ino, internal, notifyCh, store);
           });
  return c;
}

void Client::Stop() {
  if (stopped.exchange(true)) return;
  base::Println("stop filesystem watcher:", base::Quote(path));
  cancel();
  notify::Stop(internal);
}

Client::~Client() { Stop(); }

}  // namespace mervox::watch
