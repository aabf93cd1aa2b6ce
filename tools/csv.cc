// The directory's CSV form (see csv.h).
#include "tools/csv.h"

#include "host/text.h"
#include "tools/places.h"

namespace qorzl::tools {
namespace {

struct CsvField {
  std::string text;
  Place at;  // of its first byte
};

void add_fault(std::vector<ImportFault>* faults, Place at, std::string m) {
  faults->push_back({at.line, at.column, std::move(m)});
}

class CsvReader {
 public:
  // Keeps a view of text and does not copy it, so the text has to outlive the reader.
  CsvReader(std::string_view text, std::vector<ImportFault>* faults)
      : t_(text), places_(text), faults_(faults) {}

  // Splits the text into records of fields; false at the first malformed field. The fields'
  // places are found in the order of the text, which costs one pass.
  bool split(std::vector<std::vector<CsvField>>* rows) {
    std::size_t& i = i_;
    while (i < t_.size()) {
      // Tested only where a record would start, so a final line break adds no empty record. A line
      // holding just a pair of quotes is not blank: it gives one empty field.
      if (line_end(i)) {
        i += t_[i] == '\r' ? 2 : 1;
        continue;  // a blank line
      }
      std::vector<CsvField> row;
      while (true) {
        CsvField f;
        // At the end of the text i may equal its size here: "a," takes a second turn after the
        // comma and yields two fields, the last one empty.
        f.at = places_.at(i);
        if (i < t_.size() && t_[i] == '"') {
          if (!quoted(&f)) return false;
        } else {
          while (i < t_.size() && t_[i] != ',' && !line_end(i)) {
            if (t_[i] == '"') {
              add_fault(faults_, places_.at(i), "malformed: a quote inside a field that does not begin with one (quote "
                       "the whole field and double the quote)");
              return false;
            }
            f.text.push_back(t_[i++]);
          }
        }
        row.push_back(std::move(f));
        if (i < t_.size() && t_[i] == ',') {
          ++i;
          continue;
        }
        // A field stops at a comma, a line end or the end of the text. With the comma handled
        // above, a CR here is known to have its LF after it, hence the step of two.
        if (i < t_.size()) i += t_[i] == '\r' ? 2 : 1;
        break;
      }
      rows->push_back(std::move(row));
    }
    return true;
  }

 private:
  // Reads t_[i] unchecked, so i must be inside the text. A CR without an LF after it is no line
  // end and stays in the field as an ordinary character.
  bool line_end(std::size_t i) const {
    return t_[i] == '\n' || (t_[i] == '\r' && i + 1 < t_.size() && t_[i + 1] == '\n');
  }

