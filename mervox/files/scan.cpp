// Phases 1 and 4: the stored-row check.
#include <dirent.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <vector>

#include "base/output.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/fileinfo/fs.hpp"
#include "mervox/files/row_handover.hpp"
#include "mervox/files/server.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/status_queue.hpp"
#include "mervox/rowscrawler/rowscrawler.hpp"

namespace mervox::files {

namespace {

enum class RootState { HasEntries, Empty, Missing, Unreadable, Other };

RootState LookAtRoot(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return RootState::Missing;
    if (errno == EACCES || errno == EPERM) return RootState::Unreadable;
    return RootState::Other;
  }
  RootState s = RootState::Empty;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") {
      s = RootState::HasEntries;
      break;
    }
  }
  ::closedir(d);
  return s;
}

// An empty mount point looks exactly like a folder whose every item was
// deleted, and a drive unmounted below the folder like a folder whose every
// item was deleted. Recording those deletions would delete the user's files
// on every other device, so the phase holds instead and says why every 5
// seconds. At each of those ticks it looks again: once the place is
// available (the folder holds entries, the drive is mounted again) the hold
// ends and the check goes on, which records the deletions of what is still
// missing and nothing for what came back. False: ctx ended first.
bool HoldUnavailable(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                     const std::string& shown, const std::function<bool()>& available) {
  if (!network::HoldUntil(ctx, available, [&] {
        const std::string text = fmt::format("Folder is empty or not mounted: {}", shown);
        base::Println(text);
        network::SetStringCh(statusCh, text);
      }))
    return false;
  base::Println("scanDirs - folder available again, checking it:", shown);
  return true;
}

// A hold writes nothing: while the run waits in it the process may end
// (safe_points.hpp). After it the run goes on only while the process does.
template <typename Hold>
bool HoldAtASafePoint(SafePoints* points, const void* who, const base::Context& ctx, Hold hold) {
  if (points) points->Leave(who);
  const bool held = hold();
  if (points && !points->Enter(who)) {
    base::Select().Done(ctx).Wait();
    return false;
  }
  return held;
}

}  // namespace

