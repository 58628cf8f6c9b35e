// The table "files": its schema and the versioned writes.
#include <fmt/format.h>

#include <set>

#include "base/output.hpp"
#include "mervox/fileinfo/fs.hpp"
#include "mervox/fileinfo/statsdb.hpp"
#include "mervox/files/server.hpp"
#include "rowsmith/rowsmith.hpp"
#include "rowsmith/structs/structs.hpp"

namespace mervox::files {

namespace {

// Renders bound values for the error logs, separated by spaces: three values give "[1 a true]", an
// empty list gives "[]".
std::string ValuesText(const std::vector<Value>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ' ';
    s += values[i].String();
  }
  s += ']';
  return s;
}

// Removes the columns that the database fills itself: with allDefaults the
// "timestamp_now" and "timestamp_current" columns, else only the latter.
void DropDatabaseStamps(rowsmith::structs::ColumnMap& m, rowsmith::structs::ConstRecord record,
                        bool allDefaults) {
  // A column erased from the map is not named in the INSERT built from it, so the database puts in
  // its own value instead of the one the record carries.
  for (const auto& f : record.table().Fields()) {
    const std::string_view type = f.Tag("rowsmith_dbtype");
    if (type == "timestamp_current" || (allDefaults && type == "timestamp_now"))
      m.erase(rowsmith::structs::DBNameFromField(f));
  }
}

bool Contains(const base::Error& err, std::string_view text) {
  return err.Text().find(text) != std::string::npos;
}

}  // namespace

rowsmith::dbstruct::Struct FilesStruct() { return rowsmith::dbstruct::New(File{}, "files", "ID"); }

std::string Server::itemCurrentDBName() const { return DBStruct.Fields().CurrentDBName(); }

// The column that orders the versions: insertItemWithDB sorts by it to find the newest row and
// stores the next number in it. A struct without a current field falls back to the index column.
std::string Server::itemIndexDBName() const {
  auto fields = DBStruct.Fields();
  if (!fields.CurrentName().empty()) return fields.CurrentDBValue();
  return DBStruct.IndexDBName();
}

// Every driver name other than "postgres" is treated as SQLite, which decides the SQL built for
// tables, indexes and the vacuum.
std::string Server::dialect() const {
  return DB->DriverName() == "postgres" ? "postgres" : "sqlite3";
}

// The connection is reached through the returned lock, so a caller keeps the lock in scope until
// its last statement has run.
base::Result<rowsmith::dblocker::Lock> Server::rw(const base::Context& ctx, std::string_view tag) {
  return DB->RWGetDB(0, ctx, tag, DB->DefaultTimeout());
}

base::Result<rowsmith::dblocker::Lock> Server::read(const base::Context& ctx,
                                                    std::string_view tag) {
  return DB->ReadGetDB(0, ctx, tag, DB->DefaultTimeout());
}

// Runs at every start, so it has to cope with a database that is already set up. The statements
// are built before the lock is taken, and they run one by one without a transaction: after a
// failure the earlier ones stay, and the next start goes through the list again.
base::Error Server::createTable(const base::Context& ctx) {
  auto statements =
      rowsmith::CreateTable(dialect(), tableName(), DBStruct.IndexDBName(), DBStruct.InputStruct);
  if (!statements) return statements.error();
  auto lock = rw(ctx, "createTable");
  if (!lock) return lock.error();
  for (const auto& s : *statements) {
    auto r = lock->DB()->Exec(ctx, s);
    // The trigger has no "IF NOT EXISTS": from the second start on it is
    // already there.
    if (!r && !Contains(r.error(), "already exists")) return r.error();
  }
  // The tables kept beside it; a database of an agent from before they
  // existed gets them here.
  for (const auto& s : KeptTableStatements()) {
    // Here no error is forgiven, not even "already exists", so what KeptTableStatements gives must
    // be able to run again on a database that has these tables.
    if (auto r = lock->DB()->Exec(ctx, s); !r) return r.error();
  }
  return {};
}

