// A caller's terminal settings and their words (see preferences.h).
#include "host/preferences.h"

#include <cstddef>

#include "host/accounts.h"
#include "host/text.h"

namespace qorzl::host {

namespace {

// Converts the terminal settings to words and back through one table per setting, so a word
// written by describe or the database is one the parsers take. word_of searches a table by value
// and parse searches it by word; the functions outside the namespace pick the table and the noun
// for the error. PreferenceChange lays the fields it holds over a full set.
template <class T>
struct Word {
  T value;
  std::string_view word;
};

// The first word of each table is the default's; the database stores these words too.
constexpr Word<Charset> kCharsets[] = {
    {Charset::automatic, "auto"}, {Charset::utf8, "utf8"}, {Charset::cp437, "cp437"}};
constexpr Word<Colour> kColours[] = {
    {Colour::automatic, "auto"}, {Colour::on, "on"}, {Colour::off, "off"}};
constexpr Word<bool> kPaging[] = {{true, "on"}, {false, "off"}};

template <class T, std::size_t N>
std::string_view word_of(const Word<T> (&words)[N], T value) {
  for (const Word<T>& w : words) {
    if (w.value == value) return w.word;
  }
  // A value with no row reads as the default's word, so the default must stay first.
  return words[0].word;
}

template <class T, std::size_t N>
Status parse(const Word<T> (&words)[N], std::string_view word, std::string_view what, T* out) {
  std::string choices;
  for (std::size_t i = 0; i < N; ++i) {
    if (text::same(word, words[i].word)) {
      *out = words[i].value;
      return Status::Ok();
    }
    // Three rows give "auto, utf8 or cp437", two give "on or off"; the list is complete only when
    // no word matched.
    choices += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(words[i].word);
  }
  return Status::Invalid(in_quotes(word) + ": not a " + std::string(what) + " (" + choices + ")");
}

}  // namespace

PreferenceChange PreferenceChange::all(const Preferences& p) {
  return {p.charset, p.colour, p.paging};
}

Preferences PreferenceChange::applied_to(Preferences p) const {
  if (charset) p.charset = *charset;
  if (colour) p.colour = *colour;
  // Tests whether paging was given, not its value, so a change to false is applied too.
  if (paging) p.paging = *paging;
  return p;
}

std::string_view charset_word(Charset c) { return word_of(kCharsets, c); }
std::string_view colour_word(Colour c) { return word_of(kColours, c); }
std::string_view paging_word(bool paging) { return word_of(kPaging, paging); }

Status parse_charset(std::string_view word, Charset* out) {
  // Kept out of kCharsets, where a row would add the alias to the choices an error lists.
  if (text::same(word, "utf-8")) {
    *out = Charset::utf8;
    return Status::Ok();
  }
  return parse(kCharsets, word, "character set", out);
}

Status parse_colour(std::string_view word, Colour* out) {
  return parse(kColours, word, "colour setting", out);
}

Status parse_paging(std::string_view word, bool* out) {
  return parse(kPaging, word, "paging setting", out);
}

std::string describe(const Preferences& p) {
  return "charset " + std::string(charset_word(p.charset)) + ", colour " +
         std::string(colour_word(p.colour)) + ", paging " + std::string(paging_word(p.paging));
}

}  // namespace qorzl::host
