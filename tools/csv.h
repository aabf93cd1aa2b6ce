// The directory's CSV form: one row per entry under a header line naming the columns
// (category, title, phone, note, line1 to line4), quoted as RFC 4180 says; the rows import
// reads from it.
//
// A spreadsheet runs a cell that begins with "=", "+", "-" or "@" (or a tab or a carriage
// return) as a formula. Such a text is written with an apostrophe before it, which makes the
// cell plain text; a text that truly begins with an apostrophe gets one more the same way.
// Import takes one leading apostrophe off every cell, so an export reads back byte for byte
// ("'=1+2" is "=1+2", "''Tis" is "'Tis"); a file made by hand whose text begins with an
// apostrophe writes it twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/dir_json.h"
#include "tools/dirtools.h"

namespace qorzl::tools {

// A text as a cell of a row: behind an apostrophe when it begins as a formula does or with an
// apostrophe, then quoted when it holds a comma, a quote or a line break.
std::string csv_cell(std::string_view text);

// Reads CSV rows as entries: a header line naming the columns in any order and any case
// (category, title, phone and note needed, line1 to line4 optional), then one row per entry;
// CR LF or LF ends a line, blank lines are skipped. Faults (an unknown, repeated or missing
// column, a row of another length, a malformed field) are appended to faults, each with the
// line and column of its field; at a malformed field reading stops and the result is false.
// Each text comes as its cell holds it, one leading apostrophe taken off: neither checked for
// UTF-8 nor normalised.
bool read_csv_directory(std::string_view text, std::vector<EntryRow>* entries,
                        std::vector<ImportFault>* faults);

}  // namespace qorzl::tools
