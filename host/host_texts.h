// The host's own texts (refusals, login and sign-up, the terminal line, idle and shutdown
// notices, the More prompt, the settings dialogue): their table, the catalogue schema made of
// it, and the loader that takes DIR/host.msg or the copy built into the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/status.h"
#include "host/catalog.h"

namespace qorzl::host {

inline constexpr std::string_view kHostTextsFile = "host.msg";  // in the data directory

// The entries of host.msg, by number.
enum class HostText : int {
  full = 1,
  too_many_from_address,
  welcome,
  terminal,
  size,
  unknown_terminal,
  unknown_size,
  colour,
  no_colour,
  utf8,
  cp437,
  name_prompt,
  name_prompt_no_signup,
  password_prompt,
  login_incorrect,
  too_many_failures,
  signup_closed,
  new_name,
  name_taken,
  new_password,
  new_again,
  mismatch,
  account_made,
  account_failed,
  idle_warning,
  idle_goodbye,
  shutdown,
  shutdown_goodbye,
  goodbye,
  more_prompt,
  settings_note,
  settings_menu,
  settings_prompt,
  settings_saved,
  settings_not_saved,
  charset_auto,
  colour_auto,
  colour_on,
  colour_off,
  paging_on,
  paging_off,
  login_time_up,
  signup_limit,
  kicked,
  account_removed,
  operator_line,
  logins_unavailable,
};

// One entry: its number, its name in the shipped source, the kinds of the values it is given
// ('d' a 16-bit number, 'l' a 32-bit number, 's' a text, in order), whether it must stay
// on one line (a word placed in a line, the one-row More prompt), and whether it came after
// data directories had their own host.msg: a copy without it still loads, and the built-in
// text stands in for it.
struct HostTextSig {
  HostText text;
  std::string_view name;
  std::string_view values;
  bool one_line = false;
  bool added_later = false;
};

inline constexpr HostTextSig kHostTextTable[] = {
    {HostText::full, "FULL", ""},
    {HostText::too_many_from_address, "TOO_MANY_FROM_ADDRESS", ""},
    {HostText::welcome, "WELCOME", "s"},  // the display name
    {HostText::terminal, "TERMINAL", "ssss"},  // type, size, colour word, charset word
    {HostText::size, "SIZE", "ll", true},      // width, height
    {HostText::unknown_terminal, "UNKNOWN_TERMINAL", "", true},
    {HostText::unknown_size, "UNKNOWN_SIZE", "", true},
    {HostText::colour, "COLOUR", "", true},
    {HostText::no_colour, "NO_COLOUR", "", true},
    {HostText::utf8, "UTF8", "", true},
    {HostText::cp437, "CP437", "", true},
    {HostText::name_prompt, "NAME_PROMPT", ""},
    {HostText::name_prompt_no_signup, "NAME_PROMPT_NO_SIGNUP", ""},
    {HostText::password_prompt, "PASSWORD_PROMPT", ""},
    {HostText::login_incorrect, "LOGIN_INCORRECT", ""},
    {HostText::too_many_failures, "TOO_MANY_FAILURES", ""},
    {HostText::signup_closed, "SIGNUP_CLOSED", ""},
    {HostText::new_name, "NEW_NAME", ""},
    {HostText::name_taken, "NAME_TAKEN", ""},
    {HostText::new_password, "NEW_PASSWORD", ""},
    {HostText::new_again, "NEW_AGAIN", ""},
    {HostText::mismatch, "MISMATCH", ""},
    {HostText::account_made, "ACCOUNT_MADE", ""},
    {HostText::account_failed, "ACCOUNT_FAILED", ""},
    {HostText::idle_warning, "IDLE_WARNING", ""},
    {HostText::idle_goodbye, "IDLE_GOODBYE", ""},
    {HostText::shutdown, "SHUTDOWN", ""},
    {HostText::shutdown_goodbye, "SHUTDOWN_GOODBYE", ""},
    {HostText::goodbye, "GOODBYE", ""},
    {HostText::more_prompt, "MORE_PROMPT", "", true},
    {HostText::settings_note, "SETTINGS_NOTE", ""},
    {HostText::settings_menu, "SETTINGS_MENU", "sss"},  // charset, colour, paging words
    {HostText::settings_prompt, "SETTINGS_PROMPT", ""},
    {HostText::settings_saved, "SETTINGS_SAVED", ""},
    {HostText::settings_not_saved, "SETTINGS_NOT_SAVED", ""},
    {HostText::charset_auto, "CHARSET_AUTO", "", true},
    {HostText::colour_auto, "COLOUR_AUTO", "", true},
    {HostText::colour_on, "COLOUR_ON", "", true},
    {HostText::colour_off, "COLOUR_OFF", "", true},
    {HostText::paging_on, "PAGING_ON", "", true},
    {HostText::paging_off, "PAGING_OFF", "", true},
    {HostText::login_time_up, "LOGIN_TIME_UP", "", false, true},
    {HostText::signup_limit, "SIGNUP_LIMIT", "", false, true},
    {HostText::kicked, "KICKED", "s", false, true},  // the operator's reason
    {HostText::account_removed, "ACCOUNT_REMOVED", "", false, true},
    {HostText::operator_line, "OPERATOR_LINE", "s", false, true},  // the operator's text
    {HostText::logins_unavailable, "LOGINS_UNAVAILABLE", "", false, true},
};

constexpr int number_of(HostText t) { return static_cast<int>(t); }

// The table holds every entry once, numbered 1 upward in order.
constexpr bool host_table_in_order() {
  int n = 0;
  for (const HostTextSig& s : kHostTextTable) {
    if (number_of(s.text) != ++n) return false;
  }
  return true;
}
static_assert(host_table_in_order(), "kHostTextTable must list HostText 1, 2, 3 ... in order");

// The schema of host.msg: every entry of the table present, none other. Lives for the program.
const CatalogSchema& host_schema();

// The shipped messages/host.msg as the program was built with it.
std::string_view default_host_source();

namespace texts_detail {

// One value given to a host text. A text is shown up to its first NUL.
struct HostValue {
  char kind = 's';
  int32_t num = 0;
  std::string_view text;
};

template <class T>
constexpr char host_value_kind() {
  using U = std::remove_cvref_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<U, short> || std::is_same_v<U, int>) {
    return 'd';
  } else if constexpr (std::is_same_v<U, long>) {
    return 'l';
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return 's';
  } else {
    return '?';
  }
}

template <class... A>
constexpr bool host_values_match(HostText t) {
  constexpr char kinds[] = {host_value_kind<A>()..., '\0'};
  for (const HostTextSig& s : kHostTextTable) {
    if (s.text != t) continue;
    if (s.values.size() != sizeof...(A)) return false;
    for (std::size_t i = 0; i < sizeof...(A); ++i) {
      if (s.values[i] != kinds[i]) return false;
    }
    return true;
  }
  return false;
}

// A host text checked at compile time against the values passed with it.
template <class... A>
struct host_text_for {
  HostText text;
  consteval host_text_for(HostText t) : text(t) {  // NOLINT: implicit by design
    if (!host_values_match<A...>(t)) throw "HostTexts::render: values unlike the table's";
  }
};

template <class T>
HostValue to_host_value(const T& v) {
  constexpr char k = host_value_kind<T>();
  if constexpr (k == 's') {
    return {k, 0, std::string_view(v)};
  } else if constexpr (k == 'l') {
    return {k, static_cast<int32_t>(v), {}};
  } else {
    return {k, static_cast<int16_t>(v), {}};
  }
}

}  // namespace texts_detail