base::Error Server::addIndexes(const base::Context& ctx) {
  auto lock = rw(ctx, "addIndexes");
  if (!lock) return lock.error();
  auto statements = fileinfo::AddIndexes(dialect(), tableName(), "");
  if (!statements) return statements.error();
  // As with the kept tables, an index statement that fails ends the call, and the indexes made
  // before it remain.
  for (const auto& s : *statements) {
    if (auto r = lock->DB()->Exec(ctx, s); !r) return r.error();
  }
  return {};
}

// Adds item as a new version under a number chosen here. It takes no lock of its own and begins a
// transaction, so db must not be inside one already. The chosen number goes into the map only;
// item is const, and the caller does not get the number back.
base::Error Server::insertItemWithDB(const base::Context& ctx, Conn& db, const File& item) {
  auto m = rowsmith::structs::DBMap(item);
  // BEGIN IMMEDIATE: the version key is read and used under the database's
  // write lock, so no other writer can choose the same one in between.
  auto tx = db.Begin(ctx, rowsmith::sqldb::TxOptions{.immediate = true});
  if (!tx) return tx.error();

  const std::string key = itemIndexDBName();
  const std::string last =
      fmt::format("SELECT * FROM {} ORDER BY {} DESC LIMIT 1", tableName(), key);
  File newest;
  auto found = (*tx)->Get(ctx, newest, last);
  if (!found) {
    base::Println("insertItemFromMap - increment error:", last, found.error().Text());
    (void)(*tx)->Rollback();
    return found.error();
  }
  // If the newest row has FileID 7 the new one gets 8; in an empty table nothing is found and
  // numbering starts at 1.
  const int64_t fileID = *found ? newest.FileID + 1 : 1;
  m[key] = Value(fileID);

  // A new item gets both stamps from the database, unlike in updateItemWithDB, where the creation
  // time comes from the caller.
  DropDatabaseStamps(m, item, true);
  auto st = rowsmith::InsertFromMap(tableName(), DBStruct.IndexDBName(), m);
  if (auto r = (*tx)->Exec(ctx, st.Text, st.Values); !r) {
    (void)(*tx)->Rollback();
    base::Println("insertItemFromMap insert error:", st.Text, ValuesText(st.Values),
                  r.error().Text());
    return r.error();
  }
  if (auto err = (*tx)->Commit()) {
    base::Println("insertItemFromMap - commit error:", err.Text());
    return err;
  }
  return {};
}

// Takes the write lock for this one write and gives it up on return; updateItemWithDB takes none
// and works on the connection it is given.
base::Error Server::updateItem(const base::Context& ctx, const File& item) {
  auto lock = rw(ctx, "updateItemFromMap");
  if (!lock) return lock.error();
  return updateItemWithDB(ctx, *lock->DB(), item);
}

// Writes item as the path's present state: rows already stored for the path lose their current
// flag, then item's row goes in. Both happen in one transaction, so a failed insert rolls back and
// the former row is still current. No version number is worked out here, unlike in
// insertItemWithDB.
base::Error Server::updateItemWithDB(const base::Context& ctx, Conn& db, const File& item) {
  auto m = rowsmith::structs::DBMap(item);
  auto tx = db.Begin(ctx, rowsmith::sqldb::TxOptions{.immediate = true});
  if (!tx) {
    base::Println("updateItemFromMap - begin tx error:", tx.error().Text());
    return tx.error();
  }
  const std::string stale =
      fmt::format("UPDATE {} SET {} = false WHERE path = ?", tableName(), itemCurrentDBName());
  // This must come before the insert. The statement matches every row of the path, so run
  // afterwards it would clear the flag of the new row too and leave the path without a current
  // one.
  if (auto r = (*tx)->Exec(ctx, stale, {Value(item.Path)}); !r) {
    (void)(*tx)->Rollback();
    base::Println("updateItemFromMap error - update current:", stale, r.error().Text());
    return r.error();
  }
  // created_at stays: callers carry the path's first time on.
  DropDatabaseStamps(m, item, false);
  auto st = rowsmith::InsertFromMap(tableName(), DBStruct.IndexDBName(), m);
  if (auto r = (*tx)->Exec(ctx, st.Text, st.Values); !r) {
    (void)(*tx)->Rollback();
    base::Println("updateItemFromMap - insert or update error:", st.Text, ValuesText(st.Values),
                  r.error().Text());
    return r.error();
  }
  if (auto err = (*tx)->Commit()) {
    base::Println("updateItemFromMap - commit error:", err.Text());
    return err;
  }
  return {};
}

