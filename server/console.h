// The operator's console: one line per event on stdout, "<UTC time> <text>", in forms a log
// watcher can match. Names are quoted; passwords never reach it.
#pragma once

#include <string>
#include <string_view>

namespace qorzl::server {

// "2025-01-31T12:00:00Z", the time of the call.
std::string utc_timestamp();

// Writes "<utc_timestamp()> <text>\n" to stdout in one write, so lines of one process never
// interleave. A failed write is ignored: the console is no reason to stop serving users.
void console_line(std::string_view text);

// The name in double quotes, with " and \ escaped and control bytes as \xHH, so a name with
// spaces or quotes still leaves a line that parses.
std::string quote_name(std::string_view name);

}  // namespace qorzl::server
