// The table "mounts": the mount points MountWatch remembers across runs, in
// the folder's own database beside "files".
#include <fmt/format.h>

#include "mervox/files/server.hpp"
#include "rowsmith/rowsmith.hpp"

namespace mervox::files {

namespace {

constexpr char kMounts[] = "mounts";

// The folder's table as MountWatch's memory, for the calls of one check.
class TableMemory final : public MountMemory {
 public:
  TableMemory(Server& s, const base::Context& ctx) : s_(s), ctx_(ctx) {}
  base::Result<std::vector<MountMark>> Load() override { return s_.loadMounts(ctx_); }
  base::Error Store(const std::vector<MountMark>& marks) override {
    return s_.storeMounts(ctx_, marks);
  }
  base::Result<bool> LiveBelow(const std::string& rel) override {
    return s_.liveRowsBelow(ctx_, rel);
  }

 private:
  Server& s_;
  const base::Context& ctx_;
};

}  // namespace

base::Result<std::vector<MountMark>> Server::loadMounts(const base::Context& ctx) {
  // Made here rather than with "files": a database of an agent from before
  // the table existed gets it at its first check.
  auto create = rowsmith::CreateTable(dialect(), kMounts, "id", MountMark{});
  if (!create) return create.error();
  auto index = rowsmith::IndexSQL(dialect(), "btree", true, kMounts, {"path"}, "");
  if (!index) return index.error();
  auto lock = rw(ctx, "mounts");
  if (!lock) return lock.error();
  for (const auto& s : *create) {
    if (auto r = lock->DB()->Exec(ctx, s); !r) return r.error();
  }
  if (auto r = lock->DB()->Exec(ctx, *index); !r) return r.error();
  return lock->DB()->Select<MountMark>(ctx, fmt::format("SELECT * FROM {} ORDER BY id", kMounts));
}

base::Error Server::storeMounts(const base::Context& ctx, const std::vector<MountMark>& marks) {
  auto lock = rw(ctx, "mounts");
  if (!lock) return lock.error();
  auto tx = lock->DB()->Begin(ctx, rowsmith::sqldb::TxOptions{.immediate = true});
  if (!tx) return tx.error();
  if (auto r = (*tx)->Exec(ctx, fmt::format("DELETE FROM {}", kMounts)); !r) return r.error();
  const std::string insert = fmt::format("INSERT INTO {} (path, holder) VALUES (?, ?)", kMounts);
  for (const MountMark& m : marks) {
    if (auto r = (*tx)->Exec(ctx, insert, {Value(m.Path), Value(m.Holder)}); !r) return r.error();
  }
  return (*tx)->Commit();
}

base::Result<bool> Server::liveRowsBelow(const base::Context& ctx, const std::string& rel) {
  auto sb = rowsmith::selectbuilder::New(tableName());
  sb.AddWhereColumn(itemCurrentDBName(), Value(true));
  sb.AddWhereColumn("deleted", Value(false));
  if (!rel.empty()) {
    // A prefix test without LIKE, whose wildcards a name may hold.
    const std::string prefix = rel + "/";
    sb.AddWhereString("substr(path, 1, length(?)) = ?");
    sb.Params.push_back(Value(prefix));
    sb.Params.push_back(Value(prefix));
  }
  sb.SetLimit(1);
  auto lock = read(ctx, "selectItems");
  if (!lock) return lock.error();
  auto rows = selectItemsWithDB(ctx, *lock->DB(), sb, "*");
  if (!rows) return rows.error();
  return !rows->empty();
}

base::Result<std::string> Server::mountUnavailable(const base::Context& ctx,
                                                   const std::string& absRoot) {
  TableMemory memory(*this, ctx);
  return mounts->Unavailable(absRoot, memory);
}

}  // namespace mervox::files
