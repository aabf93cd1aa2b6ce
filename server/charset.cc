// The charset decision: terminal type names as a table, the cursor position probe as a small
// state machine over the client's bytes.
#include "server/charset.h"

#include <span>

namespace qorzl::server {

namespace {

// Turns two kinds of evidence into a charset: a table lookup on the lower-cased terminal name, and
// a parser that takes two cursor position reports out of the input and compares their columns. For
// each byte step() asks advance() whether it extends the report begun so far. Accepted bytes stay
// in held_ until the report completes and is discarded, or breaks and is handed back by release().
// The second report sets result_, and from then on input passes unparsed.
constexpr char kEsc = '\x1b';
// Five digits keep a value at 99999 or less, so the arithmetic cannot overflow; a sixth digit
// turns the sequence back into data.
constexpr int kMaxDigits = 5;

constexpr std::string_view kCp437Names[] = {
    "ansi",  "pcansi", "pc-ansi", "scoansi",  "ibmpc",     "ibm-pc",  "ibmpc3", "cons25",
    "cp437", "avatar", "rip",     "syncterm", "netrunner", "mtelnet", "qmodem", "telix"};

constexpr std::string_view kUtf8Names[] = {
    "kitty",   "xterm-kitty",   "alacritty", "foot",    "wezterm",
    "ghostty", "xterm-ghostty", "st",        "contour", "rxvt-unicode"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name is the entry itself or the entry with a "-" or "." suffix.
bool names_one_of(std::string_view name, std::span<const std::string_view> entries) {
  for (std::string_view e : entries) {
    if (name.size() < e.size() || name.substr(0, e.size()) != e) continue;
    // The suffix must start right after the entry: "st-256color" matches "st", "stterm" does not.
    // The index is in range because the name is longer here.
    if (name.size() == e.size() || name[e.size()] == '-' || name[e.size()] == '.') return true;
  }
  return false;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

CharsetHint classify_terminal_type(std::string_view terminal_type) {
  std::string name;
  for (char c : terminal_type) name += lower(c);
  if (names_one_of(name, kCp437Names)) return CharsetHint::cp437;
  if (names_one_of(name, kUtf8Names)) return CharsetHint::utf8;
  return CharsetHint::unknown;
}

std::string CharsetProbe::feed(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Tested for each byte, as the previous one may have completed the second report; the rest of
    // the chunk then goes out whole.
    if (result_) {
      out.append(bytes.substr(i));
      break;
    }
    step(bytes[i], out);
  }
  return out;
}

std::string CharsetProbe::release() {
  std::string held;
  held.swap(held_);
  stage_ = Stage::none;
  return held;
}

void CharsetProbe::step(char c, std::string& out) {
  if (stage_ != Stage::none) {
    if (advance(c)) {
      held_ += c;
      if (c == 'R') report();
      return;
    }
    // Resetting the stage before c is looked at lets c open a new report: of ESC ESC [ the first
    // ESC is passed on and the second is held.
    out += release();  // not a report after all: what was held is data, and so is c
  }
  if (c == kEsc) {
    held_ = c;
    stage_ = Stage::esc;
  } else {
    out += c;
  }
}

bool CharsetProbe::advance(char c) {
  switch (stage_) {
    case Stage::none:
      return false;
    case Stage::esc:
      if (c != '[') return false;
      stage_ = Stage::bracket;
      return true;
    case Stage::bracket:
    case Stage::semicolon:
      if (!digit(c)) return false;
      stage_ = stage_ == Stage::bracket ? Stage::row : Stage::col;
      digits_ = 1;
      (stage_ == Stage::row ? row_ : col_) = static_cast<unsigned>(c - '0');
      return true;
    case Stage::row:
    case Stage::col: {
      unsigned& value = stage_ == Stage::row ? row_ : col_;
      if (digit(c) && digits_ < kMaxDigits) {
        ++digits_;
        value = value * 10 + static_cast<unsigned>(c - '0');
        return true;
      }
      if (stage_ == Stage::row && c == ';') {
        stage_ = Stage::semicolon;
        return true;
      }
      return stage_ == Stage::col && c == 'R';
    }
  }
  return false;
}

void CharsetProbe::report() {
  held_.clear();
  stage_ = Stage::none;
  if (!have_first_) {
    have_first_ = true;
    first_row_ = row_;
    first_col_ = col_;
    return;
  }
  // Columns 1 then 2 give 1, so UTF-8; 1 then 3 give 2, so CP437. Comparing before subtracting
  // keeps the unsigned difference from wrapping when the cursor went left.
  const unsigned moved = row_ == first_row_ && col_ > first_col_ ? col_ - first_col_ : 0;
  result_ = moved == 1 ? CharsetHint::utf8 : moved == 2 ? CharsetHint::cp437 : CharsetHint::unknown;
}

Charset decide_charset(CharsetHint from_type, CharsetHint from_probe) {
  const CharsetHint hint = from_type != CharsetHint::unknown ? from_type : from_probe;
  return hint == CharsetHint::cp437 ? Charset::cp437 : Charset::utf8;
}

}  // namespace qorzl::server
