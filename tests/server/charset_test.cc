// The charset decision: terminal type names and the final decision as tables, the probe's
// parser at every split, and the probe played on model screens.
#include "server/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;

// Checks how a charset is chosen from a terminal's type name and from a probe that has the
// terminal report its cursor column. Tables cover classify_terminal_type and decide_charset, and
// CharsetProbe is fed cursor reports cut into different reads. Screen then plays the terminal: it
// draws the probe's request, collects the reports a real one would send, and these go back through
// the probe into decide_charset. The name() overloads turn the enums into text so that a failure
// prints words.
const char* name(CharsetHint h) {
  switch (h) {
    case CharsetHint::unknown: return "unknown";
    case CharsetHint::utf8: return "utf8";
    case CharsetHint::cp437: return "cp437";
  }
  return "?";
}
// "none" stands for a probe without a result, which is not the same as the result unknown.
std::string name(std::optional<CharsetHint> h) { return h ? name(*h) : "none"; }
const char* name(Charset c) { return c == Charset::utf8 ? "utf8" : "cp437"; }

// The rows fix case-blind matching and where a name may go on: "ansi-bbs" and "ansi.sys" count as
// "ansi", but "ansiterm", "-ansi" and "xterm-ansi" do not. Likewise "st-256color" is UTF-8 while
// "stterm" tells nothing.
TEST(CharsetTest, ClassifyTerminalTypeTable) {
  struct Row {
    const char* type;
    CharsetHint hint;
  };
  constexpr auto cp437 = CharsetHint::cp437, utf8 = CharsetHint::utf8,
                 unknown = CharsetHint::unknown;
  const Row rows[] = {
      {"ansi", cp437},          {"ANSI", cp437},          {"ansi-bbs", cp437},
      {"ANSI-BBS", cp437},      {"ansi.sys", cp437},      {"PCANSI", cp437},
      {"pc-ansi", cp437},       {"scoansi", cp437},       {"ibmpc", cp437},
      {"IBM-PC", cp437},        {"ibmpc3", cp437},        {"cons25", cp437},
      {"cp437", cp437},         {"CP437", cp437},         {"avatar", cp437},
      {"rip", cp437},           {"syncterm", cp437},      {"SyncTERM", cp437},
      {"netrunner", cp437},     {"NetRunner", cp437},     {"mtelnet", cp437},
      {"qmodem", cp437},        {"telix", cp437},         {"kitty", utf8},
      {"xterm-kitty", utf8},    {"alacritty", utf8},      {"foot", utf8},
      {"foot-extra", utf8},     {"wezterm", utf8},        {"ghostty", utf8},
      {"xterm-ghostty", utf8},  {"st", utf8},             {"st-256color", utf8},
      {"contour", utf8},        {"rxvt-unicode", utf8},   {"rxvt-unicode-256color", utf8},
      {"xterm", unknown},       {"XTERM-256COLOR", unknown}, {"vt100", unknown},
      {"vt220", unknown},       {"putty", unknown},       {"putty-256color", unknown},
      {"linux", unknown},       {"screen", unknown},      {"screen.xterm-256color", unknown},
      {"tmux-256color", unknown}, {"konsole", unknown},   {"rxvt", unknown},
      {"mintty", unknown},      {"dumb", unknown},        {"unknown", unknown},
      {"", unknown},            {"ansiterm", unknown},    {"xterm-ansi", unknown},
      {"-ansi", unknown},       {"pc", unknown},          {"cons25l1", unknown},
      {"stterm", unknown},      {"ripe", unknown},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(name(classify_terminal_type(r.type)), name(r.hint)) << '"' << r.type << '"';
  }
}

