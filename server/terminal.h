// What a terminal type name tells: a clean name to keep, and whether it takes ANSI colour;
// the line ends a terminal wants.
#pragma once

#include <string>
#include <string_view>

namespace qorzl::server {

// The name as a client sent it, reduced to printable ASCII without spaces, at most 40 bytes;
// empty when nothing is left.
std::string clean_terminal_type(std::string_view sent);

// True for the families that take ANSI colour (xterm, ansi, vt100, linux, screen, tmux,
// putty, rxvt and the like), in any letter case and with any "-variant" suffix
// ("XTERM-256COLOR"); false for "dumb", "unknown", an empty name and anything unrecognised.
bool colour_capable(std::string_view terminal_type);

// Appends text to out with a CR before every LF not preceded by one, as a terminal's line
// discipline gives it; *last_cr carries whether the text before ended in CR.
void append_crlf(std::string_view text, bool* last_cr, std::string* out);

}  // namespace qorzl::server
