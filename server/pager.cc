// The pager: where a page ends, what is held, and the answers to the More prompt.
#include "server/pager.h"

#include <algorithm>
#include <utility>

namespace qorzl::server {

namespace {
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCtrlC = 0x03;
}  // namespace

Pager::Pager(PagerSettings settings) : settings_(std::move(settings)) {
  set_screen(settings_.width, settings_.height);
}

void Pager::set_screen(int width, int height) {
  settings_.width = std::max(width, 1);
  settings_.height = std::max(height, 2);
  cursor_.set_width(settings_.width);
  if (!paused_) release();
}

void Pager::set_enabled(bool enabled) {
  settings_.enabled = enabled;
  if (enabled) return;
  if (paused_) answered();
  std::string held;
  held.swap(held_);
  segments_.clear();
  send(held);
}

void Pager::typed() {
  cursor_.home();
  if (!paused_) release();
}

void Pager::output(std::string_view text, bool walk_goes_on) {
  walk_goes_on_ = walk_goes_on;
  if (stopped_) {
    if (walk_goes_on) return;
    stopped_ = false;
    send(text);
    return;
  }
  if (!settings_.enabled || continuous_) {  // nothing is held in either case
    send(text);
    if (!walk_goes_on) continuous_ = false;
    return;
  }
  hold(text, walk_goes_on);
  if (!paused_) release();
}

std::string_view Pager::input(std::string_view bytes) {
  std::size_t i = 0;
  for (; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (after_enter_) {
      after_enter_ = false;
      if (c == '\n' || c == '\0') continue;
    }
    if (!paused_) break;
    if (!skip_escape(c)) answer(c);
  }
  return bytes.substr(i);
}

std::string Pager::take() {
  std::string out;
  out.swap(out_);
  return out;
}

void Pager::hold(std::string_view text, bool walk_goes_on) {
  if (text.empty()) return;
  held_.append(text);
  if (!segments_.empty() && segments_.back().walk_goes_on == walk_goes_on) {
    segments_.back().end = held_.size();
  } else {
    segments_.push_back({held_.size(), walk_goes_on});
  }
}

void Pager::release() {
  if (held_.empty()) return;
  const std::uint64_t last = static_cast<std::uint64_t>(settings_.height) - 1;  // the prompt's
  const std::string_view held = held_;
  RowCounter page = cursor_;
  std::size_t n = page.feed(held, last - 1);
  bool full = false;
  if (n < held.size()) {  // held[n] starts the last row
    RowCounter last_row = page;
    const bool past = last_row.feed(held.substr(n), last) < held.size() - n;
    if (!past && !walk_goes_on_) {  // it fits, and no more comes before the user types
      n = held.size();
      page = last_row;
    } else {
      full = past || held.size() - n > kMaxLastRow;
    }
  }
  out_.append(held.substr(0, n));
  cursor_ = page;
  drop(n);
  if (full) pause();
}

void Pager::send(std::string_view text) {
  out_.append(text);
  cursor_.feed(text);
}

void Pager::drop(std::size_t n) {
  held_.erase(0, n);
  std::erase_if(segments_, [n](const Segment& s) { return s.end <= n; });
  for (Segment& s : segments_) s.end -= n;
}

void Pager::pause() {
  // The prompt's own line break takes the place of the one that would start its row.
  if (!held_.empty() && held_.front() == '\n') drop(1);
  std::string_view prompt = settings_.prompt;
  RowCounter one_row(settings_.width - 1);  // never to the last column, so it cannot wrap
  prompt = prompt.substr(0, one_row.feed(prompt, 0));
  prompt_columns_ = one_row.widest();
  out_.append("\r\n");
  out_.append(prompt);
  paused_ = true;
  key_state_ = Key::plain;
}

void Pager::answered() {
  if (settings_.ansi) {
    out_.append("\r\x1b[K");
  } else {
    out_ += '\r';
    out_.append(static_cast<std::size_t>(prompt_columns_), ' ');
    out_ += '\r';
  }
  paused_ = false;
  cursor_.home();  // the next page starts on the prompt's row
}

void Pager::answer(unsigned char key) {
  switch (key) {
    case '\r':
      after_enter_ = true;
      [[fallthrough]];
    case '\n':
    case ' ':
    case 'y':
    case 'Y':
      answered();
      release();
      return;
    case 'c':
    case 'C': {
      answered();
      std::string held;
      held.swap(held_);
      segments_.clear();
      send(held);
      continuous_ = walk_goes_on_;  // the walk may have ended in what was held
      return;
    }
    case 'n':
    case 'N':
    case 'q':
    case 'Q':
    case kCtrlC: {
      answered();
      std::string ends;  // the held output of calls that ended a walk is sent all the same
      std::size_t from = 0;
      for (const Segment& s : segments_) {
        if (!s.walk_goes_on) ends.append(held_, from, s.end - from);
        from = s.end;
      }
      held_.clear();
      segments_.clear();
      send(ends);
      stopped_ = walk_goes_on_;
      return;
    }
    case '\0':
      return;
    default:
      if (key < 0x80 || key >= 0xC0) out_ += '\a';  // once per character, not per byte
      return;
  }
}

bool Pager::skip_escape(unsigned char key) {
  const Key was = key_state_;
  key_state_ = Key::plain;
  switch (was) {
    case Key::plain:
      if (key == kEsc) key_state_ = Key::esc;
      return key == kEsc;
    case Key::esc:  // ESC [ starts a control sequence, ESC O one more byte; else ESC alone
      if (key == '[') key_state_ = Key::csi_start;
      if (key == 'O') key_state_ = Key::one_more;
      return key == '[' || key == 'O';
    case Key::csi_start:
      if (key == '[') {  // the Linux console's function keys: ESC [ [ A
        key_state_ = Key::one_more;
        return true;
      }
      [[fallthrough]];
    case Key::csi:
      if (key >= 0x20 && key <= 0x3F) key_state_ = Key::csi;
      return key >= 0x20 && key <= 0x7E;
    case Key::one_more:
      return key >= 0x20 && key <= 0x7E;
  }
  return false;
}

}  // namespace qorzl::server
