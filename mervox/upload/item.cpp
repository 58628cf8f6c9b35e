// One item: the two-step attempt, the retry loop and the watchdog.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/json.hpp"
#include "base/output.hpp"
#include "base/strings.hpp"
#include "mervox/fileinfo/conflict.hpp"
#include "mervox/multipart/multipart.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/io.hpp"
#include "mervox/upload/upload.hpp"

namespace mervox::upload {

namespace {

constexpr size_t kReplyLimit = 1 << 20;

const char* JsonTypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::array:
      return "array";
    default:
      return "number";
  }
}

// The member named key, matched exactly or else without regard to case.
const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// What an item looked like on disk when its upload began: a conflict removes
// the original only while it is still this file.
struct Identity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Identity IdentityOf(const std::string& fullPath) {
  Identity id;
  struct stat st {};
  if (::lstat(fullPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

// True while the file at fullPath is the one the record describes and the
// upload began with: same inode, size, modification and change time.
bool StillTheUploadedFile(const std::string& fullPath, const File& f, const Identity& id) {
  struct stat st {};
  if (!id.known || ::lstat(fullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_dev != id.dev || st.st_ino != id.ino || st.st_size != f.Size) return false;
  const base::Time mtime = base::Time::FromTimespec(st.st_mtim);
  const base::Time ctime = base::Time::FromTimespec(st.st_ctim);
  if (mtime != f.ModTime) return false;
  return f.ChangeTime.IsZero() || ctime == f.ChangeTime;
}

base::Result<PostResponse> PostAndRead(const base::Context& ctx, const std::string& authToken,
                                       const std::string& url,
                                       const std::map<std::string, std::string>& fields,
                                       const std::string& fullPath, const File& f) {
  auto resp = multipart::Post(ctx, authToken, url, fields, fullPath, &f);
  if (!resp) return resp.error();
  auto body = network::ReadAll(**resp, kReplyLimit);
  base::Error closed = (*resp)->Close();
  if (!body) return body.error();
  if (closed) return closed;
  return DecodePostResponse(*body);
}

// What this process did about the service's conflicts, by full path and
// content hash: the conflict copies it made, and how often a conflict came
// back for content already kept aside. Any thread.
class ConflictLedger {
 public:
  static ConflictLedger& Get() {
    static ConflictLedger* l = new ConflictLedger();  // never destroyed: workers may outlive exit
    return *l;
  }
  using Key = std::pair<std::string, std::string>;  // full path, hash

  void Copied(const Key& original, const std::string& copyPath) {
    std::lock_guard lk(mu_);
    copyOf_[original] = copyPath;
    copies_.insert({copyPath, original.second});
  }
  std::optional<std::string> CopyMade(const Key& original) {
    std::lock_guard lk(mu_);
    auto it = copyOf_.find(original);
    if (it == copyOf_.end()) return std::nullopt;
    return it->second;
  }
  bool IsCopy(const Key& k) {
    std::lock_guard lk(mu_);
    return copies_.count(k) > 0;
  }
  // One more conflict for content kept aside; true when it reached the bound.
  bool Again(const Key& k, base::Time now) {
    std::lock_guard lk(mu_);
    Count& c = again_[k];
    c.at = now;
    return ++c.n == kConflictTries;
  }
  // Not to be sent: the bound is reached, and the last try is recent.
  bool GivenUp(const Key& k, base::Time now) {
    std::lock_guard lk(mu_);
    auto it = again_.find(k);
    return it != again_.end() && it->second.n >= kConflictTries &&
           now.Sub(it->second.at) < kConflictRetryAfter;
  }
  // An upload of the path went through: its conflicts are over.
  void Settled(const std::string& fullPath) {
    std::lock_guard lk(mu_);
    for (auto it = again_.begin(); it != again_.end();)
      it = it->first.first == fullPath ? again_.erase(it) : std::next(it);
  }

 private:
  std::mutex mu_;
  std::map<Key, std::string> copyOf_;
  std::set<Key> copies_;
  struct Count {
    int n = 0;
    base::Time at;
  };
  std::map<Key, Count> again_;
};

// True while the file at path still holds the record's content.
bool HoldsContent(const std::string& path, const File& f) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.Size) return false;
  File c = f;
  c.Hash.clear();
  if (c.AddHash(path)) return false;
  return c.Hash == f.Hash;
}

// A conflict for content that is safe elsewhere: counted, and said once
// when it keeps coming back.
base::Error LeftAgain(const base::Context& ctx, const std::string& fullPath, const File& f,
                      const base::Error& kind, const std::string& why) {
  if (ConflictLedger::Get().Again({fullPath, f.Hash}, ctx.clock().Now()))
    base::Println("upload conflict keeps coming back - not sent again:", base::Quote(fullPath));
  return kind.Wrap(fmt::format("{}: {}", why, fullPath));
}

base::Error Conflict(const base::Context& ctx, const DeleteDBPathFunc& deleteDBPathFunc,
                     const std::string& fullPath, const File& f, const Identity& id,
                     const ItemOptions& options) {
  // A folder refused over a file of another device that this one never had:
  // the folder stays on disk and its row goes, so the download pass meets
  // the service's file as new at a path where a folder is, and keeps both.
  if (f.IsDir && !f.Deleted) {
    base::Println("upload conflict - a file this folder never had is at its path:",
                  base::Quote(fullPath));
    return deleteDBPathFunc(ctx, f.Path);
  }
  ConflictLedger& ledger = ConflictLedger::Get();
  const ConflictLedger::Key key{fullPath, f.Hash};
  // Only times or mode changed: the content is the version the change was
  // made on, which the service's newer version replaced knowingly. That is
  // no version to keep a copy of.
  if (options.contentUnchanged && !f.IsDir && !f.Deleted) {
    base::Println("upload conflict over a change of times or mode only - no copy:",
                  base::Quote(fullPath));
    return LeftAgain(ctx, fullPath, f, ErrConflictTimesOnly(),
                     "upload conflict - times or mode only");
  }
  // A conflict copy is not copied again: its content is the conflicting
  // version, kept once already.
  if (ledger.IsCopy(key) || fileinfo::IsConflictCopyName(fileinfo::BaseName(fullPath)))
    return LeftAgain(ctx, fullPath, f, ErrConflictLeft(),
                     "upload conflict for a conflict copy - not copied again");
  // This content of the path was copied aside before and is still there: the
  // conflict is met as the first time, without a second copy.
  std::string copyPath;
  if (auto made = ledger.CopyMade(key); made && HoldsContent(*made, f)) {
    copyPath = *made;
    if (ledger.Again(key, ctx.clock().Now()))
      base::Println("upload conflict keeps coming back - not sent again:", base::Quote(fullPath));
  } else {
    auto copy = f.CreateConflictCopy(fullPath, ctx.clock().Now());
    if (copy.err) return copy.err;
    if (!copy.OK)
      return base::Error::Format("conflict copy - original file not found: {}", fullPath);
    copyPath = copy.outPath;
    ledger.Copied(key, copyPath);
    base::Println("local conflict copy of file created:", base::Quote(copyPath));
  }
  if (auto err = deleteDBPathFunc(ctx, f.Path)) return err;
  // The copy holds the content; the original goes only while it is still the
  // file that was sent. One edited meanwhile stays, and the next cycle finds
  // it as a new file.
  if (StillTheUploadedFile(fullPath, f, id)) {
    (void)::unlink(fullPath.c_str());
  } else {
    base::Println("conflict - local file changed since its upload, kept:", base::Quote(fullPath));
  }
  // Done: both versions are kept (the copy is a new file for the next walk,
  // and with its rows gone the path takes the service's version). It fails
  // nothing: ending the phase over it would cost every other item a cycle.
  return {};
}

base::Error uploadAndPostSingleFileEntry(const base::Context& ctx,
                                         const DeleteDBPathFunc& deleteDBPathFunc,
                                         const std::string& authToken, const std::string& url,
                                         const std::string& fullPath, const File& f,
                                         const ItemOptions& options) {
  if (ConflictLedger::Get().GivenUp({fullPath, f.Hash}, ctx.clock().Now()))
    return ErrConflictGivenUp().Wrap(
        fmt::format("upload conflict keeps coming back - not sent again: {}", fullPath));
  auto json = fileinfo::ToJSON(f);
  if (!json) return json.error();
  const Identity id = IdentityOf(fullPath);
  const std::map<std::string, std::string> fields = {
      {"json", *json}, {f.IsDir ? "dirname" : "filename", fileinfo::BaseName(fullPath)}};

  auto first = PostAndRead(ctx, authToken, url, fields, "", f);
  if (!first) return first.error();
  if (first->Type == "uploaded") {
    ConflictLedger::Get().Settled(fullPath);
    return {};
  }
  if (first->Type == "conflict") return Conflict(ctx, deleteDBPathFunc, fullPath, f, id, options);
  if (first->Type != "upload")
    return base::Error::Format("unknown upload response type: {}", first->Type);

  // The form writer adds the file part only for a file that is not deleted.
  auto second = PostAndRead(ctx, authToken, url, fields, fullPath, f);
  if (!second) return second.error();
  if (second->Type == "uploaded") {
    ConflictLedger::Get().Settled(fullPath);
    return {};
  }
  if (second->Type == "conflict") return Conflict(ctx, deleteDBPathFunc, fullPath, f, id, options);
  if (second->Type == "upload") return base::Error::New("file upload error");
  return base::Error::Format("unknown upload response type: {}", second->Type);
}

base::Error uploadSingleFileEntry(const base::Context& ctx,
                                  const DeleteDBPathFunc& deleteDBPathFunc,
                                  const NetworkDownCh& networkDownCh, const std::string& authToken,
                                  const std::string& url, const std::string& fullPath,
                                  const File& f, const ItemOptions& options) {
  for (int tries = 1;; ++tries) {
    if (auto err = ctx.Err()) {
      base::Println("uploadSingleFileEntry cancelled:", fullPath);
      return err;
    }
    base::Error err =
        uploadAndPostSingleFileEntry(ctx, deleteDBPathFunc, authToken, url, fullPath, f, options);
    if (!err) return {};
    if (!network::IsConnectionError(err)) return err;
    if (tries > kQuietTries) {
      base::Println("uploadSingleFileEntry error:", fullPath, err.Text());
      (void)networkDownCh.TrySend(std::make_shared<File>(f));
    }
    if (auto e = base::Sleep(ctx, kRetryWait)) return e;
  }
}

// Prints a line every 5 seconds once an item has been under way for 255
// seconds; it never stops the upload. Runs on the clock's own timer calls.
class Watchdog {
 public:
  Watchdog(base::Clock& clock, std::string fullPath)
      : s_(std::make_shared<State>(clock, std::move(fullPath))) {
    Arm(s_);
  }
  ~Watchdog() {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    if (s_->h) s_->h->Stop();
  }

 private:
  struct State {
    State(base::Clock& c, std::string p) : clock(c), fullPath(std::move(p)) {}
    base::Clock& clock;
    std::string fullPath;
    std::mutex mu;
    bool stopped = false;
    int count = 0;
    std::shared_ptr<base::TimerHandle> h;
  };
  static void Arm(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    s->h = s->clock.AfterFunc(kWatchdogTick, [weak] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lk(st->mu);
      if (st->stopped) return;
      if (++st->count > kWatchdogQuietTicks)
        base::Stdout().Write(
            fmt::format("uploadFileEntry ticker (count: {}): {} \n", st->count, st->fullPath));
      Arm(st);
    });
  }
  std::shared_ptr<State> s_;
};

}  // namespace

