#include "mervox/fileinfo/stability.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/output.hpp"
#include "base/timer.hpp"

namespace mervox::fileinfo {

namespace {

constexpr int64_t kMiB = 1048576;

enum class Waited { Done, Cancelled, Limit };

// Waits d on ctx's clock unless the wait would end after limitAt.
Waited WaitFor(const base::Context& ctx, base::Duration d, base::Time limitAt) {
  if (ctx.clock().Now().Add(d) > limitAt) return Waited::Limit;
  if (base::Sleep(ctx, d)) return Waited::Cancelled;
  return Waited::Done;
}

ItemFileInfo Failed(base::Error err) {
  ItemFileInfo r;
  r.err = std::move(err);
  return r;
}

ItemFileInfo NotReady() {
  ItemFileInfo r;
  r.exists = true;
  r.notReady = true;
  return r;
}

}  // namespace

base::Result<std::optional<FileInformation>> getFI(const base::Context& ctx, FileSystem& fs,
                                                   const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs) return abs.error();
  constexpr int kReads = 5;
  for (int i = 0;; ++i) {
    auto r = fs.Lstat(*abs);
    if (r) return std::optional<FileInformation>(std::move(*r));
    if (r.error().Errnum() != ENOENT) return r.error();
    if (i == kReads - 1) return std::optional<FileInformation>();
    // A cancelled wait is a cancellation, not a missing item: a missing item
    // would make the caller record a deletion.
    if (auto err = base::Sleep(ctx, base::milliseconds(250))) return err;
  }
}

SizeCheck sizeCheck(const base::Context& ctx, FileSystem& fs, const std::string& path,
                    int64_t startSize, const FileInformation& inFI,
                    std::optional<base::Time> limitAt) {
  FileInformation cur = inFI;
  bool first = true;
  for (;;) {
    if (startSize == cur.size) return SizeCheck{true, cur.size, {}, false};
    if (auto err = ctx.Err()) return SizeCheck{false, 0, err, false};
    const base::Duration d = sizeWait(cur.size);
    if (limitAt && ctx.clock().Now().Add(d) > *limitAt) return SizeCheck{false, 0, {}, true};
    if (auto err = base::Sleep(ctx, d)) return SizeCheck{false, 0, err, false};
    if (!first) startSize = cur.size;
    first = false;
    auto r = getFI(ctx, fs, path);
    if (!r) return SizeCheck{false, 0, r.error(), false};
    if (!r->has_value()) {
      base::Println("file deleted mid scan:", path, startSize);
      return SizeCheck{false, 0, {}, false};
    }
    if ((*r)->mode & kModeType) {
      base::Println("file is no longer a regular file:", path, startSize);
      return SizeCheck{false, 0, {}, false};
    }
    cur = std::move(**r);
  }
}

base::Duration sizeWait(int64_t size) {
  const int64_t mib = size / kMiB;
  if (mib > 500) return base::seconds(mib / 200 + 1);
  return base::milliseconds(25);
}

base::Duration readyLimit(int64_t size) {
  const base::Duration settled = 2 * sizeWait(size) + quietTime(size);
  return std::max(kReadyLimit, 2 * settled);
}

namespace {
std::atomic<int64_t> quietTimeScale{1};
}  // namespace

void SetQuietTimeScale(int64_t scale) { quietTimeScale.store(std::max<int64_t>(scale, 1)); }

base::Duration quietTime(int64_t size) {
  const int64_t mib = size / kMiB;
  const base::Duration quiet = mib < 100 ? base::seconds(10) : base::seconds(mib / 100);
  const int64_t scale = quietTimeScale.load(std::memory_order_relaxed);
  if (scale <= 1) return quiet;
  return std::max<base::Duration>(quiet / scale, base::milliseconds(1));
}

bool timeOK(const FileInformation& fi, base::Time now, std::optional<base::Time> firstSeen) {
  const base::Duration quiet = quietTime(fi.size);
  // A time in the future (a file copied with its times from a machine whose
  // clock ran fast) says nothing about when the file last changed: it counts
  // as quiet once the quiet time has passed since the check first saw it.
  auto quietSince = [&](base::Time t) {
    if (t > now) return firstSeen.has_value() && now.Sub(*firstSeen) >= quiet;
    return now.Sub(t) >= quiet;
  };
  if (fi.hasChangeTime && !quietSince(fi.changeTime)) return false;
  return quietSince(fi.modTime);
}

bool sizeOK(const FileInformation& fi, const File* dbFile) {
  if (dbFile == nullptr) return fi.size != 0;
  return fi.size >= dbFile->Size;
}

SettledFiles::Status SettledFiles::Of(const FileInformation& fi) {
  return Status{fi.size, fi.modTime, fi.changeTime, fi.hasChangeTime, fi.dev, fi.ino};
}

