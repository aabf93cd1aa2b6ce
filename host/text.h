// Text rules of the host: comparisons ignoring letter case, name normalisation, bounded
// UTF-8-safe copies, digit words, and the cleaning and splitting of a typed line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::host::text {

// ASCII a-z as A-Z, every other byte unchanged: how key names are stored (as the module's
// makupr does). Comparisons of text go by the fold below, never by this.
constexpr char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Comparisons ignoring letter case by the keyed files' own fold (btv/fold.h), so that they
// agree with the key order: equal folds; the non-empty fold of word begins the fold of full;
// the fold of text occurs in the fold of title (an empty text in every title).
bool same(std::string_view a, std::string_view b);
bool prefix_of(std::string_view word, std::string_view full);
bool contains(std::string_view text, std::string_view title);

// The longest prefix of s of at most max bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max);

// What the bytes at s[i] are. Well-formed means no overlong forms, no surrogates and nothing
// past U+10FFFF. A reader that must go on replaces each `invalid` run with one U+FFFD (the
// usual substitution of maximal subparts).
enum class Utf8Kind : std::uint8_t {
  character,  // a well-formed character of `length` bytes
  cut_short,  // `length` bytes (1 to 3) that begin a character, and s ends there
  invalid,    // `length` bytes (1 to 3) that begin no character, or begin one the next byte breaks
};
struct Utf8Unit {
  Utf8Kind kind = Utf8Kind::invalid;
  std::size_t length = 0;  // 0 only when i is past the end
};
Utf8Unit utf8_unit(std::string_view s, std::size_t i);

// The length of the well-formed UTF-8 sequence at s[i]; 0 when the bytes there are not one,
// or i is past the end.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// s with each maximal invalid run, and a character cut short at the end, replaced by one
// U+FFFD; the result is well-formed. replaced, when given, receives how many were replaced.
std::string utf8_substituted(std::string_view s, std::size_t* replaced = nullptr);

// The code points of s; false (out partly filled) when s is not well-formed UTF-8.
bool decode_utf8(std::string_view s, std::vector<char32_t>* out);

// The display columns of a character on a terminal: 2 for wide ones (CJK, most emoji), 0 for
// combining marks and other zero-width characters, 1 for the rest.
int columns(char32_t cp);
// The columns of a text written on one line: the sum of its characters' columns, a byte that
// is not UTF-8 counting one (the terminal shows one replacement character for it).
std::size_t display_columns(std::string_view s);

// Control characters out, white space trimmed and folded to single spaces, and the first
// character of each word in its Unicode title case ("émile" to "Émile", "ǆemal" to "ǅemal");
// nothing else changes. A title case whose UTF-8 is longer than the character's is not used
// (a few IPA letters), so the result is never longer than s.
std::string normalise_name(std::string_view s);

// A typed line as the module sees it: well-formed UTF-8 (bytes that are not, replaced as
// utf8_substituted does, before anything else), control characters dropped, trimmed, at most
// max bytes (never cutting a character).
std::string clean_line(std::string_view raw, std::size_t max);

bool all_digits(std::string_view word);
// The value of a digit word modulo 2^32.
uint32_t digits_value(std::string_view word);

}  // namespace qorzl::host::text
