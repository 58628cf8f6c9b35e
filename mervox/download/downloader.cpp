#include "mervox/download/downloader.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <future>
#include <vector>

#include "base/output.hpp"
#include "base/path.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "mervox/download/shown.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/confined.hpp"
#include "mervox/fileinfo/conflict.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/http_client.hpp"
#include "mervox/network/permissions_lock.hpp"
#include "mervox/network/stall_watchdog.hpp"

namespace mervox::download {

using fileinfo::UniqueFd;

namespace {

// The permission bits of a folder made for a file whose folder is missing
// (the process's file-creation mask applies).
constexpr int kMadeParentMode = 0755;

// A writer that owns its descriptor: the stall watchdog's copy task may
// outlive the call that started it, and must never write to a descriptor
// number that was closed and given to another file meanwhile.
class OwnedFdWriter : public network::Writer {
 public:
  explicit OwnedFdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::span<const char> p) override {
    return network::FdWriter(fd_.get()).Write(p);
  }
  base::Error Close() {
    if (!fd_.valid()) return {};
    if (::close(fd_.release()) != 0) return base::Error::Errno(errno, "close");
    return {};
  }

 private:
  UniqueFd fd_;
};

// Writes at most limit bytes through w: an answer that goes on past its
// item's declared size is cut at once, before it can fill the disk.
class LimitWriter : public network::Writer {
 public:
  LimitWriter(std::shared_ptr<network::Writer> w, int64_t limit)
      : w_(std::move(w)), limit_(limit) {}
  base::Error Write(std::span<const char> p) override {
    if (static_cast<int64_t>(p.size()) > limit_ - written_)
      return ErrCannotPlace().Wrap(
          fmt::format("the answer goes on past the declared size of {} bytes", limit_));
    written_ += static_cast<int64_t>(p.size());
    return w_->Write(p);
  }

 private:
  std::shared_ptr<network::Writer> w_;
  int64_t limit_;
  int64_t written_ = 0;
};

// The file record's permissions error for a permission failure, so that the
// permissions lock recognises it.
base::Error AsRecordError(const base::Error& err) {
  if (err.IsKind(base::ErrorKind::Permission) || err.Errnum() == EACCES || err.Errnum() == EPERM)
    return fileinfo::ErrPermissions();
  return err;
}

base::Result<UniqueFd> CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  return UniqueFd(fd);
}

struct LocalState {
  bool exists = false;
  std::string hash;
  int64_t size = 0;
  struct stat st {};  // as it was when hashed
};

// The same file with the same content and metadata, whatever its status
// change time and link count.
bool SameContentStat(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The same file, unchanged since st was taken: same content, metadata and
// status change time.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return SameContentStat(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The target as it is now, hashed under `name` through one descriptor.
base::Result<LocalState> ReadTarget(const fileinfo::Parent& p, const std::string& name,
                                    const HashFdFunc& hashFd) {
  LocalState s;
  int fd = ::openat(p.fd.get(), p.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return s;
    if (errno == ELOOP)
      return base::Error(base::ErrorKind::Invalid,
                         fmt::format("{} is a symbolic link", base::Quote(p.Full())));
    return base::Error::Errno(errno, "open", p.Full());
  }
  UniqueFd f(fd);
  if (::fstat(f.get(), &s.st) != 0) return base::Error::Errno(errno, "stat", p.Full());
  auto h = hashFd ? hashFd(f.get(), p.Full(), name) : filehash::FileHashFd(f.get(), p.Full(), name);
  if (!h) return h.error();  // a file that changed while it was read is refused
  s.exists = true;
  s.hash = h->fileHash;
  s.size = h->size;
  return s;
}

// Stages the downloaded file beside the target under a hidden name that the
// walk and the watcher skip: a hard link where the temporary folder is on the
// same file system (no copy), synced, else a copy. The rename that follows
// puts it in place whole.
base::Result<std::string> StageBeside(const std::string& src, const fileinfo::Parent& p) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[10];
    if (RAND_bytes(rnd, sizeof rnd) != 1) break;
    std::string name = ".tidewell-download-";
    for (unsigned char c : rnd) name += kAlphabet[c % (sizeof kAlphabet - 1)];
    name += '~';
    if (::linkat(AT_FDCWD, src.c_str(), p.fd.get(), name.c_str(), 0) == 0) {
      UniqueFd f(::openat(p.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!f.valid() || ::fsync(f.get()) != 0) {
        const int e = errno;
        ::unlinkat(p.fd.get(), name.c_str(), 0);
        return base::Error::Errno(e, "sync", base::JoinPath(p.dir, name));
      }
      return name;
    }
    if (errno == EEXIST) continue;
    break;  // another file system, or links refused: copy
  }
  return fileinfo::StageCopyAt(src, p.fd.get(), p.dir);
}

}  // namespace

