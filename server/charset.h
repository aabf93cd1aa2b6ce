// Which character set a session speaks, UTF-8 or CP437: what the terminal type tells, a probe
// the terminal answers, and the decision from the two. Pure; no I/O.
//
// At connect: classify_terminal_type(); when it says unknown, send CharsetProbe::kRequest and
// feed() the client's data through a CharsetProbe until result() or a timeout (then
// release()); decide_charset() gives the charset. Data the probe passes through was typed in
// the charset not yet known: hold it until the decision and convert it then (cp437.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qorzl::server {

enum class Charset : std::uint8_t { utf8, cp437 };

// What one piece of evidence says about the charset.
enum class CharsetHint : std::uint8_t { unknown, utf8, cp437 };

// The charset a terminal type name implies, in any letter case; a name also matches with any
// "-variant" or ".variant" suffix ("ANSI-BBS", "syncterm-256color").
// - cp437: the names CP437 ANSI terminals send. "ansi" and its variants ("ANSI",
//   "ansi-bbs", "ansi.sys"), the common answer of DOS and BBS terminal programs and of
//   Windows telnet; "pcansi", "pc-ansi", "scoansi", "ibmpc", "ibm-pc", "ibmpc3", "cons25"
//   (the BSD PC console), "cp437"; the BBS protocols "avatar" and "rip"; and the names of
//   the programs themselves: "syncterm", "netrunner", "mtelnet", "qmodem", "telix".
// - utf8: terminals that speak nothing but UTF-8: "kitty", "xterm-kitty", "alacritty",
//   "foot", "wezterm", "ghostty", "xterm-ghostty", "st", "contour", "rxvt-unicode".
// - unknown: everything else. "xterm", "vt100", "vt220", "putty", "linux", "screen", "tmux",
//   "konsole", "mintty" are sent by terminals set to any charset (PuTTY set to CP437 still
//   says "xterm"), so the probe decides; so do "dumb", "unknown" and an empty name.
CharsetHint classify_terminal_type(std::string_view terminal_type);

// The probe: how far the cursor moves over one two-byte UTF-8 character. A UTF-8 terminal
// draws "é" in one column, a CP437 terminal draws its two bytes as two glyphs. The parser
// scans the client's telnet-decoded data for the two cursor position reports (ESC [ row ; col
// R, up to five digits each) and passes every other byte through, in order: typed keys, and
// escape sequences that only begin like a report (ESC [ 1 ; 5 A). The result is the same for
// every split of the data into feed() calls. A modified F3 key (ESC [ 1 ; 5 R) reads as a
// report: nothing tells the two apart.
class CharsetProbe {
 public:
  // The bytes to send, on a line of their own (before the first text, or after a line break):
  // CR, a position request, "é", a second request, then CR, twelve spaces and CR, which blank
  // what a UTF-8 or CP437 screen drew, and what a terminal that prints escape sequences as
  // text drew ("^[[6n" twice and two glyphs). The cursor ends at the start of that line.
  // A client that still edits lines itself holds the answers until Enter: send it once the
  // client has agreed to character-at-a-time mode.
  static constexpr std::string_view kRequest = "\r\x1b[6n\xc3\xa9\x1b[6n\r            \r";

  // The bytes of data that are not part of a report, in order. Bytes that may still become a
  // report stay held for the next call. Once result() is set, everything passes unchanged.
  std::string feed(std::string_view bytes);
  // The bytes held as a report's possible beginning, which the parser forgets; empty when
  // none. Call it when giving up on the answer, so no typed byte is lost.
  std::string release();
  // nullopt until both reports came; then utf8 when the cursor moved one column, cp437 when
  // it moved two, unknown for anything else (no move, another row, a wider jump).
  std::optional<CharsetHint> result() const { return result_; }
  // The position the first report gave, row then column, counted from 1; nullopt until it
  // came. After kSizeRequest alone, it is the screen's size.
  std::optional<std::pair<unsigned, unsigned>> first_position() const {
    if (!have_first_) return std::nullopt;
    return std::pair{first_row_, first_col_};
  }

  // Asks the screen's size of a terminal that reported none: the cursor saved, moved as far
  // down and right as it goes, its position asked, and restored. Its one report is read
  // with a CharsetProbe of its own, sent once the charset's probe is over.
  static constexpr std::string_view kSizeRequest = "\x1b" "7" "\x1b[999;999H\x1b[6n\x1b" "8";

 private:
  enum class Stage : std::uint8_t { none, esc, bracket, row, semicolon, col };
  void step(char c, std::string& out);
  bool advance(char c);  // false: c does not continue a report
  void report();

  std::string held_;
  Stage stage_ = Stage::none;
  int digits_ = 0;
  unsigned row_ = 0;
  unsigned col_ = 0;
  bool have_first_ = false;
  unsigned first_row_ = 0;
  unsigned first_col_ = 0;
  std::optional<CharsetHint> result_;
};

// The session's charset: the terminal type's hint where it says something, else the probe's
// (unknown when the probe was not sent, not answered in time or gave no clear answer), else
// UTF-8, the charset of the records and of every modern terminal.
Charset decide_charset(CharsetHint from_type, CharsetHint from_probe);

}  // namespace qorzl::server