SettledFiles::Seen SettledFiles::Look(const std::string& path, const FileInformation& fi) const {
  std::lock_guard lk(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return Seen::kNot;
  return it->second == Of(fi) ? Seen::kSame : Seen::kChanged;
}

void SettledFiles::Remember(const std::string& path, const FileInformation& fi) {
  std::lock_guard lk(mu_);
  byPath_.insert_or_assign(path, Of(fi));
}

void SettledFiles::Clear() {
  std::unordered_map<std::string, Status> gone;
  std::lock_guard lk(mu_);
  gone.swap(byPath_);
}

size_t SettledFiles::Size() const {
  std::lock_guard lk(mu_);
  return byPath_.size();
}

bool rowMatches(const FileInformation& fi, const File& dbFile) {
  return !dbFile.IsDir && !dbFile.Deleted && fi.hasChangeTime && !dbFile.ChangeTime.IsZero() &&
         dbFile.Size == fi.size && dbFile.ModTime == fi.modTime &&
         dbFile.ChangeTime == fi.changeTime;
}

ItemFileInfo getItemFileInfo(const base::Context& ctx, const std::string& path, const File* dbFile,
                             bool stabilityCheck, SettledFiles* settled) {
  return getItemFileInfo(ctx, RealFileSystem(), path, dbFile, stabilityCheck, settled);
}

ItemFileInfo getItemFileInfo(const base::Context& ctx, FileSystem& fs, const std::string& path,
                             const File* dbFile, bool stabilityCheck, SettledFiles* settled) {
  auto abs = AbsPath(path);
  if (!abs) return Failed(abs.error());
  int64_t startSize = -1;
  int retryCount = 10;
  const base::Time start = ctx.clock().Now();
  // Set from the first reading's size.
  base::Time limitAt;
  bool limitSet = false;
  FileInformation fi;
  bool sizesRead = false;  // the check read the size again, 25 ms or more apart

  auto wait = [&](base::Duration d, ItemFileInfo& out) {
    switch (WaitFor(ctx, d, limitAt)) {
      case Waited::Done:
        return true;
      case Waited::Cancelled:
        out = Failed(ctx.Err());
        return false;
      case Waited::Limit:
        out = NotReady();
        return false;
    }
    return false;
  };

  for (;;) {
    if (auto err = ctx.Err()) return Failed(err);
    auto r = getFI(ctx, fs, *abs);
    if (!r) return Failed(r.error());
    if (!r->has_value()) return ItemFileInfo{};
    fi = std::move(**r);
    if (!limitSet) {
      limitAt = start.Add(readyLimit(fi.size));
      limitSet = true;
    }

    // Folders, links, pipes, sockets and devices return at once: New refuses
    // every kind but a folder with its type error, which callers skip. An
    // error here would fail the whole walk on one socket in every cycle.
    if (fi.mode & kModeType) {
      ItemFileInfo out;
      out.exists = true;
      out.info = std::move(fi);
      return out;
    }

    ItemFileInfo out;
    if (startSize != -1 && startSize != fi.size) {
      startSize = fi.size;
      if (!wait(base::seconds(1), out)) return out;
      retryCount = 10;
      continue;
    }
    if (auto err = ctx.Err()) return Failed(err);
    // Sizes known to agree need no second look: the size of a version the
    // service confirmed, and a file read before that has not changed since.
    if (dbFile && dbFile->Size == fi.size && !dbFile->ServerUpdatedAt.IsZero()) {
      startSize = fi.size;
    } else if (stabilityCheck && startSize != fi.size) {
      const SettledFiles::Seen seen =
          settled ? settled->Look(*abs, fi) : SettledFiles::Seen::kNot;
      if (seen == SettledFiles::Seen::kSame ||
          (seen == SettledFiles::Seen::kNot && dbFile && rowMatches(fi, *dbFile)))
        startSize = fi.size;
    }
    if (startSize != fi.size) sizesRead = true;
    SizeCheck sc = sizeCheck(ctx, fs, *abs, startSize, fi, limitAt);
    if (sc.err) return Failed(sc.err);
    if (sc.limited) return NotReady();
    if (sc.ok && sc.endSize == startSize) {
      if (!stabilityCheck) break;
      if (!timeOK(fi, ctx.clock().Now(), start)) {
        if (!wait(base::milliseconds(500), out)) return out;
        retryCount = 10;
        continue;
      }
      if (!sizeOK(fi, dbFile)) {
        if (retryCount == 1) break;
        if (!wait(base::milliseconds(500), out)) return out;
        --retryCount;
        continue;
      }
      if (settled && sizesRead) settled->Remember(*abs, fi);
      break;
    }
    if (sc.ok) {
      startSize = sc.endSize;
      retryCount = 10;
      continue;
    }
    retryCount = 10;
  }
  ItemFileInfo out;
  out.exists = true;
  out.info = std::move(fi);
  return out;
}

}  // namespace mervox::fileinfo