base::Error Server::scanDirs(const base::Context& ctx, bool isFirstWalkNotDone,
                             const std::string& scanID, int64_t totalFileCount,
                             const network::NetworkDownCh& networkDownCh,
                             const base::Chan<std::string>& statusCh,
                             const std::string& authToken, const std::string& remoteUploadURL,
                             const std::string& walkPath) {
  auto abs = base::AbsPath(walkPath);
  if (!abs) {
    base::Error err = base::Error::Format("updateLocal error: {}", abs.error().Text());
    base::Println("scanDirs error:", err.Text());
    return err;
  }

  // The guard against an unmounted drive: no live row is checked against a
  // folder that is empty or gone.
  const RootState root = LookAtRoot(*abs);
  if (root == RootState::Empty || root == RootState::Missing) {
    auto sb = rowsmith::selectbuilder::New(tableName());
    sb.AddWhereColumn(itemCurrentDBName(), Value(true));
    sb.AddWhereColumn("deleted", Value(false));
    auto live = selectItemsCount(ctx, sb);
    if (!live) {
      base::Println("scanDirs error:", live.error().Text());
      return live.error();
    }
    if (*live > 0) {
      base::Println("scanDirs - folder is empty or not mounted, no deletion recorded:",
                    walkPath, *live);
      if (!HoldAtASafePoint(safePoints.get(), this, ctx, [&] {
            return HoldUnavailable(ctx, statusCh, walkPath,
                                   [&] { return LookAtRoot(*abs) == RootState::HasEntries; });
          }))
        return ctx.Err() ? ctx.Err() : base::Canceled();
    }
  } else if (root == RootState::Unreadable) {
    // Held, telling the user, until the folder can be read again.
    if (!HoldAtASafePoint(safePoints.get(), this, ctx,
                          [&] { return network::HoldWhileUnreadable(ctx, statusCh, walkPath); }))
      return ctx.Err() ? ctx.Err() : base::Canceled();
  }
  // The same for a drive mounted in the folder that is no longer there, also
  // one that was mounted in an earlier run (or the folder itself on another
  // device than before).
  if (mounts) {
    auto gone = mountUnavailable(ctx, *abs);
    if (!gone) {
      base::Println("scanDirs error:", gone.error().Text());
      return gone.error();
    }
    if (!gone->empty()) {
      base::Println("scanDirs - a mounted folder is not mounted, no deletion recorded:", *gone);
      if (!HoldAtASafePoint(safePoints.get(), this, ctx, [&] {
            return HoldUnavailable(ctx, statusCh, *gone, [&] {
              auto again = mountUnavailable(ctx, *abs);
              if (!again) base::Println("scanDirs error:", again.error().Text());
              return again && again->empty();
            });
          }))
        return ctx.Err() ? ctx.Err() : base::Canceled();
    }
  }

  if (scanID == "1") {
    if (auto err = resendUnconfirmed(ctx, statusCh, networkDownCh, authToken, remoteUploadURL,
                                     *abs)) {
      base::Println("scanDirs error:", err.Text());
      return err;
    }
    if (auto err =
            resendDeletions(ctx, statusCh, networkDownCh, authToken, remoteUploadURL, *abs)) {
      base::Println("scanDirs error:", err.Text());
      return err;
    }
  }

  RowHandOver rows(ctx);
  base::WaitGroup tasks;
  tasks.Add(2);
  base::Go("scandirs", [&, absPath = *abs] {
    rows.Finish(startLocalDBCrawler(ctx, statusCh, isFirstWalkNotDone, networkDownCh, rows,
                                    authToken, remoteUploadURL, absPath, ""));
    tasks.Done();
  });
  // Network-down signals for the progress loop, until the phase ends.
  // Named variables, not a structured binding: clang 14 cannot capture one.
  auto watch = base::WithCancel(ctx);
  const base::Context watchCtx = watch.first;
  const base::CancelFunc stopWatch = watch.second;
  base::Go("scandirs-down", [&, watchCtx] {
    for (;;) {
      bool down = false;
      base::Select()
          .Recv<std::shared_ptr<File>>(networkDownCh,
                                       [&](std::optional<std::shared_ptr<File>> f) { down = !!f; })
          .Done(watchCtx)
          .Wait();
      if (!down) break;
      rows.NetworkDown();
    }
    tasks.Done();
  });
  struct Join {
    base::CancelFunc stopWatch;
    base::WaitGroup& wg;
    ~Join() {
      stopWatch();
      wg.Wait();
    }
  } join{stopWatch, tasks};

  int64_t count = 0;
  for (;;) {
    RowHandOver::Event e = rows.Next();
    switch (e.kind) {
      case RowHandOver::Event::kRow:
        count += e.rows;
        network::SetStringCh(statusCh, walk::CheckProgressText(scanID, count, totalFileCount));
        break;
      case RowHandOver::Event::kNetworkDown:
        network::SetStringCh(statusCh, "Connecting ...");
        break;
      case RowHandOver::Event::kResult:
        if (e.result) base::Println("scanDirs error:", e.result.Text());
        return e.result;
      case RowHandOver::Event::kEnded:
        base::Println("check files - parent context cancelled");
        return ctx.Err() ? ctx.Err() : base::Canceled();
    }
  }
}

