/*
 * Computes a group's figures with aggregate queries over the table and builds the SQL for its
 * indexes. The statistics queries start from one shared set of conditions, so with the same table,
 * column and group they select by the same rule. Driver results are then normalised, since one
 * aggregate may arrive as different value types. A failed query or an unreadable value ends the
 * call with an error, not a partial result. The index part only returns statements and runs
 * nothing.
 */
#include "mervox/fileinfo/statsdb.hpp"

#include <charconv>

#include "rowsmith/rowsmith.hpp"
#include "rowsmith/selectbuilder/selectbuilder.hpp"
#include "rowsmith/structs/timeform.hpp"

namespace mervox::fileinfo {

namespace {

using rowsmith::structs::Value;

// The caller names the column that marks current rows. Group 0 adds no group condition, so a row
// whose group_id is 0 cannot be selected on its own.
rowsmith::selectbuilder::Builder Conditions(std::string_view table, std::string_view current,
                                            int64_t groupID) {
  auto sb = rowsmith::selectbuilder::New(std::string(table));
  sb.AddWhereColumn(current, Value(true));
  if (groupID != 0) sb.AddWhereColumn("group_id", Value(groupID));
  sb.AddWhereColumn("deleted", Value(false));
  return sb;
}

// A count or sum as the drivers give it: an integer, or a numeric text (a
// PostgreSQL sum); NULL is 0.
base::Result<int64_t> Number(const Value& v, std::string_view what) {
  // SUM over no rows is NULL in SQL while COUNT is 0; mapping NULL to 0 lets an empty table give
  // plain zeros.
  if (v.IsNull()) return int64_t{0};
  if (v.IsInt()) return v.AsInt();
  if (v.IsUint()) return static_cast<int64_t>(v.AsUint());
  if (v.IsFloat()) return static_cast<int64_t>(v.AsFloat());
  if (v.IsText()) {
    const std::string& s = v.AsText();
    int64_t n = 0;
    // The whole text must be consumed: "1024" gives 1024, while "1024.5" stops at the point and is
    // refused, as is an empty text.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return base::Error(base::ErrorKind::Data, fmt::format("{}: not a number: {}", what, v.String()));
}

// The selection also serves as the label in the error for a value that is not a number.
base::Result<int64_t> QueryNumber(const base::Context& ctx, rowsmith::sqldb::Queryer& db,
                                  const rowsmith::selectbuilder::Builder& sb,
                                  std::string_view selection) {
  auto [text, params] = sb.Select(selection);
  auto v = db.QueryRow(ctx, text, params);
  if (!v) return v.error();
  return Number(*v, selection);
}

}  // namespace

base::Result<base::Time> ServerUpdatedAtFromDB(const base::Context& ctx, int64_t groupID,
                                               rowsmith::sqldb::Queryer& db,
                                               std::string_view dbStructName,
                                               std::string_view itemCurrentDBName) {
  auto sb = Conditions(dbStructName, itemCurrentDBName, groupID);
  auto [text, params] = sb.Select("MAX(server_updated_at)");
  auto v = db.QueryRow(ctx, text, params);
  if (!v) return v.error();
  // MAX without matching rows still returns one row, holding NULL, so an empty group ends here and
  // not in the query error above.
  if (v->IsNull()) return base::Time();
  if (v->IsTime()) return v->AsTime();
  if (!v->IsText()) {
    return base::Error(base::ErrorKind::Data, "ServerUpdatedAtFromDB: not a time: " + v->String());
  }
  if (v->AsText().empty()) return base::Time();
  // Reached when the driver hands the time over as text; text that does not parse is an error, so
  // it is not mistaken for "no rows".
  auto t = rowsmith::structs::ParseDBTime(v->AsText());
  if (!t) {
    return base::Error(base::ErrorKind::Data,
                       "ServerUpdatedAtFromDB: cannot parse time: " + v->AsText());
  }
  return *t;
}

base::Result<Stats> StatsFromDBWithServerUpdatedAt(int64_t groupID, const base::Context& ctx,
                                                   rowsmith::sqldb::Queryer& db,
                                                   std::string_view dbStructName,
                                                   std::string_view itemCurrentDBName,
                                                   base::Time serverUpdatedAt) {
  auto sb = Conditions(dbStructName, itemCurrentDBName, groupID);
  auto items = QueryNumber(ctx, db, sb, "COUNT(*)");
  if (!items) return items.error();
  // The folder condition goes on a copy because sb is used again for the sum, which would
  // otherwise add up folders only.
  auto dirsSB = sb;
  dirsSB.AddWhereColumn("is_dir", Value(true));
  auto dirs = QueryNumber(ctx, db, dirsSB, "COUNT(*)");
  if (!dirs) return dirs.error();
  auto sum = QueryNumber(ctx, db, sb, "SUM(size)");
  if (!sum) return sum.error();
  // The three figures come from separate queries, so they agree only if the rows stay unchanged
  // between them. The computing time is read from the context's clock after the last one.
  return Stats(*items, *dirs, *sum, serverUpdatedAt, ctx.clock().Now());
}

base::Result<std::vector<std::string>> AddIndexes(std::string_view driverName,
                                                  std::string_view tableName,
                                                  std::string_view whereString) {
  static constexpr const char* kColumns[] = {
      "file_id", "current", "group_id", "is_dir",  "path",
      "hash",    "name",    "dir",      "deleted", "server_updated_at"};
  std::vector<std::string> out;
  for (const char* column : kColumns) {
    auto s = rowsmith::IndexSQL(driverName, "btree", false, tableName, {column}, whereString);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  // This index and the next have fixed conditions with the column name "current" written in;
  // whereString affects only the loop above.
  auto live = rowsmith::IndexSQL(driverName, "btree", false, tableName, {"id"},
                                 "WHERE current=TRUE and deleted=FALSE");
  if (!live) return live.error();
  out.push_back(std::move(*live));
  // Only current rows are held to uniqueness, so older rows may repeat a path. The condition does
  // not mention deleted: a current row marked deleted still occupies its path, and a second
  // current row for it in that group is refused.
  auto unique = rowsmith::IndexSQL(driverName, "btree", true, tableName, {"group_id", "path"},
                                   "WHERE current=TRUE");
  if (!unique) return unique.error();
  out.push_back(std::move(*unique));
  return out;
}

}  // namespace mervox::fileinfo