// A type that tells something wins over the probe, even when the two disagree; the probe counts
// only when the type is unknown.
TEST(CharsetTest, DecideCharsetMatrix) {
  struct Row {
    CharsetHint from_type;
    CharsetHint from_probe;
    Charset charset;
  };
  using H = CharsetHint;
  const Row rows[] = {
      {H::cp437, H::cp437, Charset::cp437},     {H::cp437, H::utf8, Charset::cp437},
      {H::cp437, H::unknown, Charset::cp437},   {H::utf8, H::cp437, Charset::utf8},
      {H::utf8, H::utf8, Charset::utf8},        {H::utf8, H::unknown, Charset::utf8},
      {H::unknown, H::cp437, Charset::cp437},   {H::unknown, H::utf8, Charset::utf8},
      {H::unknown, H::unknown, Charset::utf8},  // nothing tells: UTF-8
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(name(decide_charset(r.from_type, r.from_probe)), name(r.charset))
        << "type " << name(r.from_type) << ", probe " << name(r.from_probe);
  }
}

struct ProbeCase {
  const char* name;
  std::string input;
  std::string passed;  // what feed() returns, all calls together
  std::string held;    // what release() returns after the last call
  // Empty until two reports have come; two reports that fit neither charset give unknown instead.
  std::optional<CharsetHint> result;
};

// The result is the column step between two reports on the same row: from 1 to 2 is one column, so
// UTF-8; from 1 to 3 is two, so CP437. No step, three columns, a step back or another row gives
// unknown. The two reports are taken out of the input, while typed keys, other sequences and later
// reports pass through in order.
TEST(CharsetProbeTest, ParsesAtEverySplit) {
  constexpr auto utf8 = CharsetHint::utf8, cp437 = CharsetHint::cp437,
                 unknown = CharsetHint::unknown;
  const ProbeCase cases[] = {
      {"utf8", "\x1b[3;1R\x1b[3;2R", "", "", utf8},
      {"cp437", "\x1b[3;1R\x1b[3;3R", "", "", cp437},
      {"long numbers", "\x1b[24;79R\x1b[24;80R", "", "", utf8},
      {"five digits", "\x1b[12345;99998R\x1b[12345;10000R", "", "", unknown},
      {"no move", "\x1b[1;5R\x1b[1;5R", "", "", unknown},
      {"another row", "\x1b[1;1R\x1b[2;2R", "", "", unknown},
      {"three columns", "\x1b[1;1R\x1b[1;4R", "", "", unknown},
      {"backwards", "\x1b[1;3R\x1b[1;2R", "", "", unknown},
      {"typed before, between and after", "ab\x1b[1;1Rc\r\x1b[1;2Rd\x1b[A",
       "abc\rd\x1b[A", "", utf8},
      {"other sequences pass",
       "\x1b[1;5A\x1b[A\x1bOP\x1b[;1R\x1b[1;R\x1b[123456;1R\x1b[1;2;3R\x1b[2;1R\x1b[2;3R",
       "\x1b[1;5A\x1b[A\x1bOP\x1b[;1R\x1b[1;R\x1b[123456;1R\x1b[1;2;3R", "", cp437},
      {"escape before a report", "\x1b\x1b[1;1R\x1b\x1b[1;2R", "\x1b\x1b", "", utf8},
      {"after the answer all passes", "\x1b[1;1R\x1b[1;2R\x1b[1;3R\x1b", "\x1b[1;3R\x1b", "",
       utf8},
      {"one report only", "x\x1b[1;1Ry", "xy", "", std::nullopt},
      {"cut inside a report", "x\x1b[1;1Ry\x1b[1;", "xy", "\x1b[1;", std::nullopt},
      {"escape key last", "abc\x1b", "abc", "\x1b", std::nullopt},
      {"nothing", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& reads : all_splits(c.input)) {
      // A new probe for each split, since its state carries over from one feed() to the next.
      CharsetProbe probe;
      std::string passed;
      for (const auto& r : reads) passed += probe.feed(r);
      const std::string where = std::string(c.name) + ", " + describe(reads);
      EXPECT_EQ(visible(passed), visible(c.passed)) << where;
      EXPECT_EQ(name(probe.result()), name(c.result)) << where;
      // The start of a report cut off by the end of input may be typed keys, such as a lone ESC,
      // so release() must hand it back, and only once.
      EXPECT_EQ(visible(probe.release()), visible(c.held)) << where;
      EXPECT_EQ(probe.release(), "") << where;
    }
  }
}

