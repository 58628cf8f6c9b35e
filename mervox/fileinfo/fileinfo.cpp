/*
 * Turns one path on disk into a File record or into the reason there is none, and compares and
 * merges such records. New takes a single reading from getItemFileInfo and sorts it into failure,
 * not settled, absent, refused type or record. The record leaves New without a hash; AddHash adds
 * it as a second step and checks it against the size New saw, and FileHash runs both steps in that
 * order. The four fixed errors are shared process-wide objects, each created on first use.
 */
#include "mervox/fileinfo/fileinfo.hpp"

#include <array>

#include "base/strings.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/fs.hpp"
#include "mervox/fileinfo/stability.hpp"

namespace mervox::fileinfo {

namespace {

const base::Error& Fixed(const char* text) {
  // Leaked on purpose: fixed values live for the whole process.
  return *new base::Error(base::Error::New(text));
}

// The text search also catches errors of another kind whose message carries these words; it is
// case-sensitive.
bool IsPermission(const base::Error& err) {
  return err.IsKind(base::ErrorKind::Permission) ||
         err.Text().find("permission denied") != std::string::npos;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const base::Error& ErrPermissions() {
  static const base::Error& e = Fixed("permissions error");
  return e;
}
const base::Error& ErrSymlink() {
  static const base::Error& e = Fixed("symlink found");
  return e;
}
const base::Error& ErrNamedPipe() {
  static const base::Error& e = Fixed("named pipe found");
  return e;
}
const base::Error& ErrUnknownType() {
  static const base::Error& e = Fixed("unknown file type found");
  return e;
}

bool IsTypeError(const base::Error& err) {
  if (!err) return false;
  return err.Is(ErrSymlink()) || err.Is(ErrNamedPipe()) || err.Is(ErrUnknownType());
}

bool CheckSkipFile(std::string_view path) {
  if (BaseName(path) == ".DS_Store") return true;
  return EndsWith(path, ".swp") || EndsWith(path, ".swx") || EndsWith(path, "~");
}

NewResult New(const base::Context& ctx, const std::string& fullPath, std::string_view dirPath,
              const File* dbFile, bool stabilityCheck, SettledFiles* settled) {
  // Both spellings of the top folder must give the same record: Dir "" and Path "a.txt".
  if (dirPath == ".") dirPath = {};
  NewResult out;
  ItemFileInfo item = getItemFileInfo(ctx, fullPath, dbFile, stabilityCheck, settled);
  if (item.err) {
    // An unreadable item still exists, so ok is true beside the error. Other failures leave ok
    // false.
    if (IsPermission(item.err)) {
      out.ok = true;
      out.err = ErrPermissions();
    } else {
      out.err = item.err;
    }
    return out;
  }
  if (item.notReady) {
    out.ok = true;
    out.notReady = true;
    return out;
  }
  // ok false with no error and no notReady is how a caller recognises a missing item.
  if (!item.exists || !item.info) return out;
  const FileInformation& fi = *item.info;

  // A regular file has no type bits, while a folder has one and needs the exemption.
  if ((fi.mode & kModeType) && !fi.IsDir()) {
    out.ok = true;
    if (fi.mode & kModeSymlink) {
      out.err = ErrSymlink();
    } else if (fi.mode & kModeNamedPipe) {
      out.err = ErrNamedPipe();
    } else {
      out.err = ErrUnknownType();
    }
    return out;
  }

  // The item is a regular file or a folder, not a link: its times are those
  // of the reading the stability check ended with, with no second look.
  File f;
  f.IsDir = fi.IsDir();
  f.Name = fi.name;
  f.Path = JoinPath(dirPath, f.Name);
  f.Dir = std::string(dirPath);
  // What the file system reports as a folder's size does not measure its contents, so it is kept
  // out of comparisons.
  f.Size = f.IsDir ? 0 : fi.size;
  f.ModTime = fi.modTime;
  if (fi.hasChangeTime) f.ChangeTime = fi.changeTime;
  f.Mode = fi.mode;
  f.LocalUpdatedAt = ctx.clock().Now();
  out.ok = true;
  out.file = std::move(f);
  return out;
}

FileHashResult FileHash(const base::Context& ctx, const std::string& fullPath) {
  FileHashResult out;
  NewResult n = New(ctx, fullPath, "", nullptr, true);
  if (n.err) {
    out.err = n.err;
    return out;
  }
  if (n.notReady) {
    out.notReady = true;
    return out;
  }
  if (!n.ok || !n.file) return out;
  if (auto err = n.file->AddHash(fullPath)) {
    out.err = err;
    return out;
  }
  out.ok = true;
  out.hash = n.file->Hash;
  return out;
}

base::Error File::AddHash(const std::string& fullPath) {
  auto h = filehash::FileHash(fullPath, Name);
  if (!h) {
    if (IsPermission(h.error())) return ErrPermissions();
    return h.error();
  }
  // The file can change between New and the hashing. Storing the hash before this check would pair
  // one content's hash with another's size.
  if (h->size != Size) return filehash::SizeChangeError(fullPath);
  Hash = std::move(h->fileHash);
  return {};
}

bool File::Equal(const File& dest, bool withHash) const {
  if (withHash && Hash != dest.Hash) return false;
  return Path == dest.Path && Size == dest.Size && ModTime == dest.ModTime &&
         ChangeTime == dest.ChangeTime && Mode == dest.Mode && Deleted == dest.Deleted;
}

bool File::EqualIgnoreTimes(const File& dest, bool withHash) const {
  if (withHash && Hash != dest.Hash) return false;
  return Path == dest.Path && Size == dest.Size && Mode == dest.Mode && Deleted == dest.Deleted;
}

bool File::EqualIgnoreModeAndOldSource(const File& dest, bool withHash) const {
  if (withHash && Hash != dest.Hash) return false;
  // Both times must be strictly later to fail. If ModTime is one second newer than dest's but
  // ChangeTime is equal, the comparison goes on.
  if (ModTime.After(dest.ModTime) && ChangeTime.After(dest.ChangeTime)) return false;
  return Path == dest.Path && Size == dest.Size && Deleted == dest.Deleted;
}

void File::AddIDFields(const File& mergeFile) {
  ID = mergeFile.ID;
  FileID = mergeFile.FileID;
  Current = mergeFile.Current;
  GroupID = mergeFile.GroupID;
}

void File::AddTimesAndMode(const File& mergeFile) {
  ModTime = mergeFile.ModTime;
  ChangeTime = mergeFile.ChangeTime;
  Mode = mergeFile.Mode;
}

}  // namespace mervox::fileinfo
