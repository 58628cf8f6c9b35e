// mervox/download/downloader: brings the service's content of files into a
// watched folder.
//
// One Client per download pass. AddFile hands an item to one of five
// workers (a rendezvous: it waits for a free worker); CloseAndWait stops the
// intake, waits for the items in flight and gives the first failure. Each
// item is fetched into a private temporary folder (mkdtemp, owner-only,
// removed on every way out, made in the folder's staging area when one is
// set), in ranged parts of kPartSize (four at a time)
// for larger files, checked against the service's content hash computed
// under the service record's Name, placed over the target by writing beside
// it and renaming (descriptor-relative from the folder, never through a
// link), given the service's mode (never set-user-id or set-group-id) and
// times, and checked once more. A local file that changed, vanished or
// appeared while its download ran is left untouched and the item fails.
//
// Connection failures are retried every 2 seconds, up to
// kTransferTriesPerPass times per item and pass; then the item is reported
// and left for a later pass. The downloaded content is checked up to
// kTempChecks times; a content that never matches its record fails with
// ErrContentMismatch. Every wait runs on the clock of the pass's context,
// divided by DownloadOptions::timeScale, so tests step over them with a
// manual clock.
//
// Never more than an item's declared size is written for it: an answer
// that goes on past it (with no length, or a length it does not keep) is cut
// and the item cannot be placed.
//
// Thread-safety: AddFile and CloseAndWait are called by the pass's task; the
// workers share only the in-flight byte count (atomic) and the report queue.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timer.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/network_down.hpp"

namespace mervox::download {

inline constexpr int kDownloadWorkers = 5;
inline constexpr int64_t kPartSize = 104857600;
inline constexpr int kPartsInFlight = 4;
inline constexpr int64_t kGateItemSize = 262144000;
inline constexpr int64_t kGateInFlight = 1073741824;
inline constexpr base::Duration kGateWait = base::seconds(2);
inline constexpr base::Duration kTransferRetryWait = base::seconds(2);
inline constexpr int kTriesBeforeNetworkDown = 30;
// Transfer tries of one item in one pass: an item whose answers keep failing
// (a body shorter than its length, a service that is gone) is left for a
// later pass, so that the pass ends and the rest of the folder syncs.
inline constexpr int kTransferTriesPerPass = kTriesBeforeNetworkDown;
inline constexpr int kTempChecks = 61;
inline constexpr base::Duration kTempCheckWait = base::seconds(2);
inline constexpr int kCopies = 6;
inline constexpr base::Duration kWorkerNetworkWait = base::seconds(10);
inline constexpr base::Duration kTickerPeriod = base::seconds(30);
inline constexpr int64_t kStallLimit = 120;

// The failure of an item whose local file changed, vanished or appeared
// while it downloaded (its text says which): the file is left as it is, for
// the next reconciliation to send the local change first. Matched with
// IsLocalChanged, also when wrapped.
const base::Error& ErrLocalChanged();
bool IsLocalChanged(const base::Error& err);

// The failure of an item that this machine cannot hold (its declared size
// is not its content's, the file system refuses its name): nothing was
// placed; the item goes to DownloadOptions::cannotPlace instead of the
// report queue. Matched with IsCannotPlace, also when wrapped.
const base::Error& ErrCannotPlace();
bool IsCannotPlace(const base::Error& err);

// The failure of an item whose downloaded content does not match the
// record's hash and size (a kind of ErrCannotPlace): the pass remembers the
// record, and the same record is not fetched again. IsContentMismatch
// matches it, also when wrapped.
const base::Error& ErrContentMismatch();
bool IsContentMismatch(const base::Error& err);

struct DownloaderFileInput {
  std::shared_ptr<fileinfo::File> localItem;  // null: no local file when queued
  int64_t groupID = 0;
  std::string rootPath;  // the watched folder
  std::string fullPath;  // rootPath joined with serverItem->Path
  std::shared_ptr<fileinfo::File> serverItem;
};

// Puts one checked item in place: commit does the last look at the local
// file and the rename, and gives the placed item's status (as placed; an
// error when nothing was placed).
using CommitFunc = std::function<base::Result<struct stat>()>;
// The pass's record of what it puts in place: runs commit and records the
// item in one step. An error fails the item.
using PlacedFunc = std::function<base::Error(
    const base::Context& ctx, const fileinfo::File& serverItem, const CommitFunc& commit)>;

// Hashes a file open for reading (filehash::FileHashFd).
using HashFdFunc = std::function<base::Result<filehash::Hashed>(int fd, const std::string& path,
                                                                std::string_view fileName)>;

struct DownloadOptions {
  // The content hash of the local files looked at; empty: filehash::FileHashFd.
  // Tests slow it down.
  HashFdFunc hashFd;
  // The size of a ranged part; a file is fetched in parts only when larger.
  int64_t partSize = kPartSize;
  // The clock of the transfers' stall watchdogs; null: the pass's clock.
  // Tests that step the pass's clock by hand keep the transfers on the real
  // one, so that a fast-moving clock never looks like a stalled transfer.
  base::Clock* transferClock = nullptr;
  // The pass's record of what it put in place; none: nothing is told.
  PlacedFunc placed;
  // Where downloads are assembled (a private folder per download is made
  // in it); empty: the system's temporary folder.
  std::string stagingDir;
  // Told of an item that cannot be placed here, with why (from a worker's
  // task, possibly after the pass has ended); none: it is reported as a
  // failure.
  std::function<void(const fileinfo::File& serverItem, const std::string& why)> cannotPlace;
  // Told of an item whose content did not match its record (before
  // cannotPlace), so that the same record is not fetched again.
  std::function<void(const fileinfo::File& serverItem)> contentMismatch;
  // The downloader's waits (between tries, between checks, after a
  // connection error, at the size gate) are divided by this (at least 1 ms
  // each); the engine sets it from its time scale.
  int64_t timeScale = 1;
  // Told of an item that could not be written for want of space (a write
  // met ENOSPC or EDQUOT), with the error's text; nothing of it was placed.
  // None: it is reported as a failure.
  std::function<void(const fileinfo::File& serverItem, const std::string& why)> noSpace;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Made {
    base::Context ctx;
    std::shared_ptr<Client> client;
    base::Chan<base::Error> errCh;
  };
  // Starts the five workers. url: the route downloadFileBaseURL.
  static Made New(const base::Context& parentCtx, base::Chan<std::string> statusCh,
                  network::NetworkDownCh networkDownCh, std::string authToken, std::string url,
                  DownloadOptions options = {});
  ~Client();

