// The text fields of the directory's records (see text_fields.h).
#include "tools/text_fields.h"

#include <array>
#include <cstring>

#include "frame/records.h"
#include "host/text.h"
#include "tools/dir_json.h"

namespace qorzl::tools {
namespace {

// The records' own table, with the composite keys marked.
constexpr std::array<TextField, kTextFields> fields_of(const filedef& d) {
  // Runs at compile time for the three tables below, so a record with fewer than kTextFields text
  // fields would not compile.
  std::array<TextField, kTextFields> a{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    const textdef& t = d.texts[i];
    // The composite key is told by its declared name alone. Renaming dupkey in a record would make
    // it an ordinary field here.
    a[i] = {t.name, static_cast<std::size_t>(t.offset), static_cast<std::size_t>(t.size),
            std::string_view(t.name) == "dupkey"};
  }
  return a;
}

// These tables last as long as the program, so the pointers that bad_fields() and
// unterminated_fields() hand out stay valid.
constexpr auto kCategoryFields = fields_of(kCategoryFile);
constexpr auto kEntryFields = fields_of(kEntryFile);
constexpr auto kLineFields = fields_of(kAddFile);

std::string_view text_of(const char* rec, const TextField& f) {
  return field_text(rec + f.offset, f.size);
}

}  // namespace

std::span<const TextField> text_fields(DataFile f) {
  switch (f) {
    case DataFile::categories: return kCategoryFields;
    case DataFile::entries: return kEntryFields;
    case DataFile::lines: return kLineFields;
  }
  // Reached for a value outside the enum. The callers' loops then find no fields.
  return {};
}

std::vector<const TextField*> bad_fields(DataFile f, std::string_view rec, bool exported_only) {
  std::vector<const TextField*> bad;
  for (const TextField& t : text_fields(f)) {
    if (exported_only && t.composite) continue;
    // A field reaching past the end of a short record is passed over, not read. At offset 90 with
    // size 30 it needs 120 bytes, so a record of 100 skips it.
    if (t.offset + t.size > rec.size()) continue;
    if (!host::text::valid_utf8(text_of(rec.data(), t))) bad.push_back(&t);
  }
  return bad;
}

std::vector<const TextField*> unterminated_fields(DataFile f, std::string_view rec) {
  std::vector<const TextField*> open;
  for (const TextField& t : text_fields(f)) {
    if (t.offset + t.size > rec.size()) continue;
    // Looks through the whole field, whereas bad_fields() judges the text that field_text()
    // yields.
    if (!std::memchr(rec.data() + t.offset, '\0', t.size)) open.push_back(&t);
  }
  return open;
}

std::string field_names(const std::vector<const TextField*>& fields) {
  std::string s;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The separator goes before every name but the first, and is " and " before the last. With
    // three names, i = 1 gives a comma and i = 2 gives " and ".
    if (i > 0) s += i + 1 == fields.size() ? " and " : ", ";
    s += fields[i]->name;
  }
  return s;
}

// size must be at least 1, or size - 1 would wrap round.
std::string repaired_text(std::string_view text, std::size_t size) {
  std::string s = host::text::utf8_substituted(text);
  // The cut comes after the substitution because that can lengthen the text: U+FFFD takes three
  // bytes. For size 10, eight ASCII letters and one bad byte become 11 bytes. Nine are allowed,
  // which would split the U+FFFD, so the eight letters remain.
  s.resize(host::text::utf8_prefix(s, size - 1).size());
  return s;
}

std::string repaired_dupkey(std::string_view dupkey, std::size_t split) {
  // Less one for the literal's NUL.
  const std::size_t joint = sizeof kJoint - 1;
  // npos is tested first, because adding joint to it would wrap to a small number and pass the
  // second test. With "ab_!!_cd" and split 2, the title starts at byte 6. The joint's own bytes
  // are not compared, so split must be right.
  if (split == std::string_view::npos || split + joint > dupkey.size()) {
    return repaired_text(dupkey, kDupkeySize);
  }
  // Each part as its own field is repaired, so the key stays the one its parts build.
  return repaired_text(dupkey.substr(0, split), sizeof(recnfo::recnam)) + kJoint +
         repaired_text(dupkey.substr(split + joint), sizeof(recnfo::title));
}

void put_field(char* rec, const TextField& field, std::string_view text) {
  // Clears the whole field first, so nothing of a longer old text stays behind the new one. For
  // that reason text must not be a view into this same field.
  std::memset(rec + field.offset, 0, field.size);
  // Copies at most size - 1 bytes, which leaves the last byte zero as the terminator.
  std::memcpy(rec + field.offset, text.data(), std::min(text.size(), field.size - 1));
}

namespace {

// One record of lines is named in the plural, which is why bad_text_line() writes "hold" for it
// and "holds" for the others.
const char* noun(DataFile f) {
  switch (f) {
    case DataFile::categories: return "the category";
    case DataFile::entries: return "the entry";
    case DataFile::lines: return "the lines";
  }
  return "the record";
}

}  // namespace

// Reads at the offsets of the record's struct without checking a length, so rec must point to a
// whole record of f. Record types without a name of their own, the lines, go by their composite
// key.
std::string record_label(DataFile f, const char* rec) {
  switch (f) {
    case DataFile::categories:
      return shown(field_text(rec + offsetof(catnfo, catnam), sizeof(catnfo::catnam)));
    case DataFile::entries:
      return shown(field_text(rec + offsetof(recnfo, recnam), sizeof(recnfo::recnam))) + " / " +
             shown(field_text(rec + offsetof(recnfo, title), sizeof(recnfo::title)));
    case DataFile::lines:
      return "for " + shown(field_text(rec + offsetof(addnfo, dupkey), sizeof(addnfo::dupkey)));
  }
  return {};
}

std::string record_name(DataFile f, const char* rec) {
  return std::string(noun(f)) + " " + record_label(f, rec);
}

std::string record_at(DataFile f, int32_t pos, const char* rec) {
  return std::string(noun(f)) + " at position " + std::to_string(pos) + ", " + record_label(f, rec);
}

std::string bad_text_line(DataFile f, int32_t pos, const char* rec,
                          const std::vector<const TextField*>& fields) {
  // Ends without a full stop or newline, which are left to the caller.
  return record_at(f, pos, rec) + (f == DataFile::lines ? ", hold" : ", holds") +
         " text that is not UTF-8 in " + field_names(fields);
}

}  // namespace qorzl::tools
