// The message source parser: splits a source into numbered entries, checks each against the
// catalogue's schema, and reports every fault with its line; plus the schemas and look-ups.
#include "host/catalog.h"

#include <fmt/format.h>

#include <set>

#include "frame/msgtab.h"
#include "host/catalog_text.h"
#include "host/text.h"

namespace qorzl::host {

// Turns the text of a message source into a Catalog, or into a list of faults. Catalog::parse
// hands the source and a schema to SourceParser, whose run() moves pos_ and line_ along together,
// cuts out one entry at a time and passes it to add(), which checks it against its slot before
// storing it. A fault does not stop the work: it joins the shared list and scanning picks up
// further down, so one run can show many mistakes. from_source builds on this and hands out a
// catalogue only when that list stayed empty. After that, setting() and render() look the stored
// entries up by number.
std::string Fault::str() const {
  if (entry == 0) return fmt::format("{}:{}: {}", file, line, reason);
  return fmt::format("{}:{}: entry {}: {}", file, line, entry, reason);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

using Slot = CatalogSchema::Slot;

// Gives each number from kFirstMessage to kLastMessage a slot, so the module's range has no gaps.
// A setting is tested first, so what msgvalues found for it is not used.
CatalogSchema make_module_schema() {
  CatalogSchema s;
  s.first = kFirstMessage;
  s.last = kLastMessage;
  s.printer = "the module";
  for (int n = kFirstMessage; n <= kLastMessage; ++n) {
    Slot slot;
    msglookup m = msgvalues(n);
    if (is_setting(n)) {
      slot.role = Slot::Role::setting;
    } else if (m.found) {
      slot.values = m.values;
    } else {
      slot.optional = true;  // never printed: any text without values, or none
    }
    s.slots[n] = slot;
  }
  return s;
}

// Holds views, a reference and a pointer, not copies, so the source, file name, schema and fault
// list must outlive it. One object serves one run(), since that moves entries_ out. Code that
// steps over a line break must also raise line_, or every later fault names the wrong line.
class SourceParser {
 public:
  SourceParser(std::string_view src, std::string_view file, const CatalogSchema& schema,
               std::vector<Fault>* faults)
      : src_(src), file_(file), schema_(schema), faults_(faults) {}

  std::map<int, Catalog::Entry> run() {
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte-order mark some editors add
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (is_blank(c) || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        comment(0);
      } else if (is_digit(c)) {
        entry();
      } else {
        fault(0, "junk between entries (an entry is: NUMBER NAME {TEXT}; a comment starts "
                 "with #)");
        // Dropping the rest of the line gives one fault for a stray phrase instead of one for each
        // of its characters.
        skip_line();
      }
    }
    missing();
    return std::move(entries_);
  }

 private:
  void fault(int entry, std::string reason) { fault_at(line_, entry, std::move(reason)); }
  void fault_at(int line, int entry, std::string reason) {
    faults_->push_back({std::string(file_), line, entry, std::move(reason)});
  }

  void skip_line() {
    while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
  }

  // A comment runs to the end of its line; it must be UTF-8 like the rest.
  void comment(int entry) {
    // The line break itself is left unread, so that run() meets it and counts the line. Bad UTF-8
    // ends the check but pos_ still moves to the end, which keeps it to one fault per comment.
    std::size_t end = src_.find('\n', pos_);
    if (end == std::string_view::npos) end = src_.size();
    for (std::size_t i = pos_; i < end;) {
      std::size_t n = text::utf8_sequence(src_, i);
      if (n == 0) {
        fault(entry, "invalid UTF-8");
        break;
      }
      i += n;
    }
    pos_ = end;
  }

  void entry() {
    int first_line = line_;
    std::size_t digits = pos_;
    long number = 0;
    while (pos_ < src_.size() && is_digit(src_[pos_])) {
      // Further digits are consumed but not added, so a long run cannot overflow: 1234567 stops
      // growing at 123456, which is above 99999 and so becomes msgno 0.
      if (number < 100000) number = number * 10 + (src_[pos_] - '0');
      ++pos_;
    }
    // A number too long to show as an entry is named by its digits in the reason instead.
    int msgno = number <= 99999 ? static_cast<int>(number) : 0;
    std::string_view written = src_.substr(digits, pos_ - digits);
    seen_.insert(msgno);  // a faulty entry is reported for its fault, not again as missing
    std::size_t blanks = pos_;
    while (pos_ < src_.size() && is_blank(src_[pos_])) ++pos_;
    // "12ABC" is caught here, while "12{" and a bare "12" pass on and are reported as having no
    // name.
    if (pos_ == blanks && pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '{') {
      fault(msgno, "expected a space after the number");
      resync(pos_, line_);
      return;
    }
    std::size_t name_start = pos_;
    while (pos_ < src_.size() && !is_blank(src_[pos_]) && src_[pos_] != '{' &&
           src_[pos_] != '\n' && src_[pos_] != '\r') {
      ++pos_;
    }
    std::string_view name = src_.substr(name_start, pos_ - name_start);
    if (name.empty()) {
      fault(msgno, "missing name (an entry is: NUMBER NAME {TEXT})");
      resync(pos_, line_);
      return;
    }
    bool good_name = name[0] >= 'A' && name[0] <= 'Z';
    for (char c : name) good_name = good_name && is_name_char(c);
    if (!good_name) {
      fault(msgno, fmt::format("bad name '{}' (upper-case letters, digits and _, starting "
                               "with a letter)", printable(name)));
      resync(pos_, line_);
      return;
    }
    while (pos_ < src_.size() && is_blank(src_[pos_])) ++pos_;
    if (pos_ >= src_.size() || src_[pos_] != '{') {
      fault(msgno, "expected '{' after the name, on the same line");
      resync(pos_, line_);
      return;
    }
    int text_line = line_;
    std::size_t open = pos_;
    std::size_t text_start = ++pos_;
    int depth = 1;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      // An escaped character is skipped with its backslash, so \} does not close the text. A
      // backslash before a line break is not paired up, because the break must still reach the
      // line count below.
      if (c == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] != '\n') {
        pos_ += 2;
        continue;
      }
      if (c == '\n') ++line_;
      if (c == '{') ++depth;
      // Unescaped braces may nest: in {a{b}c} the depth goes 1, 2, 1, 0 and the text is a{b}c. The
      // break leaves pos_ on the closing brace, which keeps it out of the text.
      if (c == '}' && --depth == 0) break;
      ++pos_;
    }
    // The loop above leaves early only with pos_ on a closing brace, so reaching the end means
    // that none matched.
    if (pos_ >= src_.size()) {
      fault_at(text_line, msgno, "unterminated text: no '}' matches this '{' (write \\{ and "
                                 "\\} for braces in a text)");
      // By now line_ has counted every line to the end of the source, so position and line must go
      // back to the opening brace together.
      resync(open, text_line);
      return;
    }
    std::string_view text = src_.substr(text_start, pos_ - text_start);
    ++pos_;  // the closing brace
    // The entry is stored before the rest of its line is looked at, so junk after the brace adds a
    // fault without hiding those of the text.
    add(msgno, written, std::string(name), first_line, text, text_line);
    while (pos_ < src_.size() && (is_blank(src_[pos_]) || src_[pos_] == '\r')) ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '#') {
      comment(msgno);
    } else if (pos_ < src_.size() && src_[pos_] != '\n') {
      fault(msgno, "junk after the text on the line of its '}'");
      skip_line();
    }
  }

  // After an unterminated text, carries on at the next line that begins an entry or a
  // comment, so the entries after it are still checked and its own lines raise no faults.
  void resync(std::size_t open, int open_line) {
    pos_ = open;
    line_ = open_line;
    while (true) {
      // pos_ may already be on a line break, as when a number stands alone on its line. The search
      // finds that very break, so the next line is not passed over.
      std::size_t nl = src_.find('\n', pos_);
      if (nl == std::string_view::npos) {
        pos_ = src_.size();
        return;
      }
      pos_ = nl + 1;
      ++line_;
      // Only the first column is looked at, and the character found there is left for run() to
      // handle.
      if (pos_ < src_.size() && (is_digit(src_[pos_]) || src_[pos_] == '#')) return;
    }
  }

  // The checks run from the number to the content, and each failure returns before entries_ is
  // touched, so a stored entry has passed them all.
  void add(int msgno, std::string_view written, std::string name, int line,
           std::string_view text, int text_line) {
    const Slot* slot = schema_.find(msgno);
    if (!slot) {
      fault_at(line, msgno, fmt::format("unknown number {} (entries are {} to {})", written,
                                        schema_.first, schema_.last));
      return;
    }
    if (auto it = first_line_.find(msgno); it != first_line_.end()) {
      fault_at(line, msgno, fmt::format("repeated number (first at line {})", it->second));
      return;
    }
    // Noted before the text is checked, so a second entry with this number counts as a repeat even
    // when the first one turns out faulty.
    first_line_[msgno] = line;
    Catalog::Entry e;
    e.msgno = msgno;
    e.name = std::move(name);
    e.line = line;
    if (slot->role == Slot::Role::setting) {
      // A setting bypasses compile_text, so its characters are kept as written and end up in a
      // single literal piece, the form that Catalog::setting expects.
      if (!setting(msgno, text, text_line)) return;
      Piece p;
      p.text = std::string(text);
      e.pieces.push_back(std::move(p));
    } else {
      // A list of its own shows whether this text had faults; faults_ may already hold those of
      // earlier entries.
      std::vector<catalog::TextFault> tf;
      e.pieces = catalog::compile_text(text, text_line, slot->values, &tf);
      for (catalog::TextFault& f : tf) fault_at(f.line, msgno, std::move(f.reason));
      if (!tf.empty()) return;
      if (slot->one_line && catalog::breaks_line(e.pieces)) {
        fault_at(text_line, msgno, "a one-line text: no line break, \\r or \\n");
        return;
      }
    }
    entries_[msgno] = std::move(e);
  }

  // A setting holds one key name as its whole text, taken as written.
  bool setting(int msgno, std::string_view text, int line) {
    if (text.empty()) {
      fault_at(line, msgno, "empty setting (it holds a key name, e.g. {DIRECTORY})");
      return false;
    }
    for (std::size_t i = 0; i < text.size();) {
      // Without the cast, bytes from 0x80 up could be negative where char is signed, and each
      // non-ASCII key name would be refused as a space.
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c <= 0x20 || c == 0x7f) {
        fault_at(line, msgno, "a setting holds one key name: no spaces or line breaks");
        return false;
      }
      std::size_t n = text::utf8_sequence(text, i);
      if (n == 0) {
        fault_at(line, msgno, "invalid UTF-8");
        return false;
      }
      i += n;
    }
    return true;
  }

  // Reported at the last line of the source, where the entry would have had to come.
  void missing() {
    int last = line_;
    if (!src_.empty() && src_.back() == '\n' && last > 1) --last;
    for (const auto& [n, slot] : schema_.slots) {
      if (slot.optional || seen_.count(n)) continue;
      fault_at(last, n, slot.role == Slot::Role::setting
                            ? fmt::format("missing setting (the key name {} tests)",
                                          schema_.printer)
                            : fmt::format("missing ({} prints it)", schema_.printer));
    }
  }

  // Replaces control bytes so that a bad name cannot disturb the fault's single line: byte 0x07
  // comes out as the four characters \x07. Bytes from 0x80 up pass through unchanged.
  static std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02X}", u);
      else out += c;
    }
    return out;
  }

  std::string_view src_;
  std::string_view file_;
  const CatalogSchema& schema_;
  std::vector<Fault>* faults_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::map<int, Catalog::Entry> entries_;
  std::map<int, int> first_line_;
  std::set<int> seen_;
};

}  // namespace