  // Hands one item to a free worker. While it waits it also takes a pending
  // failure report (so a pass that waits here and workers that wait to
  // report can never block each other): the report is then kept for
  // TakePendingReport and returned, and the item is not handed over.
  base::Error AddFile(std::shared_ptr<fileinfo::File> localItem, int64_t groupID,
                      const std::string& rootPath, std::shared_ptr<fileinfo::File> serverItem);
  // A report that AddFile took, once.
  std::optional<base::Error> TakePendingReport();

  // Stops the intake, waits for every worker, gives the first report; each
  // report (the first too) also goes to `each` when one is given.
  base::Error CloseAndWait(const std::function<void(const base::Error&)>& each = {});
  // Ends the downloader's context (no more items).
  void Cancel();

  // Tells the pass's record of an item put in place (options.placed), for
  // the items the pass makes itself (folders).
  base::Error Placed(const base::Context& ctx, const fileinfo::File& serverItem,
                     const CommitFunc& commit) const;

  int64_t InFlight() const { return downloadSize_.load(); }
  const base::Context& ctx() const { return intake_.first; }

  // One item from start to end (the worker's step; exposed for tests).
  base::Error downloadFile(const base::Context& ctx, const DownloaderFileInput& in);

 private:
  Client(const base::Context& parentCtx, base::Chan<std::string> statusCh,
         network::NetworkDownCh networkDownCh, std::string authToken, std::string url,
         DownloadOptions options);
  void Worker();
  base::Duration Scaled(base::Duration d) const;
  base::Error PlaceAndCheck(const base::Context& ctx, const DownloaderFileInput& in,
                            const std::string& tmpFile);

  base::WaitGroup wg_;
  base::Context parentCtx_;
  // The intake: ended by CloseAndWait and Cancel.
  std::pair<base::Context, base::CancelFunc> intake_;
  // Retries and reports: ended by Cancel only.
  std::pair<base::Context, base::CancelFunc> keep_;
  base::Chan<DownloaderFileInput> fiCh_{0};
  base::Chan<base::Error> errCh_{0};
  base::Chan<std::string> statusCh_;
  network::NetworkDownCh networkDownCh_;
  std::string authToken_;
  std::string url_;
  DownloadOptions options_;
  std::atomic<int64_t> downloadSize_{0};
  std::mutex mu_;
  std::optional<base::Error> pending_;
};

// The address of one file: url/<groupID>/<path escaped as one segment>.
std::string FileURL(const std::string& url, int64_t groupID, const std::string& path);

struct Downloaded {
  std::string filePath;
  std::string tempDirPath;
};
// Fetches one file into a new temporary folder (in stagingDir, else the
// system's temporary folder), in parts when itemSize is above partSize. On
// failure no folder is left.
base::Result<Downloaded> downloadConcurrent(const base::Context& parentCtx,
                                            const std::string& authToken, const std::string& url,
                                            const std::string& label, int64_t partSize,
                                            int64_t itemSize, const std::string& stagingDir = "");

// One GET into one file (created or truncated). With a range, "Range:
// bytes=min-max". The body is written before the status is looked at; a
// status other than 200 gives "bad status: ...". With declaredSize >= 0 an
// answer that states another size for the whole content gives
// ErrCannotPlace before its body is read.
base::Error downloadSingleFile(const base::Context& parentCtx, bool withRange,
                               const std::string& authToken, const std::string& fullPath,
                               const std::string& label, const std::string& url, int64_t totalBytes,
                               int64_t min, int64_t max, int64_t declaredSize = -1);

// A private folder "tempXXXXXX" in base, else in $TMPDIR (default /tmp),
// mode 0700.
base::Result<std::string> MakeTempDir(const std::string& base = "");
// Removes a folder of ours with everything in it.
void RemoveTempDir(const std::string& dir);

// Prints msg every kTickerPeriod until ctx ends.
void funcTicker(const base::Context& ctx, const std::string& msg);

}  // namespace mervox::download