// The host's texts as one catalogue, ready to render. Copyable; holds no file open.
class HostTexts {
 public:
  // The built-in texts (default_host_source()).
  HostTexts();

  // Reads dir/host.msg when it exists, else takes the built-in texts (a data directory made
  // before host.msg existed has none); an entry added later that the file lacks is the
  // built-in one. Invalid with one line per fault ("FILE:LINE: entry N:
  // REASON"), IoError when the file is there but cannot be read; *out unchanged then.
  static Status load(const std::filesystem::path& dir, HostTexts* out);
  // The texts of a source, with the same faults as load; *out unchanged on failure.
  static Status parse(std::string_view source, std::string_view filename, HostTexts* out);

  // The text with its values placed, as they are given in kHostTextTable (a compile-time
  // check): int for %d, long for %ld, anything that is a std::string_view for %s. Colour
  // codes become ANSI when colour is true and vanish otherwise; values are placed as the
  // characters they hold, never read as a format, an escape or a colour code.
  template <class... A>
  std::string render(texts_detail::host_text_for<std::type_identity_t<A>...> t, bool colour,
                     const A&... values) const {
    const Value v[sizeof...(A) + 1] = {texts_detail::to_host_value(values)..., {}};
    return render_values(t.text, std::span<const Value>(v, sizeof...(A)), colour);
  }

  // A text given no values, chosen at run time (a word, a prompt); a text that takes values
  // is rendered with none placed.
  std::string text(HostText t, bool colour) const { return render_values(t, {}, colour); }

  // The file the texts came from (the filename given to parse); "" for the built-in ones.
  const std::string& origin() const { return origin_; }

 private:
  using Value = texts_detail::HostValue;
  std::string render_values(HostText t, std::span<const Value> values, bool colour) const;

  Catalog catalog_;
  std::string origin_;
};

}  // namespace qorzl::host