  // Starts on the opening quote and leaves i just past the closing one. Commas and line breaks in
  // between are kept as text, so one record can span several lines.
  bool quoted(CsvField* f) {
    std::size_t& i = i_;
    ++i;
    while (true) {
      if (i >= t_.size()) {
        add_fault(faults_, f->at, "malformed: a quoted field is not closed");
        return false;
      }
      if (t_[i] == '"') {
        // A doubled quote stands for one quote and has to be tested before the single one is taken
        // as the close.
        if (i + 1 < t_.size() && t_[i + 1] == '"') {
          f->text.push_back('"');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      f->text.push_back(t_[i++]);
    }
    if (i < t_.size() && t_[i] != ',' && !line_end(i)) {
      add_fault(faults_, places_.at(i), "malformed: text after the closing quote of a field");
      return false;
    }
    return true;
  }

  std::string_view t_;
  Places places_;
  std::vector<ImportFault>* faults_;
  std::size_t i_ = 0;
};

}  // namespace

// What a cell may not begin with as it stands: the starts of a formula, and the apostrophe
// that keeps them from being one (so that one apostrophe always comes off).
constexpr std::string_view kNeedApostrophe = "=+-@\t\r'";

// The apostrophe goes on before the quoting, so it ends up inside the quotes, where the reader
// finds it as the first character of the field. The text -5, "x" becomes "'-5, ""x""" in the file.
std::string csv_cell(std::string_view s) {
  std::string text;
  if (!s.empty() && kNeedApostrophe.find(s.front()) != std::string_view::npos) text = "'";
  text += s;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool read_csv_directory(std::string_view text, std::vector<EntryRow>* entries,
                        std::vector<ImportFault>* faults) {
  CsvReader in(text, faults);
  std::vector<std::vector<CsvField>> rows;
  // The whole text is split before any row is looked at, so a malformed field anywhere leaves
  // entries untouched.
  if (!in.split(&rows)) return false;
  if (rows.empty()) {
    add_fault(faults, {1, 0}, "the file holds no header line (category,title,phone,note,"
                             "line1,line2,line3,line4)");
    return true;
  }
  static const char* const kColumns[] = {"category", "title", "phone", "note",
                                         "line1",    "line2", "line3", "line4"};
  // The first four of kColumns are the required ones, and the calls of take below use the same
  // indexes, so the order of that list matters.
  constexpr int kRequired = 4;
  // Maps a known column to its place in the file, or -1 when the header lacks it. The header
  // "phone,title,category,note" gives 2, 1, 0, 3 and then four times -1.
  int column_of[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  const std::vector<CsvField>& head = rows[0];
  for (std::size_t c = 0; c < head.size(); ++c) {
    int which = -1;
    for (int k = 0; k < 8; ++k) {
      if (host::text::same(head[c].text, kColumns[k])) which = k;
    }
    if (which < 0) {
      add_fault(faults, head[c].at, "unknown column " + excerpt(head[c].text) +
                                   " (the columns are category, title, phone, note, line1 to "
                                   "line4)");
    } else if (column_of[which] >= 0) {
      add_fault(faults, head[c].at, "the column " + excerpt(head[c].text) + " is named twice");
    } else {
      column_of[which] = static_cast<int>(c);
    }
  }
  for (int k = 0; k < kRequired; ++k) {
    if (column_of[k] < 0) {
      add_fault(faults, head[0].at, std::string("the header names no column \"") + kColumns[k] + "\"");
    }
  }
  // Header faults are gathered first so that they are reported together; with one of them the
  // columns cannot be matched and no row is read. Faults that were in the list before the call
  // stop the reading here too.
  if (!faults->empty()) return true;

  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<CsvField>& row = rows[r];
    // An equal count is what makes the column indexes valid for this row in take. A row that fails
    // is left out, and the rows after it are still read.
    if (row.size() != head.size()) {
      add_fault(faults, row[0].at, "the row has " + std::to_string(row.size()) +
                                  " fields; the header names " + std::to_string(head.size()));
      continue;
    }
    EntryRow e;
    e.at = row[0].at;
    auto take = [&](int k, RowText* t) {
      // Only line1 to line4 can be absent at this point; such a text is empty and takes the place
      // of the row's first field.
      if (column_of[k] < 0) {
        *t = {"", e.at, true};
      } else {
        const CsvField& f = row[static_cast<std::size_t>(column_of[k])];
        std::string_view text = f.text;
        if (text.starts_with('\'')) text.remove_prefix(1);  // as csv_cell put it there
        *t = {std::string(text), f.at, true};
      }
    };
    take(0, &e.category);
    take(1, &e.title);
    take(2, &e.phone);
    take(3, &e.note);
    for (int k = 0; k < 4; ++k) {
      take(4 + k, &e.lines[static_cast<std::size_t>(k)]);
      // Tested after the apostrophe came off, so a cell holding a single apostrophe counts as
      // empty.
      if (!e.lines[static_cast<std::size_t>(k)].text.empty()) e.has_lines = true;
    }
    entries->push_back(std::move(e));
  }
  return true;
}

}  // namespace qorzl::tools
