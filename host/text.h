// Text rules of the host: letter-case folding, name normalisation, bounded UTF-8-safe copies,
// digit words, and the cleaning and splitting of a typed line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::host::text {

// ASCII letters to upper case; every other byte unchanged.
constexpr char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool same(std::string_view a, std::string_view b);             // equal ignoring case
bool prefix_of(std::string_view word, std::string_view full);  // non-empty prefix, ignoring case
bool contains(std::string_view text, std::string_view title);  // ignoring case; "" always

// The longest prefix of s of at most max bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max);
bool valid_utf8(std::string_view s);

// Control characters out, white space trimmed and folded to single spaces, the first letter
// of each word upper case.
std::string normalise_name(std::string_view s);

// A typed line as the module sees it: control characters dropped, trimmed, at most max bytes
// (never cutting a UTF-8 sequence).
std::string clean_line(std::string_view raw, std::size_t max);

bool all_digits(std::string_view word);
// The value of a digit word modulo 2^32.
uint32_t digits_value(std::string_view word);

}  // namespace qorzl::host::text