std::string FileURL(const std::string& url, int64_t groupID, const std::string& path) {
  return fmt::format("{}/{}/{}", url, groupID, network::PathSegmentEscape(path));
}

base::Result<std::string> MakeTempDir(const std::string& in) {
  const char* env = std::getenv("TMPDIR");
  std::string base = !in.empty() ? in : env && *env ? env : "/tmp";
  std::string tmpl = base::JoinPath(base, "tempXXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::Error::Errno(errno, "mkdtemp", tmpl);
  return std::string(buf.data());
}

void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  ::nftw(
      dir.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW*) {
        if (flag == FTW_DP)
          ::rmdir(p);
        else
          ::unlink(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void funcTicker(const base::Context& ctx, const std::string& msg) {
  base::Ticker t(kTickerPeriod, ctx.clock());
  for (;;) {
    bool done = false;
    base::Select()
        .Recv<base::Time>(t.C(), [](std::optional<base::Time>) {})
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done) return;
    base::Stdout().Write(msg);
  }
}

namespace {

// Writes one part of a file at its place, through a descriptor of its own,
// and never past the part's end (an answer that ignored the range would
// otherwise overwrite the next part).
class PartWriter : public network::Writer {
 public:
  PartWriter(int fd, int64_t offset, int64_t length)
      : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), offset_(offset), length_(length) {}
  bool ok() const { return fd_.valid(); }
  int64_t written() const { return written_.load(); }
  base::Error Write(std::span<const char> p) override {
    if (written_ + static_cast<int64_t>(p.size()) > length_)
      return base::Error::Format("write size mismatch (actual: {}) (target: {})",
                                 written_ + static_cast<int64_t>(p.size()), length_);
    size_t off = 0;
    while (off < p.size()) {
      ssize_t w = ::pwrite(fd_.get(), p.data() + off, p.size() - off, offset_ + written_);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Error::Errno(errno, "write");
      }
      off += static_cast<size_t>(w);
      written_ += w;
    }
    return {};
  }

 private:
  UniqueFd fd_;
  int64_t offset_;
  int64_t length_;
  std::atomic<int64_t> written_{0};
};

// The size of the whole content as an answer states it (Content-Length of
// a whole answer, the total of Content-Range of a part or of a refused
// range); -1 when it does not say.
int64_t StatedContentSize(const network::Response& r) {
  if (r.StatusCode() == 200) return r.ContentLength();
  if (r.StatusCode() != 206 && r.StatusCode() != 416) return -1;
  auto range = r.Header("Content-Range");
  if (!range) return -1;
  const size_t slash = range->rfind('/');
  if (slash == std::string::npos) return -1;
  int64_t total = 0;
  const std::string digits(base::TrimSpace(std::string_view(*range).substr(slash + 1)));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (ec != std::errc() || end != digits.data() + digits.size() || total < 0) return -1;
  return total;
}

// One GET whose body goes to writer; the status is looked at afterwards.
// With declaredSize >= 0, an answer that states another size for the whole
// content fails at once, before its body is read: the record cannot be what
// it says (asking for the rest would never make it so).
base::Error Fetch(const base::Context& parentCtx, bool withRange, const std::string& authToken,
                  std::shared_ptr<network::Writer> writer, const std::string& label,
                  const std::string& url, int64_t totalBytes, int64_t min, int64_t max,
                  int64_t declaredSize = -1) {
  auto [ctx, cancel] = base::WithCancel(parentCtx);
  base::ScopedCancel end(cancel);
  network::Request req;
  req.url = url;
  req.headers.push_back({"Authorization", "Bearer " + authToken});
  if (withRange) req.range = network::ByteRange{min, max};
  auto resp = network::Do(ctx, req);
  if (!resp) return resp.error();
  std::shared_ptr<network::Response> body = *resp;
  if (declaredSize >= 0) {
    const int64_t stated = StatedContentSize(*body);
    if (stated >= 0 && stated != declaredSize) {
      (void)body->Close();
      return ErrCannotPlace().Wrap(fmt::format(
          "a declared size of {} bytes unlike its content's {}", declaredSize, stated));
    }
  }
  // The body of a refusal is no content: it is not written (nor counted
  // against the declared size), and the status is the failure.
  if (body->StatusCode() != 200 && body->StatusCode() != 206) {
    (void)body->Close();
    return network::BadStatus(body->StatusCode());
  }
  auto m = network::Manager::New(body, totalBytes, kStallLimit, ctx.clock());
  base::Error copyErr = m->Copy(std::move(writer), label);
  (void)body->Close();
  if (copyErr) return copyErr;
  if (body->StatusCode() != 200) return network::BadStatus(body->StatusCode());
  return {};
}

}  // namespace

