// Display widths and row counting as tables; every text also cut at every byte position.
#include "server/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;

// Checks that RowCounter follows the cursor's row and column, and the widest row, in the same way
// however a text is divided between feed() calls. Tables give each text its expected numbers and
// all_splits supplies the divisions, so an escape or a UTF-8 sequence that is cut has to carry
// over to the next call. Later tests stop feed() at a last row, change the width midway and send
// the cursor home.
const std::string kHan = "\xe4\xb8\xad";        // U+4E2D, two columns
const std::string kAcute = "\xcc\x81";          // U+0301 combining acute accent, none
const std::string kSmile = "\xf0\x9f\x98\x80";  // U+1F600, two columns
const std::string kZeroWidth = "\xe2\x80\x8b";  // U+200B zero width space, none
const std::string kRed = "\x1b[1;31m";
const std::string kReset = "\x1b[0m";

TEST(WidthTest, DisplayWidthTable) {
  struct Row {
    const char* name;
    std::string text;
    int columns;
  };
  // Tab stops lie 8 columns apart: in "a\tb" the tab goes from 1 to 8 and b makes 9. The overlong
  // and surrogate forms count one column for each byte, but a valid start cut short counts one in
  // all. Its literal is split before the a, which would otherwise be read as another hex digit of
  // \xb8.
  const Row rows[] = {
      {"empty", "", 0},
      {"ASCII", "Phone list", 10},
      {"double-width", kHan + kHan + "a", 5},
      {"emoji", kSmile, 2},
      {"combining mark", "e" + kAcute + "x", 2},
      {"zero width space", "a" + kZeroWidth + "b", 2},
      {"colour escapes", kRed + "ab" + kReset, 2},
      {"escape with an intermediate", "\x1b(Bab", 2},
      {"escape cut off by a control", "\x1b[1\r" "ab", 2},
      {"tab to the next stop", "a\tb", 9},
      {"tab from a stop", "12345678\tb", 17},
      {"controls", std::string("a\a\0b", 4), 2},
      {"invalid bytes one each", "\xff\xfe\x80", 3},
      {"overlong form is invalid", "\xc0\xaf", 2},
      {"surrogate is invalid", "\xed\xa0\x80", 3},
      {"sequence cut short is one", "\xe4\xb8" "a", 2},
      {"C1 control", "\xc2\x85" "a", 1},
      {"widest row counts", "abcd\r\nxy", 4},
      {"CR overwrites", "abcd\rxy", 4},
      {"backspace", "ab\bc", 2},
  };
  for (const Row& r : rows) {
    for (const auto& reads : all_splits(r.text)) {
      // No text here comes near 1000 columns, so nothing wraps and widest() is the text's own
      // width.
      RowCounter counter(1000);
      for (const auto& piece : reads) counter.feed(piece);
      EXPECT_EQ(counter.widest(), r.columns) << r.name << ", " << describe(reads);
    }
    EXPECT_EQ(display_width(r.text), r.columns) << r.name;
  }
}

TEST(WidthTest, RowsAtTheScreenWidth) {
  struct Row {
    const char* name;
    int width;
    std::string text;
    std::uint64_t row;
    int column;
  };
  const std::string ten = "0123456789";
  // A full row leaves the column at 10, and only the next character moves on to row 1. 25 x's fill
  // rows 0 and 1 and put five on row 2, so the line end makes it row 3.
  const Row rows[] = {
      {"a full row does not wrap yet", 10, ten, 0, 10},
      {"one more character wraps", 10, ten + "x", 1, 1},
      {"CR LF after a full row is one row", 10, ten + "\r\nx", 1, 1},
      {"long line", 10, std::string(25, 'x') + "\r\n", 3, 0},
      {"double-width at the last column wraps whole", 10, "012345678" + kHan, 1, 2},
      {"double-width that fits", 10, "01234567" + kHan, 0, 10},
      {"combining mark after a full row stays", 10, ten + kAcute, 0, 10},
      {"escapes take no columns", 10, kRed + ten + kReset, 0, 10},
      {"tab never wraps", 10, "012345678\t", 0, 9},
      {"tab stops at the last column", 10, "01\t\t", 0, 9},
      {"bare LF starts a row", 10, "abc\ndef", 1, 3},
      {"backspace at column 0", 10, "\b\ba", 0, 1},
      {"CR LF lines", 80, "one\r\ntwo\r\nthree\r\n", 3, 0},
      {"79 columns with colour", 80, kRed + std::string(79, 'x') + kReset + "\r\n", 1, 0},
      {"invalid byte after a full row", 10, ten + "\xff", 1, 1},
  };
  for (const Row& r : rows) {
    for (const auto& reads : all_splits(r.text)) {
      RowCounter counter(r.width);
      // With no last row given, feed() takes the whole piece.
      for (const auto& piece : reads) EXPECT_EQ(counter.feed(piece), piece.size());
      EXPECT_EQ(counter.row(), r.row) << r.name << ", " << describe(reads);
      EXPECT_EQ(counter.column(), r.column) << r.name << ", " << describe(reads);
    }
  }
}