namespace {

// Sends each of rows again whose item check says so (it may also change the
// row to be sent); label names the caller in an error that ends the phase.
// A refusal of one item is said and left for the next cycle.
base::Error SendRowsAgain(const base::Context& ctx, const base::Chan<std::string>& statusCh,
                          const network::NetworkDownCh& networkDownCh,
                          const std::string& authToken, const std::string& uploadURL,
                          const std::string& absPath, std::vector<File> rows,
                          const upload::DeleteDBPathFunc& deleteDBPath, const char* label,
                          const std::function<base::Result<bool>(File&, const std::string&)>& due) {
  const auto own = confdir::OwnEntries::Below(absPath);
  for (File& row : rows) {
    if (auto err = ctx.Err()) return err;
    if (row.Path.empty() || own.Contains(row.Path)) continue;
    const std::string fullPath = fileinfo::JoinPath(absPath, row.Path);
    auto send = due(row, fullPath);
    if (!send) return send.error();
    if (!*send) continue;
    if (auto err = upload::Item(ctx, deleteDBPath, networkDownCh, authToken, uploadURL, fullPath,
                                row)) {
      if (!upload::IsItemFailure(err))
        return err.Wrap(fmt::format("{} uploadFileEntry error: {}", label, err.Text()));
      base::Println("upload failed - left for the next cycle:", fullPath, err.Text());
      network::SetStringCh(statusCh,
                           fmt::format("upload failed - left for the next cycle: {}", fullPath));
    }
  }
  return {};
}

}  // namespace

base::Error Server::resendUnconfirmed(const base::Context& ctx,
                                      const base::Chan<std::string>& statusCh,
                                      const network::NetworkDownCh& networkDownCh,
                                      const std::string& authToken, const std::string& uploadURL,
                                      const std::string& absPath) {
  // While rows wait for the service to confirm them, the check below leaves
  // unchanged rows alone; the download pass confirms those the service has.
  // A row whose upload never went through is not among them: the service
  // never names it, and nothing would send it again until every row is
  // thrown away.
  auto rows = selectUnconfirmedNotReset(ctx);
  if (!rows) return rows.error();
  if (rows->empty()) return {};
  const upload::DeleteDBPathFunc deleteDBPath = [this](const base::Context& c,
                                                       const std::string& p) {
    return deletePath(c, p);
  };
  return SendRowsAgain(
      ctx, statusCh, networkDownCh, authToken, uploadURL, absPath, std::move(*rows), deleteDBPath,
      "resendUnconfirmed",
      [&](File& row, const std::string& fullPath) -> base::Result<bool> {
        // Anything else than the stored item is the check's to record and send.
        fileinfo::NewResult n = fileinfo::New(ctx, fullPath, row.Dir, &row, true, settled.get());
        if (n.err || n.notReady || !n.ok || !n.file || !n.file->Equal(row, false)) return false;
        base::Println("upload again - not confirmed by the service:", fullPath);
        return true;
      });
}

base::Error Server::resendDeletions(const base::Context& ctx,
                                    const base::Chan<std::string>& statusCh,
                                    const network::NetworkDownCh& networkDownCh,
                                    const std::string& authToken, const std::string& uploadURL,
                                    const std::string& absPath) {
  // A deletion is recorded in its row before it is sent. When the service
  // did not take it (a failed request, a kill before the answer), the row
  // still says "deleted" while the service keeps the item: nothing below
  // looks at such rows again, and the first reset of the rows would bring
  // the item back.
  auto rows = selectUnconfirmedDeletions(ctx);
  if (!rows) return rows.error();
  if (rows->empty()) return {};
  const upload::DeleteDBPathFunc deleteDBPath = [this](const base::Context& c,
                                                       const std::string& p) {
    return deletePath(c, p);
  };
  return SendRowsAgain(
      ctx, statusCh, networkDownCh, authToken, uploadURL, absPath, std::move(*rows), deleteDBPath,
      "resendDeletions",
      [&](File& row, const std::string& fullPath) -> base::Result<bool> {
        // Something stands at the path again: it is the walk's new item, and
        // no deletion may be sent over it.
        struct stat st {};
        if (::lstat(fullPath.c_str(), &st) == 0 || errno != ENOENT) return false;
        if (auto err = takeBaseVersion(ctx, row)) return err;
        base::Println("deletion sent again - not confirmed by the service:", fullPath);
        return true;
      });
}