base::Error downloadSingleFile(const base::Context& parentCtx, bool withRange,
                               const std::string& authToken, const std::string& fullPath,
                               const std::string& label, const std::string& url, int64_t totalBytes,
                               int64_t min, int64_t max, int64_t declaredSize) {
  auto fd = CreateFile(fullPath);
  if (!fd) return fd.error();
  auto writer = std::make_shared<OwnedFdWriter>(fd->release());
  std::shared_ptr<network::Writer> to = writer;
  if (declaredSize >= 0)
    to = std::make_shared<LimitWriter>(writer, withRange ? max - min + 1 : declaredSize);
  base::Error err =
      Fetch(parentCtx, withRange, authToken, to, label, url, totalBytes, min, max, declaredSize);
  base::Error closeErr = writer->Close();
  return err ? err : closeErr;
}

base::Result<Downloaded> downloadConcurrent(const base::Context& parentCtx,
                                            const std::string& authToken, const std::string& url,
                                            const std::string& label, int64_t partSize,
                                            int64_t itemSize, const std::string& stagingDir) {
  auto [ctx, cancel] = base::WithCancel(parentCtx);
  base::ScopedCancel end(cancel);
  auto dir = MakeTempDir(stagingDir);
  if (!dir) return dir.error();
  Downloaded out{base::JoinPath(*dir, "file"), *dir};
  bool keep = false;
  struct Remove {
    const std::string& dir;
    bool& keep;
    ~Remove() {
      if (!keep) RemoveTempDir(dir);
    }
  } cleanup{*dir, keep};

  if (partSize <= 0 || itemSize <= partSize) {
    if (auto err = downloadSingleFile(ctx, false, authToken, out.filePath, label, url, itemSize, 0,
                                      0, itemSize))
      return err;
    keep = true;
    return out;
  }

  // The parts are written straight to their places in the one file, so
  // nothing has to be joined afterwards.
  auto fd = CreateFile(out.filePath);
  if (!fd) return fd.error();
  const int64_t parts = itemSize / partSize;
  // A few part tasks take the parts in order; never more than kPartsInFlight.
  // Each part's writer is made when its part is taken, so a file of many
  // parts never holds more descriptors than parts in flight.
  std::atomic<int64_t> nextPart{0};
  std::atomic<int64_t> written{0};
  base::Chan<base::Error> reports(0);
  const int64_t tasks = std::min<int64_t>(parts, kPartsInFlight);
  base::WaitGroup wg;
  for (int64_t t = 0; t < tasks; ++t) {
    wg.Add();
    base::Go("dlpart", [&, ctx = ctx] {
      for (;;) {
        const int64_t i = nextPart.fetch_add(1);
        if (i >= parts) break;
        base::Error err = ctx.Err();
        if (!err) {
          const int64_t first = partSize * i;
          const int64_t last = i == parts - 1 ? itemSize - 1 : partSize * (i + 1) - 1;
          auto writer = std::make_shared<PartWriter>(fd->get(), first, last - first + 1);
          if (!writer->ok()) {
            err = base::Error::Errno(errno, "dup", out.filePath);
          } else {
            err = Fetch(ctx, true, authToken, writer, label, url, last - first + 1, first, last,
                        itemSize);
            written.fetch_add(writer->written());
          }
        }
        reports.Send(err);
      }
      wg.Done();
    });
  }
  base::Printf("{} - downloading: {} of {} ", label, 1, parts);
  base::Error kept;
  for (int64_t taken = 1; taken <= parts; ++taken) {
    base::Error err = *reports.Recv();
    if (kept) continue;
    if (!err || err.Text() == "bad status: 206 Partial Content") {
      base::Printf("{} - downloaded: {} of {} ", label, taken, parts);
      continue;
    }
    kept = err;
    cancel();
    base::Println("downloadConcurrent error:", Shown(err.Text()));
  }
  wg.Wait();
  if (kept) return kept;

  if (::close(fd->release()) != 0) return base::Error::Errno(errno, "close", out.filePath);
  if (written.load() != itemSize)
    return base::Error::Format("write size mismatch (actual: {}) (target: {})", written.load(),
                               itemSize);
  base::Printf("wrote to File : {}, written bytes : {} ", out.filePath, written.load());
  keep = true;
  return out;
}

