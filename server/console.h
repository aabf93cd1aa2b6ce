// The operator's console: one line per event on stdout, "<UTC time> <text>" for people or one
// JSON object {"time":..,"text":..} for a log collector, in forms a log watcher can match.
// Names are quoted; passwords never reach it.
#pragma once

#include <string>
#include <string_view>

namespace qorzl::server {

enum class LogFormat { text, json };

// "2025-01-31T12:00:00Z", the time of the call.
std::string utc_timestamp();

// The form of every console_line from the call on (text until then). Set it before other
// threads start; they read it without a lock.
void set_log_format(LogFormat format);

// One console line, its "\n" included, with text as host::visible shows it: nothing a caller
// typed (a name, a title in a failure) can move the cursor, end the line or turn its
// direction. text: "<time> <text>"; json: {"time":"<time>","text":"<text>"} with ", \ and
// control characters escaped as JSON escapes them and every other character as it is (UTF-8).
std::string format_line(LogFormat format, std::string_view time, std::string_view text);

// Writes format_line(<the set format>, utc_timestamp(), text) to stdout in one write, so lines
// of one process never interleave. A failed write is ignored: the console is no reason to stop
// serving users.
void console_line(std::string_view text);

// The name in double quotes, with " and \ escaped by a backslash and the rest as
// host::visible shows it (control bytes as \xHH, bidi and other format characters as
// \u{HHHH}), so a name with spaces, quotes or escapes of its own still leaves a line that
// parses.
std::string quote_name(std::string_view name);

}  // namespace qorzl::server
