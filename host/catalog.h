// The message catalogue: the source format (qorzl.msg), its compiled form (qorzl.mcv), and the
// rendering of one message with its values for a colour or a plain terminal.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "frame/host.h"

namespace qorzl::host {

// One fault of a message source: "FILE:LINE: entry N: REASON" ("FILE:LINE: REASON" when no
// entry applies, entry 0).
struct Fault {
  std::string file;
  int line = 0;
  int entry = 0;
  std::string reason;
  std::string str() const;
};

// One piece of a compiled text: bytes sent as they are, a colour code, or a value placed
// with printf rules.
struct Piece {
  enum class Kind : char { literal = 'L', colour = 'C', value = 'V' };
  Kind kind = Kind::literal;
  std::string text;     // literal: the bytes, escapes already resolved, line breaks as CR LF
  int colour = 0;       // colour: 0..15 foreground, 16..23 background
  char type = 's';      // value: 'd' 16-bit, 'l' 32-bit, 's' text
  int value = 0;        // value: which of the passed values, from 0
  bool left = false;    // value: flag '-'
  bool plus = false;    // value: flag '+'
  bool space = false;   // value: flag ' '
  bool zero = false;    // value: flag '0'
  int width = 0;        // value: least number of characters (UTF-8 code points); 0 none
  int precision = -1;   // value: -1 none; least digits for a number, most characters for a text
  friend bool operator==(const Piece&, const Piece&) = default;
};

class Catalog {
 public:
  struct Entry {
    int msgno = 0;
    std::string name;
    int line = 0;               // line of the source where the entry begins
    std::vector<Piece> pieces;  // a setting holds one literal piece: the key name
  };

  // Parses a source; every fault is appended to faults (all of them, in line order). The
  // result is usable only when no fault was found.
  static Catalog parse(std::string_view source, std::string_view filename,
                       std::vector<Fault>* faults);
  // Compiles src into mcv when mcv is missing, older than src or written by another version
  // of the compiler. A faulty source leaves mcv untouched and returns Invalid with one line
  // per fault; no src is fine while mcv exists (nothing to compile), else NotFound.
  static Status compile_if_newer(const std::filesystem::path& src,
                                 const std::filesystem::path& mcv);
  // Compiles src into mcv unconditionally; mcv is replaced whole or not at all.
  static Status compile(const std::filesystem::path& src, const std::filesystem::path& mcv);
  // Loads a compiled file into *out; Corrupt when it is not one written by this version, is
  // truncated or damaged (then *out is unchanged); NotFound or IoError when it cannot be read.
  static Status load(const std::filesystem::path& mcv, Catalog* out);

  // The compiled form of the catalogue, and back; decode gives Corrupt for anything encode
  // did not write.
  std::string encode() const;
  static Status decode(std::string_view bytes, std::string_view filename, Catalog* out);

  bool has(int msgno) const;
  // The key name held by a setting entry (2 or 3); "" when absent.
  std::string_view setting(int msgno) const;
  // The message with its values placed; "" when the catalogue has no such entry. Colour
  // codes become ANSI sequences when colour is true and vanish otherwise. Values are placed
  // as the characters they hold: never read as a format, an escape or a colour code. A
  // missing value places nothing.
  std::string render(int msgno, std::span<const detail::msgvalue> values, bool colour) const;

  const std::map<int, Entry>& entries() const { return entries_; }

 private:
  std::map<int, Entry> entries_;
};

}  // namespace qorzl::host
