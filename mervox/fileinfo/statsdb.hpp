// fileinfo/statsdb: the folder's own statistics, read from its table, and the
// table's index statements.
//
// Both statistics queries run on a handle the caller holds under a shared
// request of the lock store; they keep no state and may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mervox/fileinfo/stats.hpp"
#include "rowsmith/sqldb/sqldb.hpp"

namespace mervox::fileinfo {

// The newest server_updated_at of the current, not deleted rows (of groupID,
// or of every group when it is 0); the zero time when there is none.
base::Result<base::Time> ServerUpdatedAtFromDB(const base::Context& ctx, int64_t groupID,
                                               rowsmith::sqldb::Queryer& db,
                                               std::string_view dbStructName,
                                               std::string_view itemCurrentDBName);

// Counts, folders and size sum of the current, not deleted rows, with the
// given server time and the time now as when they were computed.
base::Result<Stats> StatsFromDBWithServerUpdatedAt(int64_t groupID, const base::Context& ctx,
                                                   rowsmith::sqldb::Queryer& db,
                                                   std::string_view dbStructName,
                                                   std::string_view itemCurrentDBName,
                                                   base::Time serverUpdatedAt);

// The twelve index statements of the table: ten single-column indexes with
// whereString as their condition, then the index of the live current rows and
// the unique index that allows one current row per path of a group.
base::Result<std::vector<std::string>> AddIndexes(std::string_view driverName,
                                                  std::string_view tableName,
                                                  std::string_view whereString);

}  // namespace mervox::fileinfo
