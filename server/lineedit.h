// The line editor: decoded telnet data bytes in, finished lines and the echo to send out.
// Pure; no I/O.
//
// Every line it gives is well-formed UTF-8: each run of bytes that is not (as the host's text
// rules judge it) becomes one U+FFFD, in the line and in the echo, and counts as one character
// for the line's bound and for erasing.
//
// Typed-ahead input is held undecoded while a finished line waits, so each line is echoed in
// the mode the host set for it (a password typed ahead behind the name is never echoed). The
// host's turn: take_line(), handle it, set_echo() for the next prompt, pump(), send
// take_echo().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorzl::server {

enum class Echo : std::uint8_t {
  none,      // the client echoes for itself (it has not agreed to our WILL ECHO): echo nothing
  line_end,  // a password: only the line break is echoed
  all,       // characters, erasures and the line break
};

class LineEditor {
 public:
  // Bytes of one line. A character that does not fit is refused whole and rings the bell.
  static constexpr std::size_t kMaxLine = 255;

  // Takes bytes as they came from the client, then pump()s.
  void feed(std::string_view bytes);
  // Decodes held bytes until a finished line waits or nothing is held.
  void pump();
  // The waiting finished line (without its line end), or nullopt when none waits. Decodes
  // nothing further: call pump() once the line was handled.
  std::optional<std::string> take_line();
  // Echo bytes made so far, oldest first; the next call returns only newer ones.
  std::string take_echo();

  // Applies to the bytes decoded from now on. Starts at Echo::none.
  void set_echo(Echo mode) { mode_ = mode; }
  Echo echo() const { return mode_; }

  // Keys taken since the editor was made: each character placed in the line, each erasure
  // that erased something, each line end. What it drops (a NUL, another control byte, an
  // escape sequence, a character that does not fit, the LF or NUL of a CR LF) is no key, so
  // a client that sends only such bytes shows no sign of a person at the keyboard.
  std::uint64_t keys() const { return keys_; }

  bool line_waiting() const { return done_.has_value(); }
  std::size_t held_bytes() const { return held_.size() - held_pos_; }  // typed ahead
  // The line being typed, without a character whose bytes have not all come yet.
  std::string_view partial() const { return line_; }

 private:
  enum class Escape : std::uint8_t { none, esc, csi_start, csi, one_more };
  void step(unsigned char c);
  void insert(std::string_view character);
  void erase_char();
  void finish();
  void bell() { echo_ += '\a'; }

  std::string held_;
  std::size_t held_pos_ = 0;
  std::string line_;
  std::optional<std::string> done_;
  std::string echo_;
  Echo mode_ = Echo::none;
  Escape escape_ = Escape::none;
  bool after_cr_ = false;  // a LF or NUL right after a CR belongs to that CR
  std::string pending_;    // the first bytes of a character still coming (at most 3)
  std::uint64_t keys_ = 0;
};

}  // namespace qorzl::server
