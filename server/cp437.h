// Code page 437 at a terminal's edge: UTF-8 text to CP437 bytes for output, typed CP437 bytes
// to UTF-8 for the line editor. Pure; no I/O.
//
// Only bytes 0x80-0xFF carry CP437 glyphs. Bytes 0x00-0x7F are ASCII both ways, so CR, LF,
// BS, BEL, ESC (ANSI colour, cursor keys) and DEL pass unchanged; the glyphs the PC drew for
// 0x01-0x1F and 0x7F (smileys, arrows, the house) are never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorzl::server {

// The code point byte b stands for: itself for 0x00-0x7F, its CP437 glyph for 0x80-0xFF
// (0x80 U+00C7 Ç ... 0xFF U+00A0 no-break space).
char32_t cp437_code_point(unsigned char b);

// The byte 0x80-0xFF whose glyph is exactly cp; nullopt for every other code point (ASCII
// included, which needs no table).
std::optional<unsigned char> cp437_byte(char32_t cp);

// UTF-8 text to CP437, fed in pieces cut anywhere: a sequence cut at the end of one call is
// kept and finished by the next. Every code point gives at most one byte, so a column padded
// in code points stays aligned:
// - ASCII, controls and DEL: the same byte.
// - a code point of the table: its byte (cp437_byte).
// - a look-alike for a few characters the code page lacks, so common typography reads well:
//   soft hyphen, hyphens, figure, en and em dash, horizontal bar, minus sign to "-"; single
//   curly quotes, prime and acute accent to '; double curly quotes and double prime to ";
//   single angle quotes to < and >; the typographic spaces (U+2000-U+200A, U+202F, U+205F)
//   to a space; bullet to 0xF9; rounded box corners to the square ones; Greek beta, mu, ohm,
//   n-ary sum, element-of and empty set to the glyphs that long stood for them (0xE1 0xE6
//   0xEA 0xE4 0xEE 0xED).
// - combining marks, zero-width and direction marks, variation selectors and the byte order
//   mark: nothing (a UTF-8 screen gives them no column either; "é" sent decomposed shows "e").
// - any other code point, wide ones (CJK, emoji) and C1 controls included: one "?".
// - invalid UTF-8 (a stray continuation byte, an overlong form, a surrogate, a value past
//   U+10FFFF, a sequence cut short by another byte): one "?" per maximal invalid part, and
//   the byte that cut a sequence short is then read afresh.
// The bytes are data for Telnet::send, which doubles 0xFF (the no-break space) on the wire.
class Cp437Encoder {
 public:
  // The CP437 bytes for utf8 and whatever the sequence held from the previous call finishes.
  std::string encode(std::string_view utf8);
  // Ends the text: "?" when a sequence was left unfinished, else empty. The encoder is then
  // as new.
  std::string finish();
  // True while part of a sequence is held for the next call.
  bool pending() const { return needed_ > 0; }

 private:
  void lead(unsigned char b, std::string& out);
  void reset();

  char32_t cp_ = 0;
  int needed_ = 0;              // continuation bytes still expected
  unsigned char lower_ = 0x80;  // the range the next continuation byte must fall in
  unsigned char upper_ = 0xBF;
};

// Typed CP437 bytes (telnet-decoded data) to UTF-8: 0x00-0x7F unchanged, 0x80-0xFF to the
// UTF-8 of their glyph. Stateless: every byte is a whole character, so pieces convert alone.
std::string cp437_to_utf8(std::string_view cp437);

}  // namespace qorzl::server
