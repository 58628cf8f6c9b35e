// mervox/download/item_list_reader: reads the service's download list.
//
// The list is a plain concatenation of JSON records (white space between
// them allowed), one File each; a JSON array is not a list. The reader spools
// the whole body to a temporary file first, so the connection is released as
// soon as the list has arrived, counts the records, and then delivers them one
// by one: first the count, then every record, then an empty error on `end`;
// or, at any point, one error on `end` and nothing more (a body that stops
// coming for kListStallLimit ticks of the context's clock is closed and ends
// so, with a stall error). Every delivery waits
// for its receiver (capacity 0); a receiver that stops listening releases the
// task by ending ctx. A record that cannot be read (a field of the wrong
// type, a bad time, text that is not valid JSON, an object over the record
// size limit) is left out with one "Skip service item - unreadable record:"
// line and the rest is delivered; a value that is not an object, or a record
// cut off by the end of the body, still fails the whole list. The temporary file never outlives the
// task (it has no name from the moment it is made). Memory holds one record at a time. Thread-safe:
// the task shares nothing but its queues.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/io.hpp"

namespace mervox::download {

// How many half-second ticks without a byte of the list are tolerated (about
// a minute, on the context's clock) before the read ends with a stall error.
inline constexpr int64_t kListStallLimit = 120;

struct RowStream {
  base::Chan<int64_t> count;
  base::Chan<fileinfo::File> records;
  base::Chan<base::Error> end;
};

// closeWhenDone: close r once it was read to the end (or failed). spoolDir:
// the folder the temporary file is made in; empty: the temporary folder.
// maxBytes > 0: a body longer than that is not spooled further and fails
// the list (ErrListTooLong), so that no list can fill the disk.
RowStream SelectFromJSONWithCount(const base::Context& ctx, std::shared_ptr<network::ReadCloser> r,
                                  bool closeWhenDone, const std::string& spoolDir = {},
                                  int64_t maxBytes = 0);

// The longest download list a group of `items` items (the statistics'
// ItemsCount, folders included) is taken with: 128 MiB, and 32 KiB for
// each item (a record of the longest path, escaped, stays below that). The
// floor leaves room for the records of deleted items, which the statistics
// do not count. items < 0 (not known): no limit, 0.
int64_t ListSpoolLimit(int64_t items);

// The failure of a list longer than its limit; matched with Is.
const base::Error& ErrListTooLong();

// Splits a byte stream into top-level JSON values (exposed for tests).
class JSONValueScanner {
 public:
  explicit JSONValueScanner(network::Reader& r) : r_(r) {}
  // The next value's text; nullopt at the end of the data. A value cut off by
  // the end of the data is "unexpected EOF" (kind Data).
  base::Result<std::optional<std::string>> Next();
  // After an error of Next: the value was an object larger than the record
  // size limit; the scanner stands after it, and Next gives the value after.
  bool Skippable() const { return skippable_; }

 private:
  bool Fill();  // false at end or on error (err_)
  network::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool skippable_ = false;
  base::Error err_;
};

}  // namespace mervox::download
