// The line editor as tables: each input also cut at every byte position with the same result.
#include "server/lineedit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/text.h"
#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;

// What one playback leaves behind: the lines without their line endings, and the echo joined
// across all reads. Nothing records where a read ended, so plays of the same input cut differently
// can be compared directly.
struct Typed {
  std::vector<std::string> lines;
  std::string echo;
};

// Plays reads through an editor the way the host does: after each read, takes every finished
// line, lets `next_mode` choose the echo for the line after it, and pumps on.
Typed play(const std::vector<std::string>& reads, Echo first,
           Echo (*next_mode)(std::size_t lines_taken) = nullptr) {
  // A new editor for each play, so a half-read character, a pending CR or an echo mode cannot
  // carry over from one split to the next.
  LineEditor ed;
  ed.set_echo(first);
  Typed t;
  for (const std::string& r : reads) {
    ed.feed(r);
    t.echo += ed.take_echo();
    // The loop ends on an empty optional, not on an empty string: "\r\r" gives two empty lines,
    // and both must be taken.
    while (auto line = ed.take_line()) {
      t.lines.push_back(*line);
      // The mode must be set before pump(), because pump() decodes and echoes the bytes held
      // behind the line just taken. The count already includes that line, so the callback sees 1
      // after the first.
      if (next_mode) ed.set_echo(next_mode(t.lines.size()));
      ed.pump();
      // Taken inside the loop so that the echo pump() made for the next line follows directly on
      // what came before it.
      t.echo += ed.take_echo();
    }
  }
  return t;
}

// One row: the bytes typed, and the lines and echo they must give however they are cut into reads.
// The name goes into the failure trace.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  std::string echo;  // in Echo::all
};

std::string x(std::size_t n) { return std::string(n, 'x'); }
// The editor rings once for a refused character, not once per refused byte, so n here counts
// characters.
std::string bells(std::size_t n) { return std::string(n, '\a'); }

// Inputs holding a NUL give their length, since a std::string built from a bare literal stops at
// the first NUL. Literals such as "\x15" "d" are split because a hex escape would take in the
// following d. An erased character echoes as "\b \b" whatever its byte length: "ab" and three DELs
// give two of these, the third finding an empty line. At the bound, 300 x's leave 255 in the line
// and ring 45 times.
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
       {x(254) + "y"}, x(254) + bells(1) + "y\r\n"},
      {"a 4-byte character that does not fit", x(252) + "\xf0\x9f\x98\x80\r", {x(252)},
       x(252) + bells(1) + "\r\n"},
      {"a character that just fits", x(253) + "\xc3\xa9\r", {x(253) + "\xc3\xa9"},
       x(253) + "\xc3\xa9\r\n"},
      {"erasing at the limit makes room", x(255) + "z\bw\r", {x(254) + "w"},
       x(255) + "\a\b \bw\r\n"},
  };
  return kCases;
}

// Bytes that are not UTF-8, as a terminal set to another character set sends them: each
// maximal run that begins no character, or begins one that the next byte breaks, is one
// U+FFFD (R below) in the line and in the echo.
const std::string R = "\xef\xbf\xbd";