const base::Error& ErrConflictTimesOnly() {
  static const base::Error e(base::ErrorKind::Data, "upload conflict over times or mode only");
  return e;
}

const base::Error& ErrConflictLeft() {
  static const base::Error e(base::ErrorKind::Data, "upload conflict - left for the next cycle");
  return e;
}

const base::Error& ErrConflictGivenUp() {
  static const base::Error e(base::ErrorKind::Data, "upload conflict keeps coming back");
  return e;
}

bool IsItemFailure(const base::Error& err) {
  if (!err || network::IsConnectionError(err)) return false;
  if (err.Is(ErrConflictTimesOnly()) || err.Is(ErrConflictLeft()) || err.Is(ErrConflictGivenUp()))
    return true;
  if (err.IsKind(base::ErrorKind::Status)) {
    for (int code : {413, 415, 422})
      if (err.Text() == network::BadStatus(code).Text()) return true;
    return false;
  }
  return err.Text() == "file upload error";
}

base::Result<PostResponse> DecodePostResponse(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Error(base::ErrorKind::Data, j.error().Text());
  if (!j->is_object())
    return base::Error(base::ErrorKind::Data,
                       fmt::format("json: cannot unmarshal {} into Go value of type "
                                   "fileinfo.PostResponse",
                                   JsonTypeName(*j)));
  PostResponse r;
  if (const base::Json* e = Member(*j, "Err"); e && !e->is_null())
    return base::Error(base::ErrorKind::Data,
                       fmt::format("json: cannot unmarshal {} into Go struct field "
                                   "PostResponse.Err of type error",
                                   JsonTypeName(*e)));
  if (const base::Json* t = Member(*j, "Type"); t && !t->is_null()) {
    if (!t->is_string())
      return base::Error(base::ErrorKind::Data,
                         fmt::format("json: cannot unmarshal {} into Go struct field "
                                     "PostResponse.Type of type string",
                                     JsonTypeName(*t)));
    r.Type = t->get<std::string>();
  }
  return r;
}