// The pointer leads into slots, so it is good only while the schema lives and keeps that slot.
const CatalogSchema::Slot* CatalogSchema::find(int number) const {
  auto it = slots.find(number);
  return it == slots.end() ? nullptr : &it->second;
}

const CatalogSchema& module_schema() {
  // Built on the first call and kept, so every catalogue can hold a plain pointer to the same
  // schema.
  static const CatalogSchema schema = make_module_schema();
  return schema;
}

Catalog Catalog::parse(std::string_view source, std::string_view filename,
                       std::vector<Fault>* faults, const CatalogSchema& schema) {
  // Takes the faults of a caller that passed null, since the parser writes through its pointer
  // without testing it.
  std::vector<Fault> ignored;
  Catalog c;
  // Only the address is kept, and later look-ups read the schema through it.
  c.schema_ = &schema;
  c.entries_ = SourceParser(source, filename, schema, faults ? faults : &ignored).run();
  return c;
}

Status Catalog::from_source(std::string_view source, std::string_view filename, Catalog* out,
                            const CatalogSchema& schema) {
  std::vector<Fault> faults;
  Catalog c = parse(source, filename, &faults, schema);
  if (faults.empty()) {
    *out = std::move(c);
    return Status::Ok();
  }
  std::string lines;
  for (const Fault& f : faults) {
    if (!lines.empty()) lines += '\n';
    lines += f.str();
  }
  return Status::Invalid(std::move(lines));
}

bool Catalog::has(int msgno) const { return entries_.count(msgno) != 0; }

// The result is a view into the stored piece, so it must not be used after the catalogue is
// changed or destroyed. A number whose slot is a text gives an empty view even when the entry
// exists.
std::string_view Catalog::setting(int msgno) const {
  const CatalogSchema::Slot* slot = schema_->find(msgno);
  auto it = entries_.find(msgno);
  if (!slot || slot->role != CatalogSchema::Slot::Role::setting || it == entries_.end() ||
      it->second.pieces.size() != 1) {
    return {};
  }
  return it->second.pieces[0].text;
}

std::string Catalog::render(int msgno, std::span<const detail::msgvalue> values,
                            bool colour) const {
  // An absent entry and one that renders to nothing look alike to the caller; has() tells them
  // apart.
  auto it = entries_.find(msgno);
  if (it == entries_.end()) return {};
  return catalog::render_pieces(it->second.pieces, values, colour);
}

}  // namespace qorzl::host
