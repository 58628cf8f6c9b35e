// rowscrawler/spool_line: the spool file's text of one file record, written
// and read field by field.
//
// A spool line is the record's JSON text exactly as fileinfo::ToJSON writes
// it: every key in declaration order, no blanks, times in RFC 3339 with the
// fraction's trailing zeros dropped. Building and dumping a JSON document per
// record cost far more than the rest of a row's check, so the writer appends
// the text directly and the reader takes that one form apart directly; the
// reader gives up on anything else, and the caller reads such text as general
// JSON. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mervox/fileinfo/fileinfo.hpp"

namespace mervox::rowscrawler {

// Appends f's JSON text, byte for byte what fileinfo::ToJSON gives, to out.
// False, and out unchanged, when a text of f is not valid UTF-8 (JSON cannot
// carry it).
bool AppendRecordLine(std::string& out, const fileinfo::File& f);

// Reads a record in the form AppendRecordLine writes from the start of text
// into f (which starts out as an empty record) and returns the bytes it took.
// 0 when text does not start with a complete record of that form: the text
// may still be valid JSON (other key order or letter case, blanks, nulls,
// other escapes) or not, which a general JSON reader decides.
size_t ReadRecordLine(std::string_view text, fileinfo::File& f);

}  // namespace mervox::rowscrawler