// ---- Client -------------------------------------------------------------------

Client::Made Client::New(const base::Context& parentCtx, base::Chan<std::string> statusCh,
                         network::NetworkDownCh networkDownCh, std::string authToken,
                         std::string url, DownloadOptions options) {
  std::shared_ptr<Client> c(new Client(parentCtx, std::move(statusCh), std::move(networkDownCh),
                                       std::move(authToken), std::move(url), options));
  for (int i = 0; i < kDownloadWorkers; ++i) {
    c->wg_.Add();
    base::Go("dlworker", [c] {
      c->Worker();
      c->wg_.Done();
    });
  }
  return Made{c->intake_.first, c, c->errCh_};
}

Client::Client(const base::Context& parentCtx, base::Chan<std::string> statusCh,
               network::NetworkDownCh networkDownCh, std::string authToken, std::string url,
               DownloadOptions options)
    : parentCtx_(parentCtx),
      intake_(base::WithCancel(parentCtx)),
      keep_(base::WithCancel(parentCtx)),
      statusCh_(std::move(statusCh)),
      networkDownCh_(std::move(networkDownCh)),
      authToken_(std::move(authToken)),
      url_(std::move(url)),
      options_(options) {}

Client::~Client() {
  keep_.second();
  intake_.second();
}

base::Error Client::Placed(const base::Context& ctx, const fileinfo::File& serverItem,
                          const CommitFunc& commit) const {
  if (options_.placed) return options_.placed(ctx, serverItem, commit);
  auto placed = commit();
  return placed ? base::Error() : placed.error();
}

void Client::Cancel() {
  keep_.second();
  intake_.second();
}

std::optional<base::Error> Client::TakePendingReport() {
  std::lock_guard lk(mu_);
  auto p = std::move(pending_);
  pending_.reset();
  return p;
}