base::Error Server::startLocalDBCrawler(const base::Context& ctx,
                                        const base::Chan<std::string>& statusCh,
                                        bool zeroServerUpdatedAt,
                                        const network::NetworkDownCh& networkDownCh,
                                        RowHandOver& updateFileCh, const std::string& authToken,
                                        const std::string& uploadURL, const std::string& absPath,
                                        const std::string& dirPath) {
  std::deque<std::string> pending{dirPath};
  // Rows of the agent's own files (stored before they were kept out) are
  // neither checked nor descended into: no upload, no deletion.
  const auto own = confdir::OwnEntries::Below(absPath);
  const rowscrawler::FilterFunc keepLive = [](const base::Context&, const File& row)
      -> base::Result<rowscrawler::Filtered> {
    if (row.Current && !row.Deleted) return rowscrawler::Filtered{true, row};
    return rowscrawler::Filtered{};
  };
  const rowscrawler::RowsSelectFunc select = [this](const base::Context& c,
                                                    rowsmith::sqldb::Queryer& db,
                                                    const std::string& dir) {
    return selectCurrentDirsAtPathWithDB(c, db, dir);
  };
  // Rows below a live file row (a folder that a file took the place of, its
  // content moved aside or removed) are looked at too: the crawl descends
  // through folder rows only, and those items are gone from their paths.
  if (dirPath.empty()) {
    auto lock = DB->ReadGetDB(0, ctx, "rowsBelowFiles", base::hours(48));
    if (!lock) return lock.error();
    const std::string t = tableName(), cur = itemCurrentDBName();
    const std::string q = fmt::format(
        "select distinct c.dir from {0} c join {0} p on p.path = c.dir and p.group_id = c.group_id "
        "where c.{1} = 1 and c.deleted = 0 and p.{1} = 1 and p.deleted = 0 and p.is_dir = 0",
        t, cur);
    auto rows = lock->DB()->Query(ctx, q, {});
    if (!rows) return rows.error();
    while (rows->Next()) pending.push_back(rows->Values()[0].String());
  }
  while (!pending.empty()) {
    const std::string dir = pending.front();
    pending.pop_front();
    if (auto err = ctx.Err()) return err;

    auto lock = DB->ReadGetDB(0, ctx, "updatedFilesToFile", base::hours(48));
    if (!lock)
      return lock.error().Wrap(fmt::format("startLocalDBCrawler db read error: {} {}", dir,
                                           lock.error().Text()));
    auto crawled = rowscrawler::CrawlToJSON(ctx, *lock->DB(), select, dir, keepLive, spoolDir);
    lock->Release();
    if (!crawled)
      return crawled.error().Wrap(fmt::format("startLocalDBCrawler CrawlToJSON error: {} {}", dir,
                                              crawled.error().Text()));
    if (auto err = ctx.Err()) return err;

    const std::string spool = crawled->filePath;
    base::Error err = rowscrawler::DecodeJSON(ctx, spool, [&](const base::Context& c, const File& row) -> base::Error {
      if (auto e = c.Err()) return e;
      if (row.Path.empty()) return base::Error::Format("rowscrawler item path empty: {}", spool);
      if (own.Contains(row.Path)) return {};
      if (row.IsDir) pending.push_front(row.Path);
      if (auto e = updateScanDirsItem(c, statusCh, zeroServerUpdatedAt, networkDownCh, authToken,
                                      uploadURL, absPath, row)) {
        base::Stdout().Write(fmt::format("startLocalDBCrawler updateLocalItem error: {} {} {} \n",
                                         absPath, row.Path, e.Text()));
        return e;
      }
      if (!updateFileCh.Put()) return c.Err() ? c.Err() : base::Canceled();
      return {};
    });
    if (err) return err;
  }
  return {};
}

}  // namespace mervox::files
