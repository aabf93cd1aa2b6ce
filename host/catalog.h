// The message catalogue: the source format (qorzl.msg, host.msg), its compiled form (qorzl.mcv),
// and the rendering of one message with its values for a colour or a plain terminal. What a
// catalogue holds is described by a schema; the module's is the default.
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

// What one catalogue holds: its numbers, which are settings, which may be absent, and the
// values each text is given. The parser, the compiled file and the look-ups all follow it.
struct CatalogSchema {
  struct Slot {
    enum class Role : char { text, setting };
    Role role = Role::text;
    std::string_view values;  // the kinds of the values the text is given, in order: d l s
    bool optional = false;    // may be absent from a source
    bool one_line = false;    // no line break: a word placed in a line, a one-row prompt
  };
  int first = 0;  // the numbers are first..last; one without a slot is unknown
  int last = 0;
  std::map<int, Slot> slots;
  std::string printer;  // who prints the texts, for faults: "the module", "the host"

  const Slot* find(int number) const;  // nullptr when number is no entry of this catalogue
};

// The module's catalogue (qorzl.msg): entries 1 to 89, settings 2 and 3, spares 1 and 4 to 6
// that may be absent, the values from the module's message table. Lives for the program.
const CatalogSchema& module_schema();

class Catalog {
 public:
  struct Entry {
    int msgno = 0;
    std::string name;
    int line = 0;               // line of the source where the entry begins
    std::vector<Piece> pieces;  // a setting holds one literal piece: the key name
  };

  // Every call takes the schema the catalogue follows; it must outlive the catalogue.

  // Parses a source; every fault is appended to faults (all of them, in line order). The
  // result is usable only when no fault was found.
  static Catalog parse(std::string_view source, std::string_view filename,
                       std::vector<Fault>* faults,
                       const CatalogSchema& schema = module_schema());
  // Parses a source into *out; Invalid with one line per fault ("FILE:LINE: ...", in line
  // order) and *out unchanged when it has any.
  static Status from_source(std::string_view source, std::string_view filename, Catalog* out,
                            const CatalogSchema& schema = module_schema());
  // Reads and parses the source file src into *out, as from_source; NotFound or IoError when
  // it cannot be read.
  static Status from_file(const std::filesystem::path& src, Catalog* out,
                          const CatalogSchema& schema = module_schema());
  // Compiles src into mcv when mcv is missing, older than src or written by another version
  // of the compiler. A faulty source leaves mcv untouched and returns Invalid with one line
  // per fault; no src is fine while mcv exists (nothing to compile), else NotFound.
  static Status compile_if_newer(const std::filesystem::path& src,
                                 const std::filesystem::path& mcv,
                                 const CatalogSchema& schema = module_schema());
  // Compiles src into mcv unconditionally; mcv is replaced whole or not at all.
  static Status compile(const std::filesystem::path& src, const std::filesystem::path& mcv,
                        const CatalogSchema& schema = module_schema());
  // Loads a compiled file into *out; Corrupt when it is not one written by this version, is
  // truncated or damaged or breaks the schema (then *out is unchanged); NotFound or IoError
  // when it cannot be read.
  static Status load(const std::filesystem::path& mcv, Catalog* out,
                     const CatalogSchema& schema = module_schema());

  // The compiled form of the catalogue, and back; decode gives Corrupt for anything encode
  // did not write.
  std::string encode() const;
  static Status decode(std::string_view bytes, std::string_view filename, Catalog* out,
                       const CatalogSchema& schema = module_schema());

  bool has(int msgno) const;
  // The key name held by a setting entry (2 or 3 of the module's); "" when absent.
  std::string_view setting(int msgno) const;
  // The message with its values placed; "" when the catalogue has no such entry. Colour
  // codes become ANSI sequences when colour is true and vanish otherwise. Values are placed
  // as the characters they hold: never read as a format, an escape or a colour code. A
  // missing value places nothing.
  std::string render(int msgno, std::span<const detail::msgvalue> values, bool colour) const;

  const std::map<int, Entry>& entries() const { return entries_; }

 private:
  const CatalogSchema* schema_ = &module_schema();
  std::map<int, Entry> entries_;
};

}  // namespace qorzl::host