base::Error Server::deleteAll(const base::Context& ctx) {
  auto lock = rw(ctx, "deleteAll");
  if (!lock) return lock.error();
  return deleteAllWithDB(ctx, *lock->DB());
}

base::Error Server::deleteAllWithDB(const base::Context& ctx, Conn& db) {
  // The base versions are taken from the rows, so they must be kept before the delete; if that
  // fails, the rows stay untouched.
  if (auto err = rememberBaseVersionsWithDB(ctx, db)) return err;
  if (auto r = db.Exec(ctx, fmt::format("delete from {}", tableName())); !r) return r.error();
  // VACUUM cannot run inside a transaction, so neither this method nor its caller may have one
  // open on db. A failure here comes after the rows are gone.
  auto vacuum = rowsmith::VacuumFull(dialect());
  if (!vacuum) return vacuum.error();
  if (auto r = db.Exec(ctx, *vacuum); !r) return r.error();
  return {};
}

// Drops the superseded versions and leaves the current row of each path. The write lock is held
// from the delete to the end of the vacuum.
base::Error Server::deleteAllNotCurrent(const base::Context& ctx) {
  auto lock = rw(ctx, "DeleteAllNotCurrent");
  if (!lock) return lock.error();
  const std::string del =
      fmt::format("delete from {} where {} = ?", tableName(), itemCurrentDBName());
  auto deleted = lock->DB()->Exec(ctx, del, {Value(false)});
  if (!deleted) return deleted.error();
  if (auto err = dropConfirmedBaseVersionsWithDB(ctx, *lock->DB())) return err;
  // The vacuum gives back the space of what was deleted, now or since the
  // last one; it rewrites the whole file (about a second for 100,000 rows)
  // under the exclusive lock. A file without a free page has nothing to
  // give back: an unchanged cycle leaves it as it is.
  if (deleted->RowsAffected == 0 && dialect() == "sqlite3") {
    auto free = lock->DB()->QueryRow(ctx, "PRAGMA freelist_count");
    if (!free) return free.error();
    if (free->IsInt() && free->AsInt() == 0) return {};
  }
  auto vacuum = rowsmith::VacuumFull(dialect());
  if (!vacuum) return vacuum.error();
  if (auto r = lock->DB()->Exec(ctx, *vacuum); !r) return r.error();
  return {};
}

// Removes every version of the path, current or not. A path without rows is no error.
// NeedWholeList is called only once the delete has succeeded.
base::Error Server::deletePath(const base::Context& ctx, const std::string& path) {
  auto lock = rw(ctx, "deletePath");
  if (!lock) return lock.error();
  const std::string del = fmt::format("delete from {} where {} = ?", tableName(), "path");
  if (auto r = lock->DB()->Exec(ctx, del, {Value(path)}); !r) return r.error();
  NeedWholeList();
  return {};
}

base::Error Server::setAllNowLocalAndNilServerUpdatedAt(const base::Context& ctx) {
  auto lock = rw(ctx, "setAllNowLocalAndNilServerUpdatedAt");
  if (!lock) return lock.error();
  // Both or neither: a row never loses its time without it being kept.
  auto tx = lock->DB()->Begin(ctx, rowsmith::sqldb::TxOptions{.immediate = true});
  if (!tx) return tx.error();
  if (auto err = rememberBaseVersionsWithDB(ctx, **tx)) {
    (void)(*tx)->Rollback();
    return err;
  }
  // There is no WHERE, so older versions are reset together with current ones, and all rows get
  // the same local time. The server times are overwritten with an empty time, which is why the
  // base versions are saved first.
  const std::string up =
      fmt::format("UPDATE {} SET local_updated_at = ?, server_updated_at = ?", tableName());
  if (auto r = (*tx)->Exec(ctx, up, {Value(ctx.clock().Now()), Value(base::Time())}); !r) {
    (void)(*tx)->Rollback();
    return r.error();
  }
  return (*tx)->Commit();
}

