// rowscrawler: spools the result of one query into a temporary file and
// replays it later, so that the replay runs with no database lock held.
//
// CrawlToJSON runs a query on a handle the caller holds under a shared lock,
// passes each row through a filter and writes the kept file records as JSON
// lines into a fresh spool file (mkstemp, mode 0600, in the folder the caller
// names, else in the temporary folder); the caller releases its lock and
// DecodeJSON reads the file back, record by record, and removes it. No spool
// file outlives a failed crawl or a replay.
// A record whose texts are not valid UTF-8 cannot be written as JSON: it is
// skipped with a log line. Both run on the caller's thread; several crawls may
// run at once, each with its own file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "rowsmith/sqldb/sqldb.hpp"

namespace mervox::rowscrawler {

using RowsSelectFunc = std::function<base::Result<rowsmith::sqldb::Rows>(
    const base::Context& ctx, rowsmith::sqldb::Queryer& db, const std::string& rowsSelectID)>;

// keep: the row goes into the spool file as record.
struct Filtered {
  bool keep = false;
  std::optional<fileinfo::File> record;
};
using FilterFunc =
    std::function<base::Result<Filtered>(const base::Context& ctx, const fileinfo::File& row)>;

using ResultFunc = std::function<base::Error(const base::Context& ctx, const fileinfo::File&)>;

struct Crawled {
  int64_t count = 0;  // rows read, the dropped ones included
  std::string filePath;
};

// spoolDir: the folder the spool file is made in; empty: the temporary folder.
base::Result<Crawled> CrawlToJSON(const base::Context& parentCtx, rowsmith::sqldb::Queryer& db,
                                  const RowsSelectFunc& rowsSelectFunc,
                                  const std::string& rowsSelectID, const FilterFunc& filterFunc,
                                  const std::string& spoolDir = {});

// Replays the spool file and removes it, whatever the outcome, once it could
// be opened. A callback's error ends the replay and is returned unchanged.
base::Error DecodeJSON(const base::Context& ctx, const std::string& filePath,
                       const ResultFunc& resultFunc);

}  // namespace mervox::rowscrawler
