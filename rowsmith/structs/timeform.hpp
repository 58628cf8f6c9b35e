// rowsmith/structs/timeform: the one text form in which times reach a database.
//
// Times are stored as UTC text "2024-03-05 04:07:09.5+00:00": date, a blank,
// hours:minutes:seconds, a fraction of up to nine digits without trailing
// zeros (left out when zero) and the offset "+00:00"; the zero time is
// "0001-01-01 00:00:00+00:00". In this form the greatest text is the latest
// time, which the queries that order or compare by time rely on. Reading
// accepts this form and what the databases write themselves (SQLite's
// CURRENT_TIMESTAMP and STRFTIME texts, PostgreSQL's timestamp output): a date
// alone, "T" or a blank before the time, seconds optional, any fraction, and a
// "Z" or numeric offset; a text without an offset is UTC. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace rowsmith::structs {

std::string FormatDBTime(base::Time t);
// nullopt when the text fits none of the forms.
std::optional<base::Time> ParseDBTime(std::string_view text);

}  // namespace rowsmith::structs
