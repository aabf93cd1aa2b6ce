// The operator's console: one line per event on stdout, "<UTC time> <text>", in forms a log
// watcher can match. Names are quoted; passwords never reach it.
#pragma once

#include <string>
#include <string_view>

namespace qorzl::server {

// "2025-01-31T12:00:00Z", the time of the call.
std::string utc_timestamp();

// Writes "<utc_timestamp()> <text>\n" to stdout in one write, so lines of one process never
// interleave, with text as host::visible shows it: nothing a caller typed (a name, a title in
// a failure) can move the cursor, end the line or turn its direction. A failed write is
// ignored: the console is no reason to stop serving users.
void console_line(std::string_view text);

// The name in double quotes, with " and \ escaped by a backslash and the rest as
// host::visible shows it (control bytes as \xHH, bidi and other format characters as
// \u{HHHH}), so a name with spaces, quotes or escapes of its own still leaves a line that
// parses.
std::string quote_name(std::string_view name);

}  // namespace qorzl::server
