// Line editing byte by byte; every decision depends only on the bytes before, so any split of
// the input gives the same lines and echo.
#include "server/lineedit.h"

namespace qorzl::server {

namespace {
constexpr unsigned char kBackspace = 0x08, kDelete = 0x7F, kCtrlU = 0x15, kEsc = 0x1B;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence c starts; 1 for ASCII and for bytes that start none.
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}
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
  } else if (c == kBackspace || c == kDelete) {
    erase_char();
  } else if (c == kCtrlU) {
    while (!line_.empty()) erase_char();
  } else if (c == kEsc) {
    continuation_ = 0;
    escape_ = Escape::esc;
  } else if (c < 0x20) {
    continuation_ = 0;  // other control characters are dropped
  } else {
    insert(c);
  }
}

void LineEditor::insert(unsigned char c) {
  if (continuation_ > 0 && continuation(c)) {
    --continuation_;
    if (refusing_) {
      bell();
      return;
    }
    line_ += static_cast<char>(c);  // room was kept when the lead byte came
    if (mode_ == Echo::all) echo_ += static_cast<char>(c);
    return;
  }
  const std::size_t n = sequence_length(c);
  continuation_ = static_cast<int>(n - 1);
  // A character that does not fit whole is refused whole, so a line never ends in half of one.
  refusing_ = line_.size() + n > kMaxLine;
  if (refusing_) {
    bell();
    return;
  }
  line_ += static_cast<char>(c);
  if (mode_ == Echo::all) echo_ += static_cast<char>(c);
}

void LineEditor::erase_char() {
  continuation_ = 0;
  if (line_.empty()) return;
  const std::size_t end = line_.size();
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && continuation(static_cast<unsigned char>(line_[start]))) {
    --start;
  }
  const auto lead = static_cast<unsigned char>(line_[start]);
  // A broken sequence goes byte by byte.
  if (continuation(lead) || sequence_length(lead) != end - start) start = end - 1;
  line_.erase(start);
  if (mode_ == Echo::all) echo_ += "\b \b";
}

void LineEditor::finish() {
  continuation_ = 0;
  done_ = std::move(line_);
  line_.clear();
  if (mode_ != Echo::none) echo_ += "\r\n";
}

}  // namespace qorzl::server
