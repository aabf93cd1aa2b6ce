// The directory's JSON form: the rows import reads (from JSON here, from CSV in import.cc),
// and the writer export uses, one field per line in a fixed order so every byte is decided.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/records.h"
#include "tools/dirtools.h"

namespace qorzl::tools {

inline constexpr int kJsonVersion = 1;

// One text of a row as the file gave it, with the line it stands on.
struct RowText {
  std::string text;
  int line = 0;
  bool given = false;
  bool bad = false;  // given, but not as a text (a fault says so)
};

struct CategoryRow {
  int line = 0;  // where the row starts
  RowText name, key2see, key2use, key2mod, moderator;
  bool allowad = false;
};

struct EntryRow {
  int line = 0;
  RowText category, title, phone, note;
  bool has_lines = false;
  std::array<RowText, 4> lines;
};

// Reads the JSON form into rows. Shape faults (malformed text, an unknown, repeated, missing
// or mistyped field) are appended to faults; after a malformed line reading stops, and the
// result is false. Texts come as the file holds them: neither checked for UTF-8 nor normalised.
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

}  // namespace qorzl::tools