base::Error Client::AddFile(std::shared_ptr<fileinfo::File> localItem, int64_t groupID,
                            const std::string& rootPath,
                            std::shared_ptr<fileinfo::File> serverItem) {
  if (auto err = intake_.first.Err()) return err;
  DownloaderFileInput in;
  in.localItem = std::move(localItem);
  in.groupID = groupID;
  in.rootPath = rootPath;
  in.fullPath = base::JoinPath(rootPath, serverItem->Path);
  in.serverItem = std::move(serverItem);
  const std::string shown = Shown(in.fullPath);
  base::Println("Add download file try:", shown);
  enum { kWaiting, kHanded, kEnded, kReport } got = kWaiting;
  std::optional<base::Error> report;
  base::Select()
      .Send<DownloaderFileInput>(fiCh_, std::move(in),
                                 [&](bool ok) { got = ok ? kHanded : kEnded; })
      .Recv<base::Error>(errCh_,
                         [&](std::optional<base::Error> e) {
                           got = e ? kReport : kEnded;
                           report = std::move(e);
                         })
      .Done(intake_.first, [&] { got = kEnded; })
      .Wait();
  if (got == kReport) {
    {
      std::lock_guard lk(mu_);
      if (!pending_) pending_ = *report;
    }
    base::Println("Add download file stopped by a failed download:", shown);
    return *report;
  }
  if (got == kEnded) {
    base::Println("Add download file cancel:", shown);
    return intake_.first.Err() ? intake_.first.Err() : base::Canceled();
  }
  base::Println("client Downloader add:", shown);
  return {};
}

const base::Error& ErrLocalChanged() {
  static const base::Error e(base::ErrorKind::Data, "local item changed during download");
  return e;
}

bool IsLocalChanged(const base::Error& err) { return err.Is(ErrLocalChanged()); }

const base::Error& ErrCannotPlace() {
  static const base::Error e(base::ErrorKind::Data, "cannot be placed here");
  return e;
}

bool IsCannotPlace(const base::Error& err) { return err.Is(ErrCannotPlace()); }

const base::Error& ErrContentMismatch() {
  static const base::Error e = ErrCannotPlace().Wrap("content does not match its hash");
  return e;
}

bool IsContentMismatch(const base::Error& err) { return err.Is(ErrContentMismatch()); }

base::Duration Client::Scaled(base::Duration d) const {
  if (options_.timeScale <= 1) return d;
  return std::max<base::Duration>(d / options_.timeScale, base::milliseconds(1));
}

base::Error Client::CloseAndWait(const std::function<void(const base::Error&)>& each) {
  base::Chan<base::Unit> allDone(0);
  auto self = shared_from_this();
  base::Go("dlclosewait", [self, allDone] {
    self->wg_.Wait();
    allDone.Close();
  });
  intake_.second();
  base::Error first = TakePendingReport().value_or(base::Error());
  if (first && each) each(first);
  for (bool done = false; !done;) {
    base::Select()
        .Recv<base::Unit>(allDone, [&](std::optional<base::Unit>) { done = true; })
        .Recv<base::Error>(errCh_,
                           [&](std::optional<base::Error> e) {
                             if (!e || !*e) return;
                             if (!first) first = *e;
                             if (each) each(*e);
                           })
        .Wait();
  }
  errCh_.Close();
  fiCh_.Close();
  return first;
}

