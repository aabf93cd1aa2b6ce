// Which terminal types take colour, as a table.
#include "server/terminal.h"

#include <gtest/gtest.h>

namespace qorzl::server {
namespace {

// Two tables of cases for functions that take a terminal type as text. colour_capable must accept
// known types in either letter case, with an ending such as -256color or a leading screen. part,
// and refuse near misses like xtermish and vt1000, so a plain prefix match is not enough.
TEST(TerminalTest, ColourCapableTable) {
  struct Row {
    const char* type;
    bool colour;
  };
  const Row rows[] = {
      {"xterm", true},         {"XTERM", true},          {"xterm-256color", true},
      {"ANSI", true},          {"ansi-bbs", true},       {"VT100", true},
      {"vt102", true},         {"linux", true},          {"screen.xterm-256color", true},
      {"tmux-256color", true}, {"putty", true},          {"PUTTY-256COLOR", true},
      {"rxvt-unicode", true},  {"dumb", false},          {"unknown", false},
      {"", false},             {"vt52", false},          {"xtermish", false},
      {"network", false},      {"-xterm", false},        {"vt1000", false},
  };
  for (const Row& r : rows) EXPECT_EQ(colour_capable(r.type), r.colour) << '"' << r.type << '"';
}

TEST(TerminalTest, CleanTerminalType) {
  EXPECT_EQ(clean_terminal_type("XTERM"), "XTERM");
  // The space, tab, ESC, DEL and both bytes of the e-acute are dropped, not replaced.
  EXPECT_EQ(clean_terminal_type("a b\tc\x1b\x7f\xc3\xa9"), "abc");
  // One character past the limit of 40.
  EXPECT_EQ(clean_terminal_type(std::string(41, 'v')), std::string(40, 'v'));
  EXPECT_EQ(clean_terminal_type("\r\n"), "");
}

}  // namespace
}  // namespace qorzl::server
