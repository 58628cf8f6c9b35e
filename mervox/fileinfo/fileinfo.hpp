// fileinfo: the record of one file or folder of a watched folder.
//
// File is at once the row of the folder's table "files", the JSON record sent
// to and read from the service, and the item the reconciliation compares. New
// reads an item from disk once it has settled (stability.hpp); AddHash
// attaches its content hash. The record is a plain value without a lock of its
// own: copy it freely between threads. The free functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "mervox/fileinfo/fs.hpp"
#include "rowsmith/structs/record.hpp"

namespace mervox::fileinfo {

// Why an existing item is not synced. Fixed values: compare with Error::Is.
const base::Error& ErrPermissions();  // "permissions error"
const base::Error& ErrSymlink();      // "symlink found"
const base::Error& ErrNamedPipe();    // "named pipe found"
const base::Error& ErrUnknownType();  // "unknown file type found"

// True when err is, or wraps, ErrSymlink, ErrNamedPipe or ErrUnknownType.
bool IsTypeError(const base::Error& err);

// True for a name that is never synced: a last element ".DS_Store", or a path
// ending in ".swp", ".swx" or "~" (exact, case-sensitive).
bool CheckSkipFile(std::string_view path);

struct File {
  int64_t ID = 0;
  int64_t FileID = 0;
  bool Current = false;
  int64_t GroupID = 0;
  bool IsDir = false;
  std::string Path;
  std::string Hash;
  std::string Name;
  std::string Dir;
  int64_t Size = 0;
  int64_t MetadataVersion = 0;
  std::string Metadata;
  base::Time ModTime;
  base::Time ChangeTime;
  uint32_t Mode = 0;
  bool Deleted = false;
  bool LocalUpdated = false;
  base::Time ServerUpdatedAt;
  base::Time LocalUpdatedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  // Computes the content hash of fullPath under this record's Name and stores
  // it in Hash. A file whose size is not this record's Size is refused with
  // "filehash size change error: <path>" and Hash is left as it was.
  base::Error AddHash(const std::string& fullPath);

  bool Equal(const File& dest, bool withHash) const;
  bool EqualIgnoreTimes(const File& dest, bool withHash) const;
  bool EqualIgnoreModeAndOldSource(const File& dest, bool withHash) const;

  // Copies ID, FileID, Current and GroupID.
  void AddIDFields(const File& mergeFile);
  // Copies ModTime, ChangeTime and Mode.
  void AddTimesAndMode(const File& mergeFile);

  // Conflict copies (conflict.cpp): copies the file at fullPath beside it under
  // "<base> (<HumanTime(t)>[ - n])<ext>" built from this record's Name.
  struct ConflictCopyResult {
    bool OK = false;
    std::string outPath;
    base::Error err;
  };
  [[nodiscard]] ConflictCopyResult CreateConflictCopy(const std::string& fullPath,
                                                      base::Time t) const;
  // The same for the file leaf in the folder open as dirFd (dir is its path):
  // every look and the copy's creation are relative to that descriptor and
  // never follow a link.
  [[nodiscard]] ConflictCopyResult CreateConflictCopyAt(int dirFd, const std::string& dir,
                                                        const std::string& leaf,
                                                        base::Time t) const;

  friend bool operator==(const File&, const File&) = default;
};

// The field table: column names, tags and the order of the columns of the
// table "files" (ID and Current have no db tag: their names in snake case).
ROWSMITH_RECORD(
    File, ROWSMITH_FIELD(ID, R"(rowsmith_access:"hidden")"),
    ROWSMITH_FIELD(FileID, R"(db:"file_id" rowsmith_access:"readonly")"),
    ROWSMITH_FIELD(Current, R"(rowsmith_access:"hidden" rowsmith_current:"FileID")"),
    ROWSMITH_FIELD(GroupID, R"(db:"group_id")"), ROWSMITH_FIELD(IsDir, R"(db:"is_dir")"),
    ROWSMITH_FIELD(Path, R"(db:"path")"), ROWSMITH_FIELD(Hash, R"(db:"hash")"),
    ROWSMITH_FIELD(Name, R"(db:"name")"), ROWSMITH_FIELD(Dir, R"(db:"dir")"),
    ROWSMITH_FIELD(Size, R"(db:"size")"),
    ROWSMITH_FIELD(MetadataVersion, R"(db:"metadata_version")"),
    ROWSMITH_FIELD(Metadata, R"(db:"metadata" rowsmith_dbtype:"json")"),
    ROWSMITH_FIELD(ModTime, R"(db:"modtime")"), ROWSMITH_FIELD(ChangeTime, R"(db:"changetime")"),
    ROWSMITH_FIELD(Mode, R"(db:"mode")"), ROWSMITH_FIELD(Deleted, R"(db:"deleted")"),
    ROWSMITH_FIELD(LocalUpdated, R"(db:"local_updated")"),
    ROWSMITH_FIELD(ServerUpdatedAt, R"(db:"server_updated_at")"),
    ROWSMITH_FIELD(LocalUpdatedAt, R"(db:"local_updated_at")"),
    ROWSMITH_FIELD(CreatedAt,
                   R"(db:"created_at" rowsmith_access:"hidden" rowsmith_dbtype:"timestamp_now")"),
    ROWSMITH_FIELD(
        UpdatedAt,
        R"(db:"updated_at" rowsmith_access:"hidden" rowsmith_dbtype:"timestamp_current")"));

// What New found. ok: the item exists. notReady: it exists but did not settle
// within the stability check's bound; it has no record and no error, and the
// caller should look at it again later (never treat it as gone).
struct [[nodiscard]] NewResult {
  bool ok = false;
  std::optional<File> file;
  base::Error err;
  bool notReady = false;
};

class SettledFiles;  // stability.hpp

// Reads the item at fullPath (dirPath: relative path of its parent folder,
// "." counts as empty) through the stability check. dbFile is the item's
// current row, if any; settled, the files the cycle's checks let through.
NewResult New(const base::Context& ctx, const std::string& fullPath, std::string_view dirPath,
              const File* dbFile, bool stabilityCheck, SettledFiles* settled = nullptr);

// The content hash of a file on disk, with the stability check applied.
struct [[nodiscard]] FileHashResult {
  bool ok = false;
  std::string hash;
  base::Error err;
  bool notReady = false;
};
FileHashResult FileHash(const base::Context& ctx, const std::string& fullPath);

// JSON form: keys are the field names in declaration order, all written; times
// in RFC 3339 with up to nine fraction digits. Texts that are not valid UTF-8
// cannot be written: ToJSON then fails and the caller skips the record.
base::Result<std::string> ToJSON(const File& f);
base::Result<nlohmann::ordered_json> ToJSONValue(const File& f);
// Reads a record; a missing key or null leaves the field at its zero value,
// keys match exactly or else without regard to letter case.
base::Result<File> FromJSON(std::string_view text);
base::Result<File> FromJSONValue(const nlohmann::json& j);

// The whole record with its type name, field names and values, for log lines.
std::string GoString(const File& f);

}  // namespace mervox::fileinfo