// feed() with a last row stops before the byte that would start the next row and leaves the
// state as it was there, so the rest can be fed later with the same result.
TEST(WidthTest, FeedStopsBeforeTheNextRow) {
  struct Row {
    const char* name;
    std::string text;
    std::uint64_t last_row;
    std::size_t taken;
    std::uint64_t row;
    int column;
  };
  const std::string ten = "0123456789";
  // The taken field counts bytes, not columns: "01234567", the three bytes of kHan and the CR make
  // 8 + 3 + 1 = 12, and the LF is left.
  const Row rows[] = {
      {"at the LF", "ab\r\ncd", 0, 3, 0, 0},
      {"at the LF of the last row", "a\r\nb\r\nc\r\nd", 1, 5, 1, 0},
      {"at the character that wraps", ten + "xy", 0, 10, 0, 10},
      {"at the first byte of a wrapping character", "012345678" + kHan, 0, 9, 0, 9},
      {"at the start of a sequence cut short", ten + "\xe4\xb8" "a", 0, 10, 0, 10},
      {"a character that fits is taken whole", "01234567" + kHan + "\r\n", 0, 12, 0, 0},
      {"everything within the rows", "a\r\nb\r\nc", 2, 7, 2, 1},
      {"escape then LF", "ab" + kRed + "\r\n", 0, 2 + kRed.size() + 1, 0, 0},
  };
  for (const Row& r : rows) {
    RowCounter counter(10);
    EXPECT_EQ(counter.feed(r.text, r.last_row), r.taken) << r.name;
    EXPECT_EQ(counter.row(), r.row) << r.name;
    EXPECT_EQ(counter.column(), r.column) << r.name;

    // The same text fed in one call is the reference for the text fed in two parts.
    RowCounter whole(10);
    whole.feed(r.text);
    counter.feed(std::string_view(r.text).substr(r.taken));
    EXPECT_EQ(counter.row(), whole.row()) << r.name;
    EXPECT_EQ(counter.column(), whole.column()) << r.name;
  }
}

TEST(WidthTest, ResizeKeepsTheCursor) {
  RowCounter counter(80);
  counter.feed("abcdefghij\r\n" "0123456789");
  // The cursor stays on row 1 at column 10, so a and b still fit in 12 columns.
  counter.set_width(12);
  counter.feed("abc");  // 13 columns: wraps at the new width
  EXPECT_EQ(counter.row(), 2u);
  EXPECT_EQ(counter.column(), 1);
  counter.home();
  EXPECT_EQ(counter.row(), 0u);
  EXPECT_EQ(counter.column(), 0);
  EXPECT_EQ(counter.width(), 12);
}

TEST(WidthTest, HomeDropsAPendingSequence) {
  RowCounter counter(10);
  // These are the first two bytes of U+4E2D. Had home() kept them, the \xad fed next would
  // complete the character, and the column would be 3 instead of 2.
  counter.feed("ab\xe4\xb8");
  counter.home();
  counter.feed("\xad" "c");  // the stray continuation byte is one column of its own
  EXPECT_EQ(counter.column(), 2);
}

}  // namespace
}  // namespace qorzl::server
