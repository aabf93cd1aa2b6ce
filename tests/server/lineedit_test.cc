// The line editor as tables: each input also cut at every byte position with the same result.
#include "server/lineedit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;

struct Typed {
  std::vector<std::string> lines;
  std::string echo;
};

// Plays reads through an editor the way the host does: after each read, takes every finished
// line, lets `next_mode` choose the echo for the line after it, and pumps on.
Typed play(const std::vector<std::string>& reads, Echo first,
           Echo (*next_mode)(std::size_t lines_taken) = nullptr) {
  LineEditor ed;
  ed.set_echo(first);
  Typed t;
  for (const std::string& r : reads) {
    ed.feed(r);
    t.echo += ed.take_echo();
    while (auto line = ed.take_line()) {
      t.lines.push_back(*line);
      if (next_mode) ed.set_echo(next_mode(t.lines.size()));
      ed.pump();
      t.echo += ed.take_echo();
    }
  }
  return t;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  std::string echo;  // in Echo::all
};

std::string x(std::size_t n) { return std::string(n, 'x'); }
std::string bells(std::size_t n) { return std::string(n, '\a'); }

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"enter is CR LF", "abc\r\n", {"abc"}, "abc\r\n"},
      {"enter is CR NUL", std::string("abc\r\0", 5), {"abc"}, "abc\r\n"},
      {"enter is a bare CR", "abc\r", {"abc"}, "abc\r\n"},
      {"enter is a bare LF", "abc\n", {"abc"}, "abc\r\n"},
      {"every enter in one stream",
       std::string("a\r\nb\rc\nd\r\0e\r\n", 13),
       {"a", "b", "c", "d", "e"},
       "a\r\nb\r\nc\r\nd\r\ne\r\n"},
      {"two bare CRs are two lines", "\r\r", {"", ""}, "\r\n\r\n"},
      {"LF after CR LF is a new line", "\r\n\n", {"", ""}, "\r\n\r\n"},
      {"LF CR is two lines", "a\n\rb\r", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
      {"backspace", "ab\bc\r", {"ac"}, "ab\b \bc\r\n"},
      {"delete as backspace", "ab\x7f\x7f\x7fz\r", {"z"}, "ab\b \b\b \bz\r\n"},
      {"backspace on an empty line", "\b\x7f" "ab\r", {"ab"}, "ab\r\n"},
      {"backspace over 2-byte character", "a\xc3\xa9\b\r", {"a"}, "a\xc3\xa9\b \b\r\n"},
      {"backspace over 3-byte character", "\xe2\x82\xac\xe2\x82\xac\x7f\r", {"\xe2\x82\xac"},
       "\xe2\x82\xac\xe2\x82\xac\b \b\r\n"},
      {"backspace over 4-byte character", "x\xf0\x9f\x98\x80\b\r", {"x"},
       "x\xf0\x9f\x98\x80\b \b\r\n"},
      {"backspace over a stray continuation byte", "a\x80\x80\b\r", {"a\x80"},
       "a\x80\x80\b \b\r\n"},
      {"bytes that are not UTF-8 are kept", "\xff\xfe\r", {"\xff\xfe"}, "\xff\xfe\r\n"},
      {"ctrl-u clears the line", "abc\x15" "d\r", {"d"}, "abc\b \b\b \b\b \bd\r\n"},
      {"ctrl-u erases per character", "\xc3\xa9" "a\x15\r", {""}, "\xc3\xa9" "a\b \b\b \b\r\n"},
      {"arrow key", "a\x1b[Ab\r", {"ab"}, "ab\r\n"},
      {"delete key", "a\x1b[3~b\r", {"ab"}, "ab\r\n"},
      {"modified arrow key", "a\x1b[1;5Cb\r", {"ab"}, "ab\r\n"},
      {"function key ESC O", "a\x1bOPb\r", {"ab"}, "ab\r\n"},
      {"linux console function key", "\x1b[[Ax\r", {"x"}, "x\r\n"},
      {"ESC before enter", "ab\x1b\r", {"ab"}, "ab\r\n"},
      {"sequence cut short by enter", "a\x1b[12\rb\r", {"a", "b"}, "a\r\nb\r\n"},
      {"control characters dropped", std::string("a\tb\x01\0c\x07\x1f\r", 9), {"abc"},
       "abc\r\n"},
      {"NUL not after CR dropped", std::string("\0a\r", 3), {"a"}, "a\r\n"},
      {"line stops at 255 bytes", x(300) + "\r", {x(255)}, x(255) + bells(45) + "\r\n"},
      {"255 bytes fit", x(255) + "\r", {x(255)}, x(255) + "\r\n"},
      {"a character that does not fit is refused whole", x(254) + "\xc3\xa9y\r",
       {x(254) + "y"}, x(254) + bells(2) + "y\r\n"},
      {"a character that just fits", x(253) + "\xc3\xa9\r", {x(253) + "\xc3\xa9"},
       x(253) + "\xc3\xa9\r\n"},
      {"erasing at the limit makes room", x(255) + "z\bw\r", {x(254) + "w"},
       x(255) + "\a\b \bw\r\n"},
  };
  return kCases;
}

