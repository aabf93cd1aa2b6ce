// The one letter-case fold of the host: the key columns of the record files hold it, and the
// host's text comparisons (sameas, sameto, samein, haskey) compare by it, so a walk that tests
// sameas on a run of equal keys can never step into a neighbouring category.
//
// The fold of a text, run by run:
//  - well-formed UTF-8 is put in canonical decomposition (NFD), each character takes its
//    Unicode simple case folding (one character for one: "ß" stays "ß", "ẞ" becomes "ß",
//    "Σ" and final "ς" become "σ", lower-case Cherokee becomes upper case, "I" becomes "i"
//    and neither Turkish "İ" nor "ı" folds to "i"), and the result is composed again (NFC).
//    So "é" typed precomposed and "e" with a combining acute fold alike, and "İ" folds as
//    "I" with a combining dot above does;
//  - the ASCII letters of the result are then written upper case ("a" as "A"), which keeps
//    the order of ASCII keys as it always was ("AB" before "A_", letters before "[" and
//    "_") and so the running numbers of existing listings; it changes no equality, for no
//    other character folds to an ASCII capital;
//  - a byte that is not part of well-formed UTF-8 (an old record) stays as it is.
// Keys compare by the folded bytes (SQLite's BINARY order), so beyond ASCII in code point
// order of the folded text: "Émile" files as "éMILE", after every ASCII name.
#pragma once

#include <string>
#include <string_view>

namespace qorzl::btv {

// The fold of text, described above; any bytes, NULs included, never fails.
std::string fold(std::string_view text);
// The same, appended to *out.
void fold_append(std::string* out, std::string_view text);

// Replaces *out with the fold of the key: its bytes up to the first NUL or max bytes. A null
// key or a max below 1 gives the empty key. Reuses *out's buffer.
void fold_into(std::string* out, const char* key, int max);

// The version of the Unicode data the fold uses ("15.0.0"), as each record file records it:
// a file folded with other data is refolded when it is opened for writing.
std::string_view fold_unicode_version();

}  // namespace qorzl::btv