base::Error uploadFileEntrySetRetry(const base::Context& parentCtx,
                                    const DeleteDBPathFunc& deleteDBPathFunc,
                                    const NetworkDownCh& networkDownCh,
                                    const std::string& authToken, const std::string& url,
                                    const std::string& fullPath, const File& f,
                                    const ItemOptions& options) {
  auto [ctx, cancel] = base::WithCancel(parentCtx);
  base::ScopedCancel done(cancel);
  Watchdog watch(ctx.clock(), fullPath);
  return uploadSingleFileEntry(ctx, deleteDBPathFunc, networkDownCh, authToken, url, fullPath, f,
                               options);
}

base::Error Item(const base::Context& parentCtx, const DeleteDBPathFunc& deleteDBPathFunc,
                 const NetworkDownCh& networkDownCh, const std::string& authToken,
                 const std::string& url, const std::string& fullPath, const File& f) {
  return uploadFileEntrySetRetry(parentCtx, deleteDBPathFunc, networkDownCh, authToken, url,
                                 fullPath, f, ItemOptions{});
}

base::Error ItemWith(const base::Context& parentCtx, const DeleteDBPathFunc& deleteDBPathFunc,
                     const NetworkDownCh& networkDownCh, const std::string& authToken,
                     const std::string& url, const std::string& fullPath, const File& f,
                     const ItemOptions& options) {
  return uploadFileEntrySetRetry(parentCtx, deleteDBPathFunc, networkDownCh, authToken, url,
                                 fullPath, f, options);
}

}  // namespace mervox::upload