TEST(LineEditorTest, TableAtEverySplit) {
  for (const Case& c : cases()) {
    for (const auto& reads : all_splits(c.input)) {
      SCOPED_TRACE(std::string(c.name) + ", " + describe(reads));
      const Typed t = play(reads, Echo::all);
      EXPECT_EQ(t.lines, c.lines);
      EXPECT_EQ(visible(t.echo), visible(c.echo));
    }
  }
}

TEST(LineEditorTest, EchoModesChangeEchoNeverLines) {
  struct ModeCase {
    const char* name;
    Echo mode;
    std::string input;
    std::string echo;
  };
  const std::vector<ModeCase> rows = {
      {"none: the client echoes", Echo::none, "ab\bc\x15z\r", ""},
      {"line_end: only the break", Echo::line_end, "ab\bc\x15z\r", "\r\n"},
      {"line_end: the bell still rings", Echo::line_end, x(256) + "\r", "\a\r\n"},
      {"none: the bell still rings", Echo::none, x(256) + "\r", "\a"},
  };
  for (const ModeCase& r : rows) {
    for (const auto& reads : all_splits(r.input)) {
      SCOPED_TRACE(std::string(r.name) + ", " + describe(reads));
      const Typed all = play(reads, Echo::all);
      const Typed t = play(reads, r.mode);
      EXPECT_EQ(t.lines, all.lines);
      EXPECT_EQ(visible(t.echo), visible(r.echo));
    }
  }
}

// The host hides the password only after it has read the name: a password typed ahead in
// the same read as the name must not be echoed.
TEST(LineEditorTest, TypedAheadPasswordIsNotEchoed) {
  auto mode_after = [](std::size_t taken) { return taken == 1 ? Echo::line_end : Echo::all; };
  const std::string input = "alice\r\nsecret\r\nl\r\n";
  for (const auto& reads : all_splits(input)) {
    SCOPED_TRACE(describe(reads));
    const Typed t = play(reads, Echo::all, mode_after);
    EXPECT_EQ(t.lines, (std::vector<std::string>{"alice", "secret", "l"}));
    EXPECT_EQ(visible(t.echo), visible("alice\r\n\r\nl\r\n"));
  }
}

TEST(LineEditorTest, TypedAheadLinesAreKeptInOrder) {
  LineEditor ed;
  std::string input;
  for (int i = 0; i < 1000; ++i) input += std::to_string(i) + "\r\n";
  ed.feed(input);
  EXPECT_TRUE(ed.line_waiting());
  EXPECT_GT(ed.held_bytes(), 0u);  // held undecoded behind the waiting line
  for (int i = 0; i < 1000; ++i) {
    auto line = ed.take_line();
    ASSERT_TRUE(line.has_value()) << "line " << i;
    EXPECT_EQ(*line, std::to_string(i));
    EXPECT_FALSE(ed.take_line().has_value()) << "nothing decoded before pump()";
    ed.pump();
  }
  EXPECT_FALSE(ed.take_line().has_value());
  EXPECT_EQ(ed.held_bytes(), 0u);
}

TEST(LineEditorTest, PartialLineWaitsForMoreBytes) {
  LineEditor ed;
  ed.set_echo(Echo::all);
  ed.feed("ab\xc3");
  EXPECT_FALSE(ed.take_line().has_value());
  EXPECT_EQ(ed.partial(), "ab\xc3");
  ed.feed("\xa9\r");
  EXPECT_EQ(ed.take_line(), std::optional<std::string>("ab\xc3\xa9"));
  EXPECT_EQ(ed.take_echo(), "ab\xc3\xa9\r\n");
}

}  // namespace
}  // namespace qorzl::server