// The table is built on the first call, by which time R has been initialised. Counting runs: E0
// needs A0 to BF next, so in E0 80 AF each byte stands alone and gives three R. In F1 80 80 E1 80
// C2 "b", the first three bytes are one run, the next two another and C2 a third. R takes three
// bytes of the line, so it fits after 252 bytes but not after 253.
const std::vector<Case>& not_utf8_cases() {
  static const std::vector<Case> kCases = {
      {"CP437 e-acute", "caf\x82\r", {"caf" + R}, "caf" + R + "\r\n"},
      {"a lone continuation byte", "a\x80" "b\r", {"a" + R + "b"}, "a" + R + "b\r\n"},
      {"two continuation bytes are two runs", "\x80\xbf\r", {R + R}, R + R + "\r\n"},
      {"C0 and C1 begin only overlong forms", "\xc0\xaf\xc1\xbf\r", {R + R + R + R},
       R + R + R + R + "\r\n"},
      {"F5 to FF begin nothing", "\xf5\xfe\xff\r", {R + R + R}, R + R + R + "\r\n"},
      {"a 2-byte character cut by a letter", "\xc3" "a\r", {R + "a"}, R + "a\r\n"},
      {"a 3-byte character cut after two bytes", "\xe2\x82x\r", {R + "x"}, R + "x\r\n"},
      {"a 4-byte character cut after three bytes", "\xf0\x9f\x98x\r", {R + "x"},
       R + "x\r\n"},
      {"a character cut by the lead of the next", "\xe2\x82\xc3\xa9\r", {R + "\xc3\xa9"},
       R + "\xc3\xa9\r\n"},
      {"a character cut by enter", "ab\xe2\x82\rc\r", {"ab" + R, "c"}, "ab" + R + "\r\nc\r\n"},
      {"overlong 3-byte form", "\xe0\x80\xaf\r", {R + R + R}, R + R + R + "\r\n"},
      {"overlong 4-byte form", "\xf0\x8f\xbf\xbf\r", {R + R + R + R}, R + R + R + R + "\r\n"},
      {"a surrogate", "\xed\xa0\x80\r", {R + R + R}, R + R + R + "\r\n"},
      {"past U+10FFFF", "\xf4\x90\x80\x80\r", {R + R + R + R}, R + R + R + R + "\r\n"},
      {"U+10FFFF itself", "\xf4\x8f\xbf\xbf\r", {"\xf4\x8f\xbf\xbf"}, "\xf4\x8f\xbf\xbf\r\n"},
      {"the last character before the surrogates", "\xed\x9f\xbf\r", {"\xed\x9f\xbf"},
       "\xed\x9f\xbf\r\n"},
      {"maximal subparts", "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d\r",
       {"a" + R + R + R + "b" + R + "c" + R + R + "d"},
       "a" + R + R + R + "b" + R + "c" + R + R + "d\r\n"},
      {"a control byte cuts a character", "\xc3\x01\xa9\r", {R + R}, R + R + "\r\n"},
      {"ESC cuts a character", "\xc3\x1b[Az\r", {R + "z"}, R + "z\r\n"},
      {"a character right after an escape", "\x1b[A\xc3\xa9\r", {"\xc3\xa9"}, "\xc3\xa9\r\n"},
      {"backspace erases a replacement whole", "ab\x82\b\r", {"ab"}, "ab" + R + "\b \b\r\n"},
      {"backspace cuts a character, then erases it", "ab\xc3\x7f\r", {"ab"},
       "ab" + R + "\b \b\r\n"},
      {"ctrl-u erases replacements one by one", "\x82\xc3\xa9\x82\x15\r", {""},
       R + "\xc3\xa9" + R + "\b \b\b \b\b \b\r\n"},
      {"a replacement that just fits", x(252) + "\x82\r", {x(252) + R}, x(252) + R + "\r\n"},
      {"a replacement that does not fit is refused whole", x(253) + "\x82y\r", {x(253) + "y"},
       x(253) + bells(1) + "y\r\n"},
      {"a character cut short at the bound rings once", x(254) + "\xe2\x82\r", {x(254)},
       x(254) + bells(1) + "\r\n"},
      {"erasing makes room for a replacement", x(255) + "\b\b\b\x82\r", {x(252) + R},
       x(255) + "\b \b\b \b\b \b" + R + "\r\n"},
  };
  return kCases;
}

// Checks both the lines and the echo for each way of cutting each input. The expectations are
// non-fatal, so one bad row does not hide the rest, and the trace tells which row and which cut
// failed.
void expect_at_every_split(const std::vector<Case>& table) {
  for (const Case& c : table) {
    for (const auto& reads : all_splits(c.input)) {
      SCOPED_TRACE(std::string(c.name) + ", " + describe(reads));
      const Typed t = play(reads, Echo::all);
      EXPECT_EQ(t.lines, c.lines);
      EXPECT_EQ(visible(t.echo), visible(c.echo));
    }
  }
}

TEST(LineEditorTest, TableAtEverySplit) { expect_at_every_split(cases()); }

TEST(LineEditorTest, NotUtf8AtEverySplit) { expect_at_every_split(not_utf8_cases()); }