void Client::Worker() {
  for (;;) {
    std::optional<DownloaderFileInput> item;
    base::Select()
        .Recv<DownloaderFileInput>(
            fiCh_, [&](std::optional<DownloaderFileInput> v) { item = std::move(v); })
        .Done(intake_.first)
        .Wait();
    if (!item) return;
    const std::string shown = Shown(item->fullPath);
    const int64_t size = item->serverItem->Size;
    for (;;) {
      while (size > kGateItemSize && downloadSize_.load() > kGateInFlight)
        if (base::Sleep(parentCtx_, Scaled(kGateWait))) return;
      downloadSize_.fetch_add(size);
      base::Error err = downloadFile(parentCtx_, *item);
      downloadSize_.fetch_sub(size);
      if (!err) break;
      if (network::IsConnectionError(err)) {
        // downloadFile tried it kTransferTriesPerPass times: the item is
        // reported like any failed one and asked for again by a later pass,
        // so that this pass can end.
        base::Println("downloadFile worker network error - left for a later pass:", shown,
                      Shown(err.Text()));
        networkDownCh_.TrySend(item->localItem);
      }
      if (IsContentMismatch(err) && options_.contentMismatch)
        options_.contentMismatch(*item->serverItem);
      if (IsCannotPlace(err) && options_.cannotPlace) {
        options_.cannotPlace(*item->serverItem, err.Text());
        break;
      }
      if ((err.Errnum() == ENOSPC || err.Errnum() == EDQUOT) && options_.noSpace) {
        base::Println("downloadFile - no space left for:", shown, Shown(err.Text()));
        options_.noSpace(*item->serverItem, err.Text());
        break;
      }
      base::Println("downloadFile worker entry error:", shown, Shown(err.Text()));
      // A report waits for the pass even after the intake closed, so that
      // CloseAndWait never loses a failure; only an abandoned pass drops it.
      bool taken = false;
      base::Select()
          .Send<base::Error>(errCh_, err, [&](bool ok) { taken = ok; })
          .Done(keep_.first)
          .Wait();
      if (!taken) return;
      break;
    }
  }
}

base::Error Client::downloadFile(const base::Context& parentCtx, const DownloaderFileInput& in) {
  auto [ctx, cancel] = base::WithCancel(parentCtx);
  // The ticker task is waited for once the cancel below has ended it, so no
  // task of this download outlives it (nor the clock it ticks on).
  std::future<void> tickerEnded;
  struct JoinTicker {
    std::future<void>& ended;
    ~JoinTicker() {
      if (ended.valid()) ended.wait();
    }
  } joinTicker{tickerEnded};
  base::ScopedCancel end(cancel);
  const std::string shown = Shown(in.fullPath);
  auto tickerDone = std::make_shared<std::promise<void>>();
  tickerEnded = tickerDone->get_future();
  base::Go("dlticker", [ctx = ctx, msg = "downloadFile ticker: " + shown, tickerDone] {
    funcTicker(ctx, msg);
    tickerDone->set_value();
  });

  const fileinfo::File& s = *in.serverItem;
  std::string tmpDir, tmpFile;
  struct Remove {
    std::string& dir;
    ~Remove() { RemoveTempDir(dir); }
  } cleanup{tmpDir};

  if (s.Size == 0 && s.Hash.empty()) {
    base::Println("zero size file download:", shown);
    auto dir = MakeTempDir(options_.stagingDir);
    if (!dir) return dir.error();
    tmpDir = *dir;
    tmpFile = base::JoinPath(tmpDir, "file");
    auto fd = CreateFile(tmpFile);
    if (!fd) return fd.error();
    if (::close(fd->release()) != 0) return base::Error::Errno(errno, "close", tmpFile);
  } else {
    for (int tries = 1;; ++tries) {
      if (auto err = ctx.Err()) return err;
      const std::string url = FileURL(url_, in.groupID, s.Path);
      const base::Context transferCtx =
          options_.transferClock ? base::WithClock(ctx, *options_.transferClock) : ctx;
      auto d = downloadConcurrent(transferCtx, authToken_, url, Shown(s.Hash), options_.partSize,
                                  s.Size, options_.stagingDir);
      if (d) {
        tmpDir = d->tempDirPath;
        tmpFile = d->filePath;
        break;
      }
      if (!network::IsConnectionError(d.error())) return d.error();
      if (tries >= kTransferTriesPerPass) {
        base::Println("downloadFile error:", shown, Shown(d.error().Text()));
        networkDownCh_.TrySend(in.serverItem);
        return d.error();
      }
      if (base::Sleep(ctx, Scaled(kTransferRetryWait))) return ctx.Err();
    }
    for (int check = 1;; ++check) {
      struct stat st {};
      if (::lstat(tmpFile.c_str(), &st) != 0 && errno == ENOENT)
        return base::Error::Format("downloadFile - downloaded file does not exist: {}", shown);
      // The hash text carries the extension of the service's name: hash
      // under that name, not under the temporary file's.
      auto h = filehash::FileHash(tmpFile, s.Name);
      if (!h) {
        base::Error err = AsRecordError(h.error());
        network::PermissionsCheckLock(ctx, statusCh_, tmpFile, err);
        return err;
      }
      const bool hashOK = h->fileHash == s.Hash;
      const bool sizeOK = h->size == s.Size;
      if (!hashOK)
        base::Printf("downloadFile - download hash mismatch warning: {} {} {} {} \n", shown,
                     tmpFile, Shown(s.Hash), h->fileHash);
      if (!sizeOK)
        base::Printf("downloadFile - download size mismatch warning: {} {} {} {} \n", shown,
                     tmpFile, s.Size, h->size);
      if (hashOK && sizeOK) break;
      if (check >= kTempChecks)
        return ErrContentMismatch().Wrap(
            fmt::format("downloadFile - download mismatch error: {} {}", shown, tmpFile));
      if (base::Sleep(ctx, Scaled(kTempCheckWait))) return ctx.Err();
    }
  }
  return PlaceAndCheck(ctx, in, tmpFile);
}

