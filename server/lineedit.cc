// Line editing byte by byte; every decision depends only on the bytes before, so any split of
// the input gives the same lines and echo.
#include "server/lineedit.h"

#include "host/text.h"

namespace qorzl::server {

namespace text = host::text;

namespace {
constexpr unsigned char kBackspace = 0x08, kDelete = 0x7F, kCtrlU = 0x15, kEsc = 0x1B;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

void LineEditor::feed(std::string_view bytes) {
  held_.append(bytes);
  pump();
}

void LineEditor::pump() {
  while (!done_ && held_pos_ < held_.size()) {
    step(static_cast<unsigned char>(held_[held_pos_++]));
  }
  if (held_pos_ == held_.size()) {
    held_.clear();
    held_pos_ = 0;
  }
}

std::optional<std::string> LineEditor::take_line() {
  std::optional<std::string> line;
  line.swap(done_);
  return line;
}

std::string LineEditor::take_echo() {
  std::string echo;
  echo.swap(echo_);
  return echo;
}

void LineEditor::step(unsigned char c) {
  if (!pending_.empty()) {
    pending_.push_back(static_cast<char>(c));
    const text::Utf8Unit u = text::utf8_unit(pending_, 0);
    if (u.kind == text::Utf8Kind::cut_short) return;
    if (u.kind == text::Utf8Kind::character) {
      insert(pending_);
      pending_.clear();
      return;
    }
    // c breaks the character begun before it: those bytes are one U+FFFD, and c starts anew.
    pending_.clear();
    insert(text::kReplacement);
  }
  if (after_cr_) {
    after_cr_ = false;
    if (c == '\n' || c == '\0') return;
  }
  switch (escape_) {
    case Escape::none:
      break;
    case Escape::esc:  // ESC [ starts a control sequence, ESC O one more byte; else ESC alone
      escape_ = Escape::none;
      if (c == '[') {
        escape_ = Escape::csi_start;
        return;
      }
      if (c == 'O') {
        escape_ = Escape::one_more;
        return;
      }
      break;
    case Escape::csi_start:
      if (c == '[') {  // the Linux console's function keys: ESC [ [ A
        escape_ = Escape::one_more;
        return;
      }
      [[fallthrough]];
    case Escape::csi:
      if (c >= 0x20 && c <= 0x3F) {  // parameter and intermediate bytes
        escape_ = Escape::csi;
        return;
      }
      escape_ = Escape::none;
      if (c >= 0x40 && c <= 0x7E) return;  // the final byte
      break;  // not part of a sequence: a CR still ends the line
    case Escape::one_more:
      escape_ = Escape::none;
      if (c >= 0x20 && c <= 0x7E) return;
      break;
  }

  if (c == '\r' || c == '\n') {
    finish();
    after_cr_ = c == '\r';
  } else if (c == kBackspace || c == kDelete || c == kCtrlU) {
    if (!line_.empty()) ++keys_;  // an erasure of nothing is no key
    erase_char();
    while (c == kCtrlU && !line_.empty()) erase_char();
  } else if (c == kEsc) {
    escape_ = Escape::esc;
  } else if (c < 0x20) {
    // other control characters are dropped
  } else if (c < 0x80) {
    const char ascii = static_cast<char>(c);
    insert({&ascii, 1});
  } else {
    pending_.push_back(static_cast<char>(c));
    if (text::utf8_unit(pending_, 0).kind == text::Utf8Kind::invalid) {
      pending_.clear();
      insert(text::kReplacement);  // a byte that begins no character
    }
  }
}

void LineEditor::insert(std::string_view character) {
  // Refused whole, so a line never ends in half of a character.
  if (line_.size() + character.size() > kMaxLine) {
    bell();
    return;
  }
  line_.append(character);
  ++keys_;
  if (mode_ == Echo::all) echo_.append(character);
}

void LineEditor::erase_char() {
  if (line_.empty()) return;
  // The line is well-formed: its last character starts at the last byte that continues none.
  std::size_t start = line_.size() - 1;
  while (start > 0 && continuation(static_cast<unsigned char>(line_[start]))) --start;
  line_.erase(start);
  if (mode_ == Echo::all) echo_ += "\b \b";
}

void LineEditor::finish() {
  done_ = std::move(line_);
  line_.clear();
  ++keys_;
  if (mode_ != Echo::none) echo_ += "\r\n";
}

}  // namespace qorzl::server
