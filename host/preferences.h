// A caller's terminal settings as his account remembers them (character set, colour, paging),
// and the words that name them on the command line, in listings and in the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace qorzl::host {

// automatic ("auto"): the host finds out from the terminal, as it does for a caller it does
// not know yet.
enum class Charset { automatic, utf8, cp437 };

// automatic ("auto"): ANSI colour where the terminal says it takes it, none where it says
// nothing. on: ANSI colour even where the terminal says nothing (many clients that take it do
// not answer the question). off: never, whatever the terminal says.
enum class Colour { automatic, on, off };

// What a new account starts with, and what an account of an older database gets.
struct Preferences {
  Charset charset = Charset::automatic;
  Colour colour = Colour::automatic;
  bool paging = true;  // long output waits for a key after each screenful
  bool operator==(const Preferences&) const = default;
};

// Some of the settings to change; what is not given stays as it is.
struct PreferenceChange {
  std::optional<Charset> charset;
  std::optional<Colour> colour;
  std::optional<bool> paging;

  // A change to exactly these settings, all three.
  static PreferenceChange all(const Preferences& p);
  bool empty() const { return !charset && !colour && !paging; }
  // p with the settings given here in place of its own.
  Preferences applied_to(Preferences p) const;
  bool operator==(const PreferenceChange&) const = default;
};

// The words: "auto", "utf8", "cp437"; "auto", "on", "off"; "on", "off" (paging).
std::string_view charset_word(Charset c);
std::string_view colour_word(Colour c);
std::string_view paging_word(bool paging);

// A word as above, ignoring ASCII letter case; "utf-8" is taken for utf8. Invalid, naming the
// word and the choices, for anything else; *out is then left as it was.
Status parse_charset(std::string_view word, Charset* out);
Status parse_colour(std::string_view word, Colour* out);
Status parse_paging(std::string_view word, bool* out);

// All three in one line: "charset utf8, colour auto, paging on".
std::string describe(const Preferences& p);

}  // namespace qorzl::host