// Records a local deletion and passes it on. The row is not removed here but written again with
// Deleted set; processItemFunc then gets it, along with a callback that can remove the path's
// rows. A folder goes to deleteCurrentLocalDir, which does the same for all it holds. If
// processItemFunc fails, the row stays marked as deleted.
base::Error Server::deleteCurrentLocalItem(const base::Context& ctx,
                                           const ProcessItemFunc& processItemFunc,
                                           const network::NetworkDownCh& networkDownCh,
                                           const std::string& authToken,
                                           const std::string& uploadURL,
                                           const std::string& rootPath, const File& dbItem) {
  const std::string fullPath = fileinfo::JoinPath(rootPath, dbItem.Path);
  if (dbItem.IsDir) {
    if (auto err = deleteCurrentLocalDir(ctx, processItemFunc, networkDownCh, authToken, uploadURL,
                                         rootPath, dbItem.Path))
      return err.Wrap("DeleteLocalItem deleteSubdir error: " + err.Text());
    return {};
  }
  File item = dbItem;
  item.Deleted = true;
  item.LocalUpdatedAt = ctx.clock().Now();
  if (auto err = takeBaseVersion(ctx, item))
    return err.Wrap("DeleteLocalItem baseVersion error: " + err.Text());
  if (auto err = updateItem(ctx, item))
    return err.Wrap("DeleteLocalItem updateItem error: " + err.Text());
  // updateItem has released the write lock by the time this runs, so deletePath can take it for
  // itself.
  DeleteDBPathFunc deleteDBPath = [this](const base::Context& c, const std::string& p) {
    return deletePath(c, p);
  };
  if (auto err =
          processItemFunc(ctx, deleteDBPath, networkDownCh, authToken, uploadURL, fullPath, item))
    return err.Wrap("DeleteLocalItem uploadFileEntry error: " + err.Text());
  return {};
}

// Marks a folder's contents as deleted before the folder itself. For "a" holding "a/b", which
// holds "a/b/c", the order is "a/b/c", "a/b", "a". The first error stops the walk; children
// already marked stay so, and the filter on "deleted" passes over them when the call is repeated.
base::Error Server::deleteCurrentLocalDir(const base::Context& ctx,
                                          const ProcessItemFunc& processItemFunc,
                                          const network::NetworkDownCh& networkDownCh,
                                          const std::string& authToken,
                                          const std::string& uploadURL, const std::string& rootPath,
                                          const std::string& path) {
  DeleteDBPathFunc deleteDBPath = [this](const base::Context& c, const std::string& p) {
    return deletePath(c, p);
  };
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  sb.AddWhereColumn("dir", Value(path));
  sb.AddWhereColumn("deleted", Value(false));
  // The children are read in full before the loop, so the rows that updateItem writes meanwhile do
  // not disturb the list.
  auto children = selectItems(ctx, sb, "*");
  if (!children) {
    return children.error().Wrap("deleteLocalDir selectItems error: " + children.error().Text());
  }
  for (const File& child : *children) {
    const std::string childPath = fileinfo::JoinPath(rootPath, child.Path);
    if (child.IsDir) {
      // The recursive call handles the child folder's own row as its last step, so the loop must
      // not process that row a second time.
      if (auto err = deleteCurrentLocalDir(ctx, processItemFunc, networkDownCh, authToken,
                                           uploadURL, rootPath, child.Path))
        return err.Wrap("deleteLocalDir recurse error: " + err.Text());
      continue;
    }
    File item = child;
    item.Deleted = true;
    item.LocalUpdatedAt = ctx.clock().Now();
    if (auto err = takeBaseVersion(ctx, item))
      return err.Wrap("deleteLocalDir baseVersion error: " + err.Text());
    if (auto err = updateItem(ctx, item))
      return err.Wrap("deleteLocalDir updateItem error: " + err.Text());
    if (auto err = processItemFunc(ctx, deleteDBPath, networkDownCh, authToken, uploadURL,
                                   childPath, item))
      return err.Wrap("deleteLocalDir uploadFileEntry error: " + err.Text());
  }

  // Only the path was handed down, so the folder's row is looked up now. The lookup does not
  // filter on "deleted": a folder already marked is processed again. A missing row is an error,
  // though by then the children are done.
  auto self = getItemWithColumn(ctx, "path", Value(path), itemCurrentDBName());
  if (!self)
    return self.error().Wrap("deleteLocalDir getItemWithColumn error: " + self.error().Text());
  if (!self->found) return base::Error::Format("database file not found: {}", path);
  File item = self->item;
  item.Deleted = true;
  item.LocalUpdatedAt = ctx.clock().Now();
  if (auto err = takeBaseVersion(ctx, item))
    return err.Wrap("deleteLocalDir baseVersion error: " + err.Text());
  if (auto err = updateItem(ctx, item))
    return err.Wrap("deleteLocalDir update deleted item error: " + err.Text());
  if (auto err = processItemFunc(ctx, deleteDBPath, networkDownCh, authToken, uploadURL,
                                 fileinfo::JoinPath(rootPath, path), item))
    return err.Wrap("deleteLocalDir uploadFileEntry deleted item error: " + err.Text());
  return {};
}

