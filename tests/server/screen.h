// Test helper: a terminal screen as the user sees it, to check what the pager lets scroll by.
//
// Autowrap with a pending wrap at the last column (as xterm and the VT100 do), CR, LF (the
// column stays, as on a real terminal), BS, ESC [ K; other escape sequences and controls do
// nothing, BEL is counted. Takes valid UTF-8 only. The cursor starts on the bottom row, as
// after the echo of the line the user typed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/width.h"

namespace qorzl::server::testing {

class Screen {
 public:
  Screen(int width, int height) : width_(width) {
    rows_.assign(static_cast<std::size_t>(height), Row{blank(), false});
    row_ = height - 1;
  }

  void write(std::string_view bytes) {
    for (char ch : bytes) step(static_cast<unsigned char>(ch));
  }

  // A resized window keeps its bottom rows and the cursor's row (the rows it drops are in the
  // transcript); new rows are blank.
  void resize(int width, int height) {
    width_ = width;
    for (Row& r : rows_) r.cells.resize(static_cast<std::size_t>(width), " ");
    while (static_cast<int>(rows_.size()) > height) {
      gone_.push_back(line(rows_.front()));
      rows_.erase(rows_.begin());
      if (row_ > 0) --row_;
    }
    while (static_cast<int>(rows_.size()) < height) {
      rows_.insert(rows_.begin(), Row{blank(), false});
      ++row_;
    }
    col_ = std::min(col_, width_ - 1);
    pending_ = false;
  }

  // The user looks at the screen: what it shows now has been seen.
  void look() {
    for (Row& r : rows_) r.fresh = false;
  }

  // Rows with text written since the user last looked that scrolled off the top.
  int unseen() const { return unseen_; }
  int bells() const { return bells_; }

  // Each row's text, trailing spaces cut.
  std::vector<std::string> text() const {
    std::vector<std::string> out;
    for (const Row& r : rows_) out.push_back(line(r));
    return out;
  }

  // Every row that scrolled off, then the rows on the screen.
  std::vector<std::string> transcript() const {
    std::vector<std::string> out = gone_;
    for (const Row& r : rows_) out.push_back(line(r));
    return out;
  }

 private:
  struct Row {
    std::vector<std::string> cells;  // "" is the right half of a double-width character
    bool fresh;
  };

  std::vector<std::string> blank() const {
    return std::vector<std::string>(static_cast<std::size_t>(width_), " ");
  }

  static std::string line(const Row& r) {
    std::string s;
    for (const std::string& c : r.cells) s += c;
    return s.erase(s.find_last_not_of(' ') + 1);
  }

  void step(unsigned char c) {
    if (in_csi_) {
      if (c >= 0x40 && c <= 0x7E) {
        in_csi_ = false;
        if (c == 'K') erase_to_end();
      }
      return;
    }
    if (after_esc_) {
      after_esc_ = false;
      in_csi_ = c == '[';
      return;
    }
    if (c >= 0x80 && c < 0xC0) {  // continuation byte
      ch_ += static_cast<char>(c);
      if (--need_ == 0) put(ch_);
      return;
    }
    if (c >= 0xC0) {
      ch_.assign(1, static_cast<char>(c));
      need_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
      return;
    }
    switch (c) {
      case 0x1B:
        after_esc_ = true;
        return;
      case '\r':
        col_ = 0;
        pending_ = false;
        return;
      case '\n':
        line_feed();
        pending_ = false;
        return;
      case '\b':
        pending_ = false;
        if (col_ > 0) --col_;
        return;
      case '\a':
        ++bells_;
        return;
      default:
        if (c >= 0x20 && c < 0x7F) put(std::string(1, static_cast<char>(c)));
        return;
    }
  }

  void put(const std::string& ch) {
    const int w = display_width(ch);
    if (w == 0) return;
    if (pending_ || col_ + w > width_) {
      pending_ = false;
      col_ = 0;
      line_feed();
    }
    Row& r = rows_[static_cast<std::size_t>(row_)];
    r.cells[static_cast<std::size_t>(col_)] = ch;
    if (w == 2 && col_ + 1 < width_) r.cells[static_cast<std::size_t>(col_) + 1] = "";
    r.fresh = true;
    col_ += w;
    if (col_ >= width_) {
      col_ = width_ - 1;
      pending_ = true;
    }
  }

  void line_feed() {
    if (row_ + 1 < static_cast<int>(rows_.size())) {
      ++row_;
      return;
    }
    if (rows_.front().fresh) ++unseen_;
    gone_.push_back(line(rows_.front()));
    rows_.erase(rows_.begin());
    rows_.push_back(Row{blank(), false});
  }

  void erase_to_end() {
    Row& r = rows_[static_cast<std::size_t>(row_)];
    for (int i = col_; i < width_; ++i) r.cells[static_cast<std::size_t>(i)] = " ";
  }

  int width_;
  std::vector<Row> rows_;
  std::vector<std::string> gone_;
  int row_ = 0;
  int col_ = 0;
  bool pending_ = false;
  bool after_esc_ = false;
  bool in_csi_ = false;
  std::string ch_;
  int need_ = 0;
  int unseen_ = 0;
  int bells_ = 0;
};

}  // namespace qorzl::server::testing
