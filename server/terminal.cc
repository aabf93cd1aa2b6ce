// Terminal type names: RFC 1091 names are case-insensitive and at most 40 characters.
#include "server/terminal.h"

#include <array>

namespace qorzl::server {

namespace {
constexpr std::size_t kMaxName = 40;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string clean_terminal_type(std::string_view sent) {
  std::string name;
  for (char c : sent) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c > ' ' && c < 0x7F && name.size() < kMaxName) name += c;
  }
  return name;
}

bool colour_capable(std::string_view terminal_type) {
  static constexpr std::array<std::string_view, 14> kFamilies = {
      "xterm", "ansi",    "vt100",  "vt102",   "linux",   "screen",   "tmux",
      "putty", "rxvt",    "cygwin", "konsole", "eterm",   "syncterm", "alacritty"};
  std::string family;
  for (char c : terminal_type) {
    // The part before the suffix is compared as a whole: "XTERM-256COLOR" gives "xterm" and
    // matches, while "xterm2" does not.
    if (c == '-' || c == '.') break;
    family += lower(c);
  }
  for (std::string_view f : kFamilies) {
    if (family == f) return true;
  }
  return false;
}

void append_crlf(std::string_view text, bool* last_cr, std::string* out) {
  out->reserve(out->size() + text.size() + text.size() / 16 + 2);
  bool cr = *last_cr;
  for (char c : text) {
    if (c == '\n' && !cr) *out += '\r';
    *out += c;
    // This follows the input, not the CR added above, so "\n\n" becomes two CR LF pairs, while
    // "\r" ending one call and "\n" opening the next stay a single pair.
    cr = c == '\r';
  }
  *last_cr = cr;
}

}  // namespace qorzl::server
