// Display columns and rows of text as the host sends it to a terminal. Pure; no I/O.
//
// Text is UTF-8 with CR LF line ends and may hold ANSI escape sequences. A character takes the
// columns utf8proc gives it (2 for CJK and most emoji, 0 for combining marks and zero-width
// characters, 1 otherwise); an invalid byte, or the start of a sequence cut short, takes one
// column (the terminal shows one replacement character for it). Escape sequences (ESC [ ...
// final byte, ESC with intermediates and a final byte) and control characters take none. CR
// returns to column 0, LF starts a new row at column 0, BS moves back one column, a tab moves
// to the next multiple of 8 without wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace qorzl::server {

// The columns of the widest row `utf8` fills, written from column 0 on a screen too wide to
// wrap. 0 for empty text.
int display_width(std::string_view utf8);

// Where text written to a screen `width` columns wide leaves the cursor, counted from row 0,
// column 0. A character that does not fit on the current row starts the next one, so a
// double-width character at the last column wraps whole; a row filled to its last column
// wraps only when a further character comes (a CR or LF right after it starts no extra row).
// The decoding state (a UTF-8 sequence or an escape sequence cut between two calls) is kept,
// so text fed in any number of pieces counts the same as in one.
class RowCounter {
 public:
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  // A width below 1 is taken as 1.
  explicit RowCounter(int width = 80);

  // Applies to the characters fed from now on; the cursor stays where it is.
  void set_width(int width);
  // Row 0, column 0, no sequence pending; the width stays.
  void home();

  // Feeds bytes as long as the cursor stays on a row at most `last_row`, and returns how many
  // it took: all of them, or the offset of the LF or character that would start row
  // last_row + 1 (for a multi-byte character, the offset of its first byte in `text`). The
  // state is then as before that byte.
  std::size_t feed(std::string_view text, std::uint64_t last_row = kNoLimit);

  int width() const { return width_; }
  std::uint64_t row() const { return row_; }
  int column() const { return col_; }     // columns filled on the current row: 0 to width
  int widest() const { return widest_; }  // the greatest column reached since home()

 private:
  enum class Escape : std::uint8_t { none, esc, csi, intermediate };
  bool put(int columns, std::uint64_t last_row);
  bool control(unsigned char c, std::uint64_t last_row);
  bool escape(unsigned char c);

  int width_ = 80;
  std::uint64_t row_ = 0;
  int col_ = 0;
  int widest_ = 0;
  Escape escape_ = Escape::none;
  int need_ = 0;              // continuation bytes still expected of a UTF-8 sequence
  std::uint32_t code_ = 0;    // ... the code point so far
  unsigned char low_ = 0x80;  // ... and the range its next byte must be in
  unsigned char high_ = 0xBF;
};

}  // namespace qorzl::server
