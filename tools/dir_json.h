// The directory's JSON form: the rows import reads (from JSON in json_rows.cc, from CSV in
// import.cc), and the writer export uses, one field per line in a fixed order so every byte
// is decided.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/records.h"
#include "tools/dirtools.h"
#include "tools/places.h"

namespace qorzl::tools {

inline constexpr int kJsonVersion = 1;

// One text of a row as the file gave it, with the place it stands at.
struct RowText {
  std::string text;
  Place at;
  bool given = false;
  bool bad = false;  // given, but not as a text (a fault says so)
};

struct CategoryRow {
  Place at;  // where the row starts
  RowText name, key2see, key2use, key2mod, moderator;
  bool allowad = false;
};

struct EntryRow {
  Place at;
  RowText category, title, phone, note;
  bool has_lines = false;
  std::array<RowText, 4> lines;
};

// Reads the JSON form into rows. Shape faults (malformed text, an unknown, repeated, missing
// or mistyped field) are appended to faults, each with its line and column; after a
// malformed place reading stops, and the result is false. The whole text must be UTF-8
// (a byte that is not is a malformed place) and so is every text read; they come as the
// file holds them, not normalised. A list or object where the form has none is a fault at
// its place and is passed over without reading inside it, so nesting of any depth costs no
// stack, and what is malformed inside such a value may go unnamed (it is refused anyway).
// Keeps a copy of text while it reads.
bool read_json_directory(std::string_view text, std::vector<CategoryRow>* categories,
                         std::vector<EntryRow>* entries, std::vector<ImportFault>* faults);

// Writes the JSON form: begin(), the categories, begin_entries(), the entries, end().
// Texts must be valid UTF-8 (export checks them first).
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}
  void begin();
  void category(const catnfo& c);
  void begin_entries();
  // lines is null when the entry has none.
  void entry(const recnfo& r, const addnfo* lines);
  void end();

 private:
  void element();
  std::ostream& out_;
  bool first_ = true;
};

// A text as a JSON string: quotes, backslashes and control characters escaped, every other
// byte as it is.
std::string json_quote(std::string_view s);
// A text as a report shows it: as json_quote does, but each byte of a run that is not UTF-8
// as \xNN, so the report itself is UTF-8 and shows the bytes the record holds.
std::string shown(std::string_view s);
// A text as a refusal quotes it: as shown() does, but past 60 characters cut there, with
// "..." and its length in bytes: "\"aaaa...\" (100000000 bytes)".
std::string excerpt(std::string_view s);

}  // namespace qorzl::tools