// Random bytes with no control characters: the line is the host's substitution of the bytes,
// each character kept while it fits, and the same for every split.
TEST(LineEditorTest, RandomBytesGiveTheSubstitutedLine) {
  // Letters, every boundary of the second-byte ranges, and leads of each length.
  const unsigned char alphabet[] = {'a',  0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                    0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  // The standard fixes the output of mt19937 for a given seed, and plain remainders are used on
  // it, so a failing round comes back on the next run.
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 100; ++round) {
      // Every third round starts with 235 to 254 letters. Up to 23 random bytes follow, and a bad
      // byte grows to three when substituted, so these rounds can pass 255.
      std::string typed(round % 3 == 0 ? 235 + rng() % 20 : 0, 'a');  // some near the bound
      // The count is drawn once, from 0 to 23. With 0 and no letters in front, the input is just
      // the Enter and the expected line is empty.
      for (std::size_t n = rng() % 24; n > 0; --n) {
        typed.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
      }
      // Substitution comes before the length check, because the bound applies to the bytes stored,
      // not to those typed.
      const std::string whole = host::text::utf8_substituted(typed);
      std::string line, echo;
      for (std::size_t i = 0; i < whole.size();) {
        const std::size_t n = host::text::utf8_unit(whole, i).length;
        // A refusal does not end the loop, as a shorter character may still fit: at 254 bytes a
        // two-byte character rings, and an "a" after it is kept.
        if (line.size() + n <= LineEditor::kMaxLine) {
          line.append(whole, i, n);
          echo.append(whole, i, n);
        } else {
          echo += '\a';
        }
        i += n;
      }
      // The CR finishes the line and also breaks off a character left incomplete at the end of the
      // random bytes, which then becomes a replacement as in the expected line.
      for (const auto& reads : all_splits(typed + "\r")) {
        SCOPED_TRACE(visible(typed) + ", " + describe(reads));
        const Typed t = play(reads, Echo::all);
        // Fatal, because the next check reads lines[0] and needs a line to be there.
        ASSERT_EQ(t.lines, std::vector<std::string>{line});
        ASSERT_TRUE(host::text::valid_utf8(t.lines[0]));
        ASSERT_EQ(visible(t.echo), visible(echo + "\r\n"));
      }
    }
  }
}

