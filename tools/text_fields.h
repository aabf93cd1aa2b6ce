// The text fields of the directory's records: which they are, which hold text that is not
// UTF-8, their repair with U+FFFD, and how the reports of export and check name a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dirtools.h"

namespace qorzl::tools {

struct TextField {
  const char* name = "";    // as the record declares it ("catnam")
  std::size_t offset = 0;
  std::size_t size = 0;     // bytes of the field, its NUL included
  bool composite = false;   // a composite key "category_!!_title", which export does not write
};

// The text fields of f's records, in record order (the reserved infol5 is none).
std::span<const TextField> text_fields(DataFile f);

// The fields of rec (a whole record of f) whose text, up to the field's NUL, is not UTF-8;
// with exported_only, only those export writes (not the composite keys). None: empty.
std::vector<const TextField*> bad_fields(DataFile f, std::string_view rec, bool exported_only);

// The fields of rec (a whole record of f) with no NUL within them: the host refuses to read
// such a record. None: empty.
std::vector<const TextField*> unterminated_fields(DataFile f, std::string_view rec);

// The names as a report lists them: "title", "recnam and dupkey", "a, b and c".
std::string field_names(const std::vector<const TextField*>& fields);

// text with one U+FFFD for each run that is not UTF-8, cut to at most size - 1 bytes without
// splitting a character: what a field of size bytes holds once repaired.
std::string repaired_text(std::string_view text, std::size_t size);

// A composite key "category_!!_title" repaired as its two parts are, split after the
// category's first `split` bytes; split npos (or past the key) repairs it as one text.
std::string repaired_dupkey(std::string_view dupkey, std::size_t split);

// Writes text into rec's field, NUL-terminated and zero to its end; text must fit in the
// field with its NUL.
void put_field(char* rec, const TextField& field, std::string_view text);

// How reports name a record of f (rec its whole record): `the category "X"`,
// `the entry "X" / "T"`, `the lines for "X_!!_T"`, texts as shown() gives them.
std::string record_name(DataFile f, const char* rec);
// The name alone: `"X"`, `"X" / "T"`, `for "X_!!_T"`.
std::string record_label(DataFile f, const char* rec);
// The same, placed: `the entry at position 5, "X" / "T"`, `the lines at position 7, for "K"`.
std::string record_at(DataFile f, int32_t pos, const char* rec);
// The line reporting rec's bad fields, after the file's name: `the entry at position 5,
// "X" / "T", holds text that is not UTF-8 in title`.
std::string bad_text_line(DataFile f, int32_t pos, const char* rec,
                          const std::vector<const TextField*>& fields);

}  // namespace qorzl::tools
