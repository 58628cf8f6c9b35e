// devservice/store: the service's state in DIR/service.db (SQLite).
//
// Users (password hashes), service tokens (stored as their SHA-256), groups
// and members, the entries of every group (one current row per path, deleted
// ones kept), the published executables and the last service time handed out.
// Every statement binds its values; only constants are spliced into SQL.
//
// One connection behind one mutex: every public call is atomic, and Update()
// runs a read-decide-write sequence as one transaction, so a decision and the
// write that follows it cannot interleave with another writer. Service times
// come from NextServerTime() inside such a transaction and are strictly
// increasing across the life of the database, restarts included.
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "devservice/record.hpp"

struct sqlite3;

namespace devservice {

struct Group {
  int64_t GroupID = 0;
  std::string Name;
  friend bool operator==(const Group&, const Group&) = default;
};

struct GroupStats {
  int64_t ItemsCount = 0;
  int64_t DirsCount = 0;
  int64_t ItemsSizeSum = 0;
  base::Time ServerUpdatedAt;
};

struct Published {
  std::string platform;
  std::string hashText;
  std::string sha256;
  int64_t size = 0;
};

// A published build of the tray app: its archive is a blob named by sha256.
struct AppRelease {
  int64_t build = 0;
  std::string version;
  std::string sha256;
  int64_t size = 0;
  std::string signature;  // base64, as published
  std::string notes;
  friend bool operator==(const AppRelease&, const AppRelease&) = default;
};

class Store {
 public:
  // Opens (creating when needed) dir/service.db.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users and tokens. An e-mail address is matched without regard to case.
  base::Error SetUser(const std::string& email, const std::string& password);
  base::Result<bool> UserExists(const std::string& email);
  // The user whose password this is, if any.
  base::Result<std::optional<std::string>> UserForPassword(const std::string& password);
  // A new random service token for the user.
  base::Result<std::string> IssueToken(const std::string& email);
  base::Result<std::optional<std::string>> UserForToken(const std::string& token);

  // Groups.
  base::Error SetGroup(int64_t id, const std::string& name,
                       const std::vector<std::string>& members);
  base::Result<std::vector<Group>> GroupsOf(const std::string& email);
  base::Result<bool> IsMember(const std::string& email, int64_t groupID);
  base::Result<bool> GroupExists(int64_t groupID);
  base::Result<std::optional<Group>> GetGroup(int64_t groupID);
  // Makes the user's memberships exactly `groups`, creating or renaming each.
  base::Error ReplaceUserGroups(const std::string& email, const std::vector<Group>& groups);

  // Entries inside one transaction.
  class Tx {
   public:
    base::Result<std::optional<FileRecord>> Get(int64_t groupID, const std::string& path);
    // Stores r as the path's current entry with a new service time; fills in
    // ID, FileID, Current, CreatedAt, UpdatedAt and ServerUpdatedAt. writer:
    // the SHA-256 of the service token that wrote it ("" for test controls,
    // which play another device). The entry remembers who last changed its
    // content (kind, hash or deletion) and at what service time; a write that
    // changes only times or mode keeps both.
    base::Result<FileRecord> Put(FileRecord r, const std::string& writer = "");
    // Whether the path's content was last changed through another token
    // than this one (its SHA-256) at a service time after basedOn, the
    // version the device's change was made on (zero: none known).
    base::Result<bool> Unseen(int64_t groupID, const std::string& path,
                              const std::string& tokenSha256, base::Time basedOn);
    // Whether a live entry below dir was last changed through another token:
    // a device that removed the folder sent the removal of every entry below
    // it that it knew first, so such an entry is one it did not know.
    base::Result<bool> UnseenBelow(int64_t groupID, const std::string& dir,
                                   const std::string& tokenSha256);
    base::Result<std::vector<FileRecord>> LiveBelow(int64_t groupID, const std::string& dir);

   private:
    friend class Store;
    explicit Tx(Store& s) : s_(s) {}
    Store& s_;
  };
  // Runs fn in one transaction; fn's error rolls it back.
  base::Error Update(const std::function<base::Error(Tx&)>& fn);

  base::Result<std::optional<FileRecord>> GetEntry(int64_t groupID, const std::string& path);
  // Folders whose service time is after dirsTS, then files after filesTS,
  // deleted ones included, each in path order (a parent before its children).
  base::Error Changes(int64_t groupID, base::Time dirsTS, base::Time filesTS,
                      const std::function<base::Error(const FileRecord&)>& fn);
  base::Result<GroupStats> Stats(int64_t groupID);
  base::Result<std::vector<FileRecord>> AllEntries();

  // Published executables by metadata key ("linux-amd64", "beta-linux-amd64").
  base::Error Publish(const Published& p);
  base::Result<std::optional<Published>> GetPublished(const std::string& platform);
  base::Result<std::map<std::string, std::string>> Metadata();

  // Published builds of the app, one per build number (publishing a number
  // again replaces it); the newest is the highest number.
  base::Error PublishApp(const AppRelease& r);
  base::Result<std::optional<AppRelease>> NewestApp();
  base::Result<std::optional<AppRelease>> GetApp(int64_t build);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Error Exec(const char* sql);
  base::Result<base::Time> NextServerTime();
  base::Result<std::optional<FileRecord>> GetLocked(int64_t groupID, const std::string& path);
  base::Result<FileRecord> PutLocked(FileRecord r, const std::string& writer);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace devservice