base::Error Client::PlaceAndCheck(const base::Context& ctx, const DownloaderFileInput& in,
                                  const std::string& tmpFile) {
  const fileinfo::File& s = *in.serverItem;
  const std::string shown = Shown(in.fullPath);
  // The folders the file goes into are made when missing: the service may
  // hold a file whose folder it has not taken yet (its upload failed, or
  // comes later), and the file is placed all the same. The walk then finds
  // and sends the folder as this device's own.
  auto parent = fileinfo::OpenParent(in.rootPath, s.Path, kMadeParentMode);
  if (!parent) return parent.error();
  auto changed = [&] {
    return ErrLocalChanged().Wrap(
        fmt::format("downloadFile - local item has changed during download: {}", shown));
  };
  // The local file must still be what the pass saw when it queued the item;
  // a file that appeared meanwhile is new local content and stays too.
  // A permission failure is held in the permissions lock by the caller.
  // It is hashed here, outside the table's lock (a large file can take
  // minutes); right before the rename, under that lock, only its status is
  // looked at again.
  LocalState seen;
  auto localNow = [&]() -> base::Error {
    const std::string name = in.localItem ? in.localItem->Name : s.Name;
    auto now = ReadTarget(*parent, name, options_.hashFd);
    if (!now) return AsRecordError(now.error());
    seen = *now;
    if (!in.localItem) return now->exists ? changed() : base::Error();
    if (!now->exists)
      return ErrLocalChanged().Wrap(
          fmt::format("downloadFile - existing local file deleted during download: {}", shown));
    if (now->hash != in.localItem->Hash || now->size != in.localItem->Size) return changed();
    return {};
  };
  auto stillSeen = [&]() -> base::Error {
    struct stat now {};
    base::Error err = fileinfo::LstatAt(*parent, now);
    if (err && err.Errnum() != ENOENT) return AsRecordError(err);
    const bool exists = !err;
    if (exists == seen.exists && (!exists || Unchanged(seen.st, now))) return {};
    if (!exists)
      return ErrLocalChanged().Wrap(
          fmt::format("downloadFile - existing local file deleted during download: {}", shown));
    return changed();
  };
  if (auto err = localNow()) {
    network::PermissionsCheckLock(ctx, statusCh_, in.fullPath, err);
    return err;
  }

  // The copy is checked beside the target under its hidden name, before it
  // replaces anything: a copy that does not match is thrown away and made
  // again, and the target is never replaced by it.
  std::optional<std::string> staged;
  fileinfo::Parent tmp;
  auto discard = [&] {
    if (staged) ::unlinkat(parent->fd.get(), staged->c_str(), 0);
    staged.reset();
  };
  // Whatever ends this before the rename (the table's lock not had because
  // the cycle ended, a rename refused) takes the hidden copy with it: nothing
  // else would remove it while this process runs.
  struct DiscardOnReturn {
    decltype(discard)& f;
    ~DiscardOnReturn() { f(); }
  } discardOnReturn{discard};
  for (int copy = 1;; ++copy) {
    auto made = StageBeside(tmpFile, *parent);
    if (!made) return made.error();
    staged = *made;
    tmp.fd = UniqueFd(::fcntl(parent->fd.get(), F_DUPFD_CLOEXEC, 0));
    tmp.dir = parent->dir;
    tmp.leaf = *staged;
    base::Error err;
    if (!tmp.fd.valid()) err = base::Error::Errno(errno, "dup", parent->dir);
    if (!err) err = fileinfo::ChmodAt(tmp, s.Mode);
    if (!err) err = fileinfo::UtimesAt(tmp, s.ChangeTime, s.ModTime);
    if (err) {
      discard();
      return err;
    }
    auto check = ReadTarget(tmp, s.Name, options_.hashFd);
    if (!check) {
      discard();
      base::Error e = AsRecordError(check.error());
      network::PermissionsCheckLock(ctx, statusCh_, in.fullPath, e);
      return e;
    }
    if (!check->exists) {
      discard();
      return base::Error::Format("downloadFile - downloaded copied file does not exist: {}", shown);
    }
    if (check->hash == s.Hash && check->size == s.Size) break;
    discard();
    if (copy >= kCopies)
      return base::Error::Format("downloadFile - local item download failure: {}", shown);
    base::Printf("downloadFile - local item download error - retry ({} of {}): {} \n", copy,
                 kCopies - 1, shown);
  }
  // The temporary name of a linked copy goes first, so that the status the
  // placed file is recorded with already holds its removal.
  ::unlink(tmpFile.c_str());
  struct stat stagedSt {};
  if (auto err = fileinfo::LstatAt(tmp, stagedSt)) {
    discard();
    return err;
  }

  // The rename, with the local file looked at once more right before it (an
  // edit made during the copy is not replaced either). The pass records the
  // placed file in the same step, so that a deletion made a moment later is
  // met as the deletion of a known item.
  const auto commit = [&]() -> base::Result<struct stat> {
    if (auto err = stillSeen()) {
      discard();
      return err;
    }
    if (auto cerr =
            fileinfo::CommitStagedAt(parent->fd.get(), parent->dir, *staged, parent->leaf)) {
      // A name the file system does not take is the record's, not a failure.
      const int e = cerr.Errnum();
      if (e == ENAMETOOLONG || e == EILSEQ || e == EINVAL) {
        discard();
        return ErrCannotPlace().Wrap("the file system refuses the name: " + cerr.Text());
      }
      return cerr;
    }
    staged.reset();
    struct stat now {};
    if (!fileinfo::LstatAt(*parent, now) && SameContentStat(stagedSt, now)) return now;
    // Changed or gone at once: recorded as placed, so that the next check
    // meets the change as a local one.
    return stagedSt;
  };
  // The permissions lock holds outside the table's lock that the pass's
  // record takes around commit.
  base::Error err = Placed(ctx, s, commit);
  if (err) network::PermissionsCheckLock(ctx, statusCh_, in.fullPath, err);
  return err;
}

}  // namespace mervox::download
