// The directory's CSV form: one row per entry under a header line naming the columns
// (category, title, phone, note, line1 to line4), quoted as RFC 4180 says; the rows import
// reads from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/dir_json.h"
#include "tools/dirtools.h"

namespace qorzl::tools {

// A text as a cell of a row: quoted when it holds a comma, a quote or a line break.
std::string csv_cell(std::string_view text);

// Reads CSV rows as entries: a header line naming the columns in any order and any case
// (category, title, phone and note needed, line1 to line4 optional), then one row per entry;
// CR LF or LF ends a line, blank lines are skipped. Faults (an unknown, repeated or missing
// column, a row of another length, a malformed field) are appended to faults, each with the
// line and column of its field; at a malformed field reading stops and the result is false.
// Texts come as the file holds them: neither checked for UTF-8 nor normalised.
bool read_csv_directory(std::string_view text, std::vector<EntryRow>* entries,
                        std::vector<ImportFault>* faults);

}  // namespace qorzl::tools