// Gives dirPath and the folders above it the present local time. Each level is a separate
// updateItem call, so when an upper level fails, the lower ones keep their new time.
base::Error Server::setNowDirParentsLocalUpdatedAt(const base::Context& ctx, int64_t groupID,
                                                   const std::string& dirPath) {
  // Walks up from dirPath; each level's error is wrapped once per level above
  // it, as a recursion would. The walk ends at the root, at "/" and when a
  // parent is its own child (a row whose dir is its path), or, with damaged
  // rows whose dirs point at each other, when it comes back to a folder it
  // has already marked.
  std::string cur = dirPath;
  std::set<std::string> seen;
  int depth = 0;
  base::Error err;
  for (;;) {
    if (cur.empty() || cur == "." || cur == "/") break;
    if (!seen.insert(cur).second) break;
    auto row = getItemWithColumnAndWhere(ctx, "path", Value(cur), itemCurrentDBName(),
                                         "group_id = ?", {Value(groupID)});
    if (!row) {
      err =
          row.error().Wrap("ResetLocalDirParentsLocalUpdatedAt getItemWithColumnAndWhere error: " +
                           row.error().Text());
      break;
    }
    std::string next;
    // A stored row names its parent in Dir. Without a row the walk only warns and goes on with the
    // parent taken from the path text: "a/b" leads to "a", and "a" leads to ".", which is cleared
    // to end the walk.
    if (row->found) {
      File item = row->item;
      item.LocalUpdatedAt = ctx.clock().Now();
      if (auto e = updateItem(ctx, item)) {
        err = e.Wrap("ResetLocalDirParentsLocalUpdatedAt updateItem error: " + e.Text());
        break;
      }
      next = item.Dir;
    } else {
      base::Stdout().Write(fmt::format(
          "resetLocalDirServerUpdatedAt warning: db item does not exist ({}) for groupID ({}) \n",
          cur, groupID));
      next = fileinfo::DirName(cur);
      if (next == ".") next.clear();
    }
    if (next == cur) break;
    cur = std::move(next);
    ++depth;
  }
  // depth counts the levels passed before the failing one: an error at the third folder finds
  // depth 2 and is wrapped twice more. Without an error the loop does not run.
  for (int i = 0; err && i < depth; ++i)
    err = err.Wrap("ResetLocalDirParentsLocalUpdatedAt recurse error: " + err.Text());
  return err;
}

}  // namespace mervox::files
