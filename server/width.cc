// Column and row counting over UTF-8 text with escapes and control characters.
#include "server/width.h"

#include <algorithm>

#include "host/text.h"

namespace qorzl::server {

namespace {

constexpr unsigned char kEsc = 0x1B;

int columns_of(std::uint32_t code) { return host::text::columns(static_cast<char32_t>(code)); }

}  // namespace

int display_width(std::string_view utf8) {
  RowCounter counter(std::numeric_limits<int>::max() / 2);
  counter.feed(utf8);
  return counter.widest();
}

RowCounter::RowCounter(int width) { set_width(width); }

void RowCounter::set_width(int width) { width_ = std::max(width, 1); }

void RowCounter::home() { *this = RowCounter(width_); }

std::size_t RowCounter::feed(std::string_view text, std::uint64_t last_row) {
  RowCounter before = *this;  // the state where the pending multi-byte character began
  std::size_t start = 0;      // ... and its first byte (0: it began in an earlier call)
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (need_ > 0) {
      if (c >= low_ && c <= high_) {
        code_ = (code_ << 6) | (c & 0x3F);
        low_ = 0x80;
        high_ = 0xBF;
        if (--need_ > 0 || put(columns_of(code_), last_row)) continue;
        *this = before;
        return start;
      }
      need_ = 0;  // cut short: what came of it shows as one replacement character
      if (!put(1, last_row)) {
        *this = before;
        return start;
      }
    }
    if (escape_ != Escape::none && escape(c)) continue;
    if (c < 0x20 || c == 0x7F) {
      if (!control(c, last_row)) return i;
      continue;
    }
    if (c < 0x80 || c < 0xC2 || c > 0xF4) {  // ASCII, or a byte no character starts with
      if (!put(1, last_row)) return i;
      continue;
    }
    before = *this;
    start = i;
    low_ = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    high_ = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;  // no surrogates, nothing past U+10FFFF
    need_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    code_ = c & (0x3F >> need_);
  }
  return text.size();
}

bool RowCounter::put(int columns, std::uint64_t last_row) {
  if (columns == 0) return true;
  if (col_ > 0 && col_ + columns > width_) {
    if (row_ >= last_row) return false;
    ++row_;
    col_ = 0;
  }
  col_ += columns;
  widest_ = std::max(widest_, col_);
  return true;
}

bool RowCounter::control(unsigned char c, std::uint64_t last_row) {
  switch (c) {
    case '\n':
      if (row_ >= last_row) return false;
      ++row_;
      col_ = 0;
      break;
    case '\r':
      col_ = 0;
      break;
    case '\b':
      col_ = std::max(col_ - 1, 0);
      break;
    case '\t':  // to the next tab stop, or the last column; a tab never wraps
      if (col_ < width_ - 1) col_ = std::min((col_ / 8 + 1) * 8, width_ - 1);
      widest_ = std::max(widest_, col_);
      break;
    case kEsc:
      escape_ = Escape::esc;
      break;
    default:  // BEL, NUL and the rest move nothing
      break;
  }
  return true;
}

bool RowCounter::escape(unsigned char c) {
  const bool intermediate = c >= 0x20 && c <= 0x2F;
  const Escape was = escape_;
  escape_ = Escape::none;
  switch (was) {
    case Escape::esc:
      if (c == '[') {
        escape_ = Escape::csi;
        return true;
      }
      [[fallthrough]];
    case Escape::intermediate:
      if (intermediate) escape_ = Escape::intermediate;
      return c >= 0x20 && c <= 0x7E;  // an intermediate, or the final byte
    case Escape::csi:
      if (c >= 0x20 && c <= 0x3F) escape_ = Escape::csi;  // parameters and intermediates
      return c >= 0x20 && c <= 0x7E;
    case Escape::none:
      break;
  }
  return false;  // not part of a sequence: the byte is taken as it is
}

}  // namespace qorzl::server
