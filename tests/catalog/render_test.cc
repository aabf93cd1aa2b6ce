// Rendering one message: printf widths in display columns and flags, escapes, line ends,
// colour on and off, and values that are always shown as the characters they hold.
#include <gtest/gtest.h>

#include "catalog_testing.h"

namespace qorzl::test {
namespace {

using host::Catalog;

// Checks the renderer byte for byte. Each table row gives one entry's text, the values passed to
// it and the colour switch; the parameterised test wraps the text into a whole source, parses it,
// renders that entry and compares the string. Three separate tests cover an entry that is absent,
// a call with too few values, and a null text.
struct RenderCase {
  const char* name;
  int msgno;           // decides the kinds of the values
  std::string text;    // the entry's text as written between the braces
  // The texts come from string literals, which live as long as the program, so a value that holds
  // only a pointer to one stays valid.
  std::vector<detail::msgvalue> values;
  bool colour;
  std::string want;
};

// Padding counts display columns: two wide characters fill four, so %-6s adds two blanks, while a
// combining accent fills none. %d keeps 16 bits, so 70000 comes out as 70000 - 65536 = 4464. The
// code 22 ahead of a normal colour turns off the bold set by 1. Literals are split after some hex
// escapes because a following letter such as c or e would be read as another hex digit.
const RenderCase kRenders[] = {
    {"columns_utf8", 15, "%4d  %-30s  %s", {num(3), txt("Caf\xC3\xA9 M\xC3\xBCller"), txt("Zo\xC3\xAB")},
     false, "   3  Caf\xC3\xA9 M\xC3\xBCller" + std::string(19, ' ') + "  Zo\xC3\xAB"},
    {"right_width_utf8", 40, "[%6s][%s]", {txt("\xC3\xA9t\xC3\xA9"), txt("")}, false,
     "[   \xC3\xA9t\xC3\xA9][]"},
    {"wide_characters_take_two_columns", 40, "[%-6s][%4s]",
     {txt("\xE6\x97\xA5\xE6\x9C\xAC"), txt("\xEF\xBC\xA1")}, false,
     "[\xE6\x97\xA5\xE6\x9C\xAC  ][  \xEF\xBC\xA1]"},
    {"combining_marks_take_none", 40, "[%-4s][%s]", {txt("e\xCC\x81t"), txt("")}, false,
     "[e\xCC\x81t  ][]"},
    {"precision_cuts_code_points", 40, "[%.3s][%-5.2s]",
     {txt("\xC3\x9Cn\xC3\xAF" "code"), txt("abc")}, false, "[\xC3\x9Cn\xC3\xAF][ab   ]"},
    {"value_wider_than_width", 40, "[%3s]%s", {txt("abcdef"), txt("")}, false, "[abcdef]"},
    {"empty_text_padded", 40, "[%-5s][%s]", {txt(""), txt("x")}, false, "[     ][x]"},
    {"int_flags", 15, "[%05d][%-4s][%s]", {num(-5), txt("ab"), txt("c")}, false, "[-0005][ab  ][c]"},
    {"int_plus_space", 86, "[%+d][%s]", {num(7), txt("t")}, false, "[+7][t]"},
    {"int_space", 86, "[% d]%s", {num(7), txt("")}, false, "[ 7]"},
    {"int_left", 86, "[%-4d]%s", {num(42), txt("")}, false, "[42  ]"},
    {"int_left_beats_zero", 86, "[%-05d]%s", {num(-4), txt("")}, false, "[-4   ]"},
    {"int_precision_beats_zero", 86, "[%05.2d]%s", {num(3), txt("")}, false, "[   03]"},
    {"int_precision", 86, "[%.3d]%s", {num(5), txt("")}, false, "[005]"},
    {"int_width_precision", 86, "[%6.3d]%s", {num(-5), txt("")}, false, "[  -005]"},
    {"int_zero_precision_zero", 86, "[%.0d]%s", {num(0), txt("")}, false, "[]"},
    {"int_16_bits", 86, "%d%s", {num(70000), txt("")}, false, "4464"},
    {"int_negative_min", 86, "%d%s", {num(-32768), txt("")}, false, "-32768"},
    {"long_max", 8, "%ld", {num(2147483647, 'l')}, false, "2147483647"},
    {"long_min", 8, "%ld", {num(-2147483647 - 1, 'l')}, false, "-2147483648"},
    {"long_width", 8, "[%12ld]", {num(123456789, 'l')}, false, "[   123456789]"},
    {"value_not_used", 8, "Menu", {num(0, 'l')}, false, "Menu"},
    {"percent", 86, "%d%% of %s", {num(50), txt("all")}, false, "50% of all"},
    {"escapes", 7, "a\\{b\\}c\\\\d\\ee\\rf\\ng", {}, false, "a{b}c\\d\x1b" "e\rf\ng"},
    {"line_break_is_crlf", 7, "one\ntwo\n", {}, false, "one\r\ntwo\r\n"},
    {"crlf_source_stays_crlf", 7, "one\r\ntwo", {}, false, "one\r\ntwo"},
    {"tab_kept", 7, "a\tb", {}, false, "a\tb"},
    {"nested_braces_literal", 7, "{a {b} c}", {}, false, "{a {b} c}"},
    {"colour_plain", 7, "|14Title|07 and ||bar||", {}, false, "Title and |bar|"},
    {"colour_bright", 7, "|14Title|07", {}, true, "\x1b[1;33mTitle\x1b[22;37m"},
    {"colour_palette", 7, "|01|04|09|12|00|15", {}, true,
     "\x1b[22;34m\x1b[22;31m\x1b[1;34m\x1b[1;31m\x1b[22;30m\x1b[1;37m"},
    {"colour_background", 7, "|16|17|20|23", {}, true, "\x1b[40m\x1b[44m\x1b[41m\x1b[47m"},
    {"bar_with_colour", 7, "||14", {}, true, "|14"},
    {"values_literal_plain", 40, "%s/%s",
     {txt("50%s |12red || \\e"), txt("{x}\x1b")}, false, "50%s |12red || \\e/{x}\x1b"},
    {"values_literal_colour", 40, "|11%s|07 %s",
     {txt("|14%d%%"), txt("%ld")}, true, "\x1b[1;36m|14%d%%\x1b[22;37m %ld"},
    {"value_bar_counts_as_characters", 40, "[%-6s]%s", {txt("|12ab"), txt("")}, true, "[|12ab ]"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RenderCase;
// without it a failure would dump the row's raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderTable : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTable, RendersExactly) {
  const RenderCase& c = GetParam();
  // The text goes between the braces unchanged, so rows must escape it for both C++ and the
  // message source: "\\{" here is \{ there.
  std::string head = std::to_string(c.msgno) + " CASE {" + c.text + "}";
  Catalog cat = parse_clean(source_with(head, {c.msgno}));
  EXPECT_EQ(cat.render(c.msgno, c.values, c.colour), c.want);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Catalog, RenderTable, ::testing::ValuesIn(kRenders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CatalogRender, UnknownEntryRendersNothing) {
  Catalog cat = parse_clean(source_with(""));
  EXPECT_EQ(cat.render(1, {}, false), "");
  EXPECT_EQ(cat.render(200, {}, false), "");
}

TEST(CatalogRender, MissingValuesPlaceNothing) {
  // The entry has three conversions but gets one value; the commas and brackets around the two
  // unfilled places must still appear.
  Catalog cat = parse_clean(source_with("15 CASE {<%d,%s,%s>}", {15}));
  std::vector<detail::msgvalue> one = {num(9)};
  EXPECT_EQ(cat.render(15, one, false), "<9,,>");
}

TEST(CatalogRender, NullTextIsEmpty) {
  Catalog cat = parse_clean(source_with("29 CASE {[%3s]}", {29}));
  // A null pointer counts as a text of no characters, and the width still applies, which gives
  // three blanks.
  std::vector<detail::msgvalue> v = {{'s', 0, nullptr}};
  EXPECT_EQ(cat.render(29, v, false), "[   ]");
}

}  // namespace
}  // namespace qorzl::test
