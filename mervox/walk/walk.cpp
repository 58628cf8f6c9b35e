// Phases 2 and 3: the walker, the counter and the loop that watches them.
#include "mervox/walk/walk.hpp"

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"
#include "platform/walk/walk.hpp"

namespace mervox::walk {

namespace {

using platform::walk::Info;
using platform::walk::IsPermissionError;
using platform::walk::SkipDir;

// The walk starts again: its root could not be read, and now can.
const base::Error& RootReadableAgain() {
  // A marker that walkDir compares against and never passes on. It is allocated once and not
  // destroyed, so it stays valid for threads still running at exit.
  static const base::Error& e = *new base::Error(base::Error::New("walk root readable again"));
  return e;
}

// Both channels have no buffer, so each send waits until Start's loop takes the value. The task
// gets its own copy of this struct, which works because copies refer to the same channels.
struct Counter {
  base::Chan<int64_t> counts{0};
  base::Chan<base::Error> result{0};
};

struct Walker {
  base::Chan<FilePtr> records{0};
  base::Chan<base::Error> result{0};
};

// Counts every folder of the tree, the root included, and sends each new
// count. Ends when ctx ends.
void walkCount(const base::Context& ctx, const std::string& walkPath, const Counter& c) {
  base::Error outcome;
  auto abs = base::AbsPath(walkPath);
  if (!abs) {
    outcome = abs.error();
  } else {
    int64_t count = 0;
    const std::string& root = *abs;
    const auto own = confdir::OwnEntries::Below(root);
    outcome = platform::walk::Walk(
        root, [&](const std::string& fullPath, const Info* info, const base::Error& err) -> base::Error {
          if (err) {
            // An unreadable folder is left out with all below it and the count goes on. info can
            // be null when there is an error, so it is tested first.
            if (IsPermissionError(err)) return info && info->IsDir() ? SkipDir() : base::Error();
            return err;
          }
          if (auto e = ctx.Err()) return e;
          // Cuts the root and its slash off the path: "/home/u/a" under "/home/u" becomes "a". The
          // root "/" already ends in the slash, so nothing is added for it.
          if (fullPath != root &&
              own.Contains(std::string_view(fullPath).substr(root.size() + (root == "/" ? 0 : 1))))
            return info->IsDir() ? SkipDir() : base::Error();
          if (info->IsDir()) {
            ++count;
            if (!base::SendCtx(ctx, c.counts, count)) return ctx.Err() ? ctx.Err() : base::Canceled();
          }
          return {};
        });
  }
  (void)base::SendCtx(ctx, c.result, outcome);
  // Closed after the last send. When the context has ended, the outcome may not get through, and
  // the closing is then all that Start's loop sees.
  c.result.Close();
  c.counts.Close();
}

// Hands the entries below the root to itemUpdateFunc one after another and sends on the records it
// returns. The sends wait for Start's loop, so the walk goes no faster than its reader.
void walkDir(const base::Context& ctx, const base::Chan<std::string>& statusCh,
             const ItemUpdateFunc& itemUpdateFunc, upload::Client& uploader,
             const DirUpdateCh& dbDirUpdateCh, int64_t groupID, const std::string& walkPath,
             const Walker& w) {
  base::Error outcome;
  auto abs = base::AbsPath(walkPath);
  if (!abs) {
    outcome = abs.error();
  } else {
    const std::string& root = *abs;
    // The agent's own files (its configuration folder, databases and
    // temporary files) are never handed to the rule.
    const auto own = confdir::OwnEntries::Below(root);
    // Walks again from the top each time the root has become readable after a hold; any other
    // outcome ends the loop.
    do outcome = platform::walk::Walk(
        root, [&](const std::string& fullPath, const Info* info, const base::Error& err) -> base::Error {
          if (err) {
            if (!IsPermissionError(err)) return err;
            if (fullPath == root) {
              // The folder itself cannot be read: it is as unusable as a
              // missing one, so hold, telling the user, until it can be read.
              if (!network::HoldWhileUnreadable(ctx, statusCh, walkPath))
                return ctx.Err() ? ctx.Err() : base::Canceled();
              return RootReadableAgain();
            }
            // Below the root an unreadable entry is passed over, and a folder is passed over with
            // all it contains.
            return info && info->IsDir() ? SkipDir() : base::Error();
          }
          if (auto e = ctx.Err()) return e;
          if (fullPath == root) return {};
          const std::string itemPath = fullPath.substr(root.size() + (root == "/" ? 0 : 1));
          if (own.Contains(itemPath)) return info->IsDir() ? SkipDir() : base::Error();
          // Tested after the agent's own entries, so that those are passed over without a message.
          // A folder with such a name is left out as a whole, since each path below it would
          // contain the same bytes.
          if (!base::ValidUTF8(itemPath)) {
            base::Println("Skip item - name is not valid UTF-8:", base::Quote(fullPath));
            return info->IsDir() ? SkipDir() : base::Error();
          }
          std::string dirPath = base::DirName(itemPath);
          // Items directly under the root have an empty parent: "a.txt" gives "" and "d/a.txt"
          // gives "d".
          if (dirPath == ".") dirPath.clear();
          ItemResult r = itemUpdateFunc(ctx, statusCh, uploader, dbDirUpdateCh, groupID, fullPath,
                                        dirPath, itemPath);
          // The order matters: an error ends the walk, and a skipped folder returns before its
          // record is sent, so it does not count as progress. skipDir on anything but a folder has
          // no effect.
          if (r.err) return r.err;
          if (r.skipDir && info->IsDir()) return SkipDir();
          if (r.f && !base::SendCtx(ctx, w.records, r.f)) return ctx.Err() ? ctx.Err() : base::Canceled();
          return {};
        });
    while (outcome.Is(RootReadableAgain()));
  }
  (void)base::SendCtx(ctx, w.result, outcome);
  w.result.Close();
  w.records.Close();
}

}  // namespace

// Runs the counter and the walker as two tasks beside the upload pool and watches them all in one
// loop until the walk ends or something fails. Every return but the last reports false, even if
// folders were already updated in the database.
Result Start(const base::Context& ctx, const ItemUpdateFunc& itemUpdateFunc,
             const upload::DeleteDBPathFunc& deleteDBPathFunc,
             const SetNowDirParentFunc& setNowDirParentFunc,
             const network::NetworkDownCh& networkDownCh,
             const base::Chan<std::string>& statusCh, const std::string& authToken,
             const std::string& remoteUploadURL, int64_t groupID, const std::string& walkPath) {
  network::SetStringCh(statusCh, "2 of 6 - Scan local filesystem ...");
  base::Println("2 of 6 - Scan local filesystem:", walkPath);

  auto pool = upload::Client::New(ctx, deleteDBPathFunc, networkDownCh, authToken, remoteUploadURL);
  // The walker runs under a child of ctx that ends when Start returns, so a
  // walker that offers a value nobody reads any more gives up.
  auto [walkCtx, stopWalker] = base::WithCancel(ctx);
  base::WaitGroup tasks;
  Counter counter;
  DirUpdateCh dirUpdates(0);
  Walker walker;
  // Declared after everything the tasks use, so it runs first on the way out.
  struct Cleanup {
    std::shared_ptr<upload::Client> pool;
    base::CancelFunc stopWalker;
    base::WaitGroup& tasks;
    // Both contexts must be cancelled before the wait. A task blocked on a send that nobody reads
    // ends only through its context, and Wait would hang.
    ~Cleanup() {
      pool->Cancel();
      stopWalker();
      tasks.Wait();
    }
  } cleanup{pool, stopWalker, tasks};

  // Added before the task starts, so that a Wait on an early return cannot miss it.
  tasks.Add();
  // The counter runs under the pool's context and not under walkCtx, so it stops as soon as the
  // pool is cancelled or closed.
  base::Go("walkcount", [&tasks, counter, intake = pool->ctx(), walkPath] {
    walkCount(intake, walkPath, counter);
    tasks.Done();
  });

  if (auto err = ctx.Err()) {
    base::Println("pre walk - parent context cancelled");
    return {false, err};
  }

  tasks.Add();
  // Captures Start's local variables by reference, which holds only because Cleanup waits for the
  // task before they go away.
  base::Go("walkdir", [&, wctx = walkCtx] {
    walkDir(wctx, statusCh, itemUpdateFunc, *pool, dirUpdates, groupID, walkPath, walker);
    tasks.Done();
  });

  int64_t dirCount = 0, totalDirCount = 0;
  bool isDBUpdated = false;
  // A closed channel would deliver an empty value at once in every round. These flags take it out
  // of the selection, so the loop does not spin.
  bool countsOpen = true, counterOpen = true, recordsOpen = true;
  for (;;) {
    // The handlers cannot return from Start, so they leave their result here for the check after
    // the wait.
    std::optional<Result> ret;
    bool walkDone = false;
    base::Select sel;
    sel.Done(ctx, [&] {
      base::Println("walk - parent context cancelled");
      ret = Result{false, ctx.Err()};
    });
    // Only the arrival matters; which file ran into the network trouble is not used.
    sel.Recv<std::shared_ptr<File>>(networkDownCh, [&](std::optional<std::shared_ptr<File>>) {
      network::SetStringCh(statusCh, "Connecting ...");
    });
    if (countsOpen)
      sel.Recv<int64_t>(counter.counts, [&](std::optional<int64_t> v) {
        if (!v) {
          countsOpen = false;
          return;
        }
        // The counter sends 1, 2, 3 and so on, so adding one per message gives the same number as
        // the value received.
        ++totalDirCount;
        network::SetStringCh(statusCh, ProgressText(dirCount, totalDirCount));
      });
    if (counterOpen)
      sel.Recv<base::Error>(counter.result, [&](std::optional<base::Error> e) {
        if (!e) {
          counterOpen = false;
          return;
        }
        // Unreadable folders do not get here, as walkCount passes over them; any other counting
        // error ends the whole phase.
        if (*e) {
          base::Println("dir count error:", e->Text());
          ret = Result{false, *e};
          return;
        }
        base::Println("walk dir count finished:", walkPath);
      });
    if (recordsOpen)
      sel.Recv<FilePtr>(walker.records, [&](std::optional<FilePtr> f) {
        if (!f) {
          recordsOpen = false;
          return;
        }
        // File records move no progress, but they have to be received, or the walker would stay
        // blocked on its send.
        if ((*f)->IsDir) {
          ++dirCount;
          network::SetStringCh(statusCh, ProgressText(dirCount, totalDirCount));
        }
      });
    sel.Recv<FilePtr>(dirUpdates, [&](std::optional<FilePtr> f) {
      if (!f || !*f) return;
      if (ctx.Err()) {
        base::Println("pre walk AddAndResetUntil - parent context cancelled");
        ret = Result{false, ctx.Err()};
        return;
      }
      if (auto err = setNowDirParentFunc(ctx, (*f)->GroupID, (*f)->Dir)) {
        base::Println("startClient - WalkResetDir error:", err.Text());
        ret = Result{false, err};
        return;
      }
      // Set only after the folder's update has succeeded; this is the value a clean end returns.
      isDBUpdated = true;
    });
    // A failed upload ends the walk at once, without waiting for the remaining folders.
    sel.Recv<base::Error>(pool->Errors(), [&](std::optional<base::Error> e) {
      if (!e || !*e) return;
      base::Println("uploader error:", walkPath, e->Text());
      ret = Result{false, *e};
    });
    sel.Recv<base::Error>(walker.result, [&](std::optional<base::Error> e) {
      // Closed without a result: the walker gave up its last send because its context had ended.
      if (!e) {
        ret = Result{false, ctx.Err() ? ctx.Err() : base::Canceled()};
        return;
      }
      base::Error err = *e;
      // A lost connection returns no error, only false, so the caller can tell it from a real
      // failure of the walk.
      if (err.Is(network::ErrConnection())) {
        base::Println("walk error:", "network error");
        ret = Result{false, {}};
      } else if (err) {
        base::Println("walk error:", err.Text());
        ret = Result{false, err};
      } else {
        base::Println("walk finished:", walkPath);
        walkDone = true;
      }
    });
    sel.Wait();
    if (ret) return *ret;
    if (walkDone) break;
  }

  network::SetStringCh(statusCh, "3 of 6 - Wait for uploads to finish ...");
  base::Println("3 of 6 - Wait for uploads to finish:", walkPath);
  // The walker has delivered its result, so no more files will be added. Closing also ends the
  // pool's context, which stops a count that is still running, and it returns failures from
  // uploads that finish only now.
  if (auto err = pool->CloseAndWait()) {
    base::Println("startClient uploader.CloseAndWait error:", err.Text());
    return {false, err};
  }
  return {isDBUpdated, {}};
}

}  // namespace mervox::walk