// The mode decides what is shown, not what is stored. Lines are therefore compared with a play of
// the same reads under Echo::all instead of being listed in the table.
TEST(LineEditorTest, EchoModesChangeEchoNeverLines) {
  struct ModeCase {
    const char* name;
    Echo mode;
    std::string input;
    std::string echo;
  };
  // Echo::none drops even the line break, while Echo::line_end keeps it. The bell passes in both
  // modes: of 256 x's the last is refused, giving one.
  const std::vector<ModeCase> rows = {
      {"none: the client echoes", Echo::none, "ab\bc\x15z\r", ""},
      {"line_end: only the break", Echo::line_end, "ab\bc\x15z\r", "\r\n"},
      {"line_end: the bell still rings", Echo::line_end, x(256) + "\r", "\a\r\n"},
      {"none: the bell still rings", Echo::none, x(256) + "\r", "\a"},
      {"line_end: a replacement is not shown", Echo::line_end, "pa\x82ss\xc3\r", "\r\n"},
      {"none: a replacement is not shown", Echo::none, "pa\x82ss\xc3\r", ""},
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

// Only what a person's keys do counts: bytes the editor drops are no sign of one.
TEST(LineEditorTest, KeysCountWhatEditsTheLineAtEverySplit) {
  struct KeyCase {
    const char* name;
    std::string input;
    std::uint64_t keys;
  };
  // A key counts when it changes or ends the line. In "ab\b\x15" the two letters, the erasure and
  // the clear of the remaining "a" make 4. An erasure with nothing to erase adds none, and neither
  // does the 256th x, which is refused.
  const std::vector<KeyCase> rows = {
      {"letters and the line end", "abc\r", 4},
      {"CR LF and CR NUL are one key", std::string("a\r\nb\r\0", 6), 4},
      {"NULs", std::string("\0\0\0", 3), 0},
      {"other control bytes", "\x01\x07\t\x1f", 0},
      {"escape sequences and a lone ESC", "\x1b[A\x1b[1;5C\x1bOP\x1b[[A\x1b", 0},
      {"erasing an empty line", "\b\x7f\x15", 0},
      {"an erasure and a line clear", "ab\b\x15", 4},
      {"a character of several bytes is one key", "\xc3\xa9\xf0\x9f\x98\x80", 2},
      {"a byte that begins no character is one", "\x82", 1},
      {"a character that does not fit", x(256), 255},
  };
  for (const KeyCase& r : rows) {
    for (const auto& reads : all_splits(r.input)) {
      SCOPED_TRACE(std::string(r.name) + ", " + describe(reads));
      LineEditor ed;
      for (const std::string& read : reads) {
        // The lines themselves are not checked, but they must be taken and pumped past: bytes
        // behind a waiting line stay undecoded, so the "b" in "a\r\nb\r\0" would otherwise go
        // uncounted.
        ed.feed(read);
        while (ed.take_line()) ed.pump();
      }
      // The count runs across lines and is not reset when one is taken: two letters and two Enters
      // give 4.
      EXPECT_EQ(ed.keys(), r.keys);
    }
  }
}

// The host hides the password only after it has read the name: a password typed ahead in
// the same read as the name must not be echoed.
TEST(LineEditorTest, TypedAheadPasswordIsNotEchoed) {
  // Applies to the second line alone: after "alice" the mode is line_end, and after "secret" it is
  // all again, so "l" is echoed. Having no captures, the lambda converts to the plain function
  // pointer that play() takes.
  auto mode_after = [](std::size_t taken) { return taken == 1 ? Echo::line_end : Echo::all; };
  const std::string input = "alice\r\nsecret\r\nl\r\n";
  for (const auto& reads : all_splits(input)) {
    SCOPED_TRACE(describe(reads));
    const Typed t = play(reads, Echo::all, mode_after);
    // The outer parentheses keep the commas in the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(t.lines, (std::vector<std::string>{"alice", "secret", "l"}));
    EXPECT_EQ(visible(t.echo), visible("alice\r\n\r\nl\r\n"));
  }
}

TEST(LineEditorTest, TypedAheadLinesAreKeptInOrder) {
  LineEditor ed;
  std::string input;
  // Each line holds its own number, so a lost, doubled or swapped line shows up at the index where
  // it happens.
  for (int i = 0; i < 1000; ++i) input += std::to_string(i) + "\r\n";
  ed.feed(input);
  EXPECT_TRUE(ed.line_waiting());
  EXPECT_GT(ed.held_bytes(), 0u);  // held undecoded behind the waiting line
  for (int i = 0; i < 1000; ++i) {
    auto line = ed.take_line();
    ASSERT_TRUE(line.has_value()) << "line " << i;
    EXPECT_EQ(*line, std::to_string(i));
    // Taking a line does not decode the next one. That gap gives the caller the chance to change
    // the echo mode before pump() moves on.
    EXPECT_FALSE(ed.take_line().has_value()) << "nothing decoded before pump()";
    ed.pump();
  }
  // The LF of the last CR LF must be used up as part of that Enter. Left over, it would show as
  // held bytes or as an extra empty line.
  EXPECT_FALSE(ed.take_line().has_value());
  EXPECT_EQ(ed.held_bytes(), 0u);
}

// A character whose bytes have not all come is neither in the line nor echoed yet.
TEST(LineEditorTest, PartialLineWaitsForMoreBytes) {
  LineEditor ed;
  ed.set_echo(Echo::all);
  // C3 opens a two-byte character, so the editor has to hold it back until the next byte shows
  // whether it is completed or broken.
  ed.feed("ab\xc3");
  EXPECT_FALSE(ed.take_line().has_value());
  EXPECT_EQ(ed.partial(), "ab");
  EXPECT_EQ(ed.take_echo(), "ab");
  // A9 completes the character and CR ends the line. The echo then holds just what came since the
  // last take_echo(), without "ab" again.
  ed.feed("\xa9\r");
  EXPECT_EQ(ed.take_line(), std::optional<std::string>("ab\xc3\xa9"));
  EXPECT_EQ(ed.take_echo(), "\xc3\xa9\r\n");
}

}  // namespace
}  // namespace qorzl::server