// One line of a screen: UTF-8 (a character a column), CP437 (a byte a column) or a terminal
// that prints escape sequences as text (ESC as "^[").
class Screen {
 public:
  enum class Kind { utf8, cp437, literal };
  explicit Screen(Kind kind) : kind_(kind) {}

  // Each turn takes n bytes: one control byte, one escape sequence or one glyph.
  void show(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      std::size_t n = 1;
      if (c == '\r') {
        cursor_ = 0;
      } else if (c == 0x1b && kind_ != Kind::literal) {
        while (i + n < bytes.size() && (bytes[i + n] < 0x40 || bytes[i + n] > 0x7e || n == 1)) ++n;
        // The loop steps over the byte after ESC unchecked, because "[" itself lies in the range
        // of final bytes. For "\x1b[6n" it stops at "n" with n at 3, and this makes it 4.
        ++n;  // the final byte
        // The request for the cursor's position. Columns count from 1, so a cursor at 0 answers
        // "\x1b[7;1R"; the row is always 7, as the model has one line.
        if (bytes.substr(i, n) == "\x1b[6n") {
          answers_ += "\x1b[7;" + std::to_string(cursor_ + 1) + "R";
        }
      } else if (c == 0x1b) {
        // The rest of the sequence then prints as ordinary text, and no answer is ever given.
        put("^");
        put("[");
      } else {
        // The lead byte tells the glyph's length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. In
        // CP437 n stays 1, so the same bytes take a column each, which is the difference the probe
        // measures.
        if (kind_ == Kind::utf8 && c >= 0xC0) n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        put(std::string(bytes.substr(i, n)));
      }
      i += n;
    }
  }
  // Cells overwritten with spaces count as blank, so text that was drawn and then wiped leaves no
  // trace.
  bool blank() const {
    for (const auto& cell : cells_) {
      if (cell != " ") return false;
    }
    return true;
  }
  std::size_t cursor() const { return cursor_; }
  const std::string& answers() const { return answers_; }

 private:
  void put(std::string glyph) {
    // After a carriage return the cursor is inside the line, and glyphs replace what stands there
    // instead of growing it.
    if (cursor_ >= cells_.size()) cells_.resize(cursor_ + 1, " ");
    cells_[cursor_++] = std::move(glyph);
  }

  Kind kind_;
  std::vector<std::string> cells_;
  std::size_t cursor_ = 0;
  std::string answers_;
};

TEST(CharsetProbeTest, ProbeOnModelScreens) {
  struct Row {
    const char* name;
    Screen::Kind kind;
    std::optional<CharsetHint> result;
    Charset charset;
  };
  const Row rows[] = {
      {"utf8", Screen::Kind::utf8, CharsetHint::utf8, Charset::utf8},
      {"cp437", Screen::Kind::cp437, CharsetHint::cp437, Charset::cp437},
      {"no escape sequences", Screen::Kind::literal, std::nullopt, Charset::utf8},
  };
  for (const Row& r : rows) {
    Screen screen(r.kind);
    screen.show(CharsetProbe::kRequest);
    // The request has to clean up after itself on all three kinds, even where its escape sequences
    // show as text.
    EXPECT_TRUE(screen.blank()) << r.name;
    EXPECT_EQ(screen.cursor(), 0u) << r.name;
    CharsetProbe probe;
    // The terminal's answers must not reach the caller's input as typed keys.
    EXPECT_EQ(probe.feed(screen.answers()), "") << r.name;
    EXPECT_EQ(name(probe.result()), name(r.result)) << r.name;
    // A terminal that never answers has no result, which counts as unknown and so ends in UTF-8.
    EXPECT_STREQ(name(decide_charset(CharsetHint::unknown,
                                     probe.result().value_or(CharsetHint::unknown))),
                 name(r.charset))
        << r.name;
  }
}

}  // namespace
}  // namespace qorzl::server
