// The message source parser: every kind of fault, reported once, with its file, line and
// entry; and the forms a sound source may take.
#include <gtest/gtest.h>

#include "catalog_testing.h"

namespace qorzl::test {
namespace {

using host::Catalog;
using host::Fault;

struct FaultCase {
  const char* name;
  std::string head;     // placed at line 2 of an otherwise valid source
  std::set<int> drop;   // entries of the valid source left out
  int line;             // expected line of the fault; 0: the last line of the source
  // 0 stands for a fault tied to no valid number, such as junk, a bad comment, number 0 or one too
  // big to hold. Number 90 is also unknown, yet its fault still carries 90.
  int entry;
  const char* reason;   // a substring of the expected reason
};

std::string last_line_source(const FaultCase& c) { return source_with(c.head, c.drop); }

const FaultCase kFaults[] = {
    {"unterminated", "12 MSG12 {never closed", {12}, 2, 12, "unterminated text"},
    {"unterminated_nested", "12 MSG12 {a { b}", {12}, 2, 12, "unterminated text"},
    {"unterminated_multiline", "12 MSG12 {one\ntwo\nthree", {12}, 2, 12, "unterminated"},
    {"unterminated_escaped_brace", "12 MSG12 {a \\}", {12}, 2, 12, "unterminated"},
    {"number_above", "90 EXTRA {x}", {}, 2, 90, "unknown number 90 (entries are 1 to 89)"},
    {"number_zero", "0 ZERO {x}", {}, 2, 0, "unknown number"},
    {"number_huge", "123456789012345678901 HUGE {x}", {}, 2, 0,
     "unknown number 123456789012345678901"},
    {"repeated", "12 MSG12 {a}\n12 AGAIN {b}", {12}, 3, 12, "repeated number (first at line 2)"},
    {"missing_text", "", {40}, 0, 40, "missing (the module prints it)"},
    {"missing_first", "", {7}, 0, 7, "missing"},
    {"missing_last", "", {89}, 0, 89, "missing"},
    {"missing_setting", "", {2}, 0, 2, "missing setting"},
    {"setting_empty", "2 MODKEY {}", {2}, 2, 2, "empty setting"},
    {"setting_space", "3 OPKEY {DIR OP}", {3}, 2, 3, "no spaces"},
    {"setting_line_break", "3 OPKEY {DIR\nOP}", {3}, 2, 3, "no spaces or line breaks"},
    {"setting_only_space", "2 MODKEY { }", {2}, 2, 2, "no spaces"},
    {"wrong_type_text_for_int", "15 MSG15 {%s %s %s}", {15}, 2, 15,
     "%s is conversion 1 but value 1 is a 16-bit number"},
    {"wrong_type_int_for_long", "8 MSG8 {%d}", {8}, 2, 8, "value 1 is a 32-bit number (%ld)"},
    {"wrong_type_long_for_int", "86 MSG86 {%ld %s}", {86}, 2, 86, "16-bit number"},
    {"wrong_type_int_for_text", "86 MSG86 {%d %d}", {86}, 2, 86,
     "%d is conversion 2 but value 2 is a text"},
    {"more_conversions_none_passed", "7 MSG7 {%s}", {7}, 2, 7, "passes 0 values"},
    {"more_conversions_than_one", "29 MSG29 {%s %s}", {29}, 2, 29,
     "%s is conversion 2 but the message passes 1 value"},
    {"spare_takes_no_values", "5 SPARE {%d}", {}, 2, 5, "passes 0 values"},
    {"unknown_escape", "12 MSG12 {a \\q b}", {12}, 2, 12, "unknown escape \\q"},
    {"unknown_escape_utf8", "12 MSG12 {a \\\xC3\xA9}", {12}, 2, 12, "unknown escape \\\xC3\xA9"},
    {"escape_at_line_end", "12 MSG12 {a \\\nb}", {12}, 2, 12, "'\\' at the end of a line"},
    {"stray_percent_at_end", "12 MSG12 {100%}", {12}, 2, 12, "stray '%'"},
    {"stray_percent_before_dot", "12 MSG12 {50%.}", {12}, 2, 12, "stray '%'"},
    {"percent_space_word", "12 MSG12 {50% off}", {12}, 2, 12, "unknown conversion % o"},
    {"unknown_conversion", "15 MSG15 {%x %s %s}", {15}, 2, 15, "unknown conversion %x"},
    {"long_text_conversion", "40 MSG40 {%ls %s}", {40}, 2, 40, "unknown conversion %ls"},
    {"width_too_large", "40 MSG40 {%256s %s}", {40}, 2, 40, "above 255"},
    {"width_four_digits", "40 MSG40 {%1000s %s}", {40}, 2, 40, "above 255"},
    {"text_zero_flag", "40 MSG40 {%05s %s}", {40}, 2, 40, "a text takes only the flag '-'"},
    {"stray_bar", "12 MSG12 {a|b}", {12}, 2, 12, "stray '|'"},
    {"bar_one_digit", "12 MSG12 {|1x}", {12}, 2, 12, "stray '|'"},
    {"unknown_colour", "12 MSG12 {|24red}", {12}, 2, 12, "unknown colour code |24"},
    {"missing_name", "12 {text}", {12}, 2, 12, "missing name"},
    {"lower_case_name", "12 unknown {text}", {12}, 2, 12, "bad name 'unknown'"},
    {"missing_brace", "12 MSG12 text}", {12}, 2, 12, "expected '{' after the name"},
    {"brace_on_next_line", "12 MSG12\n{text}", {12}, 2, 12, "expected '{'"},
    {"number_glued_to_name", "12MSG {text}", {12}, 2, 12, "expected a space after the number"},
    {"junk_between", "hello there", {}, 2, 0, "junk between entries"},
    {"junk_after_text", "12 MSG12 {text} more", {12}, 2, 12, "junk after the text"},
    {"control_character", "12 MSG12 {a\x01z}", {12}, 2, 12, "control character 0x01"},
    {"invalid_utf8_cut", "12 MSG12 {caf\xC3}", {12}, 2, 12, "invalid UTF-8"},
    {"invalid_utf8_overlong", "12 MSG12 {\xC0\xAF}", {12}, 2, 12, "invalid UTF-8"},
    {"invalid_utf8_surrogate", "12 MSG12 {\xED\xA0\x80}", {12}, 2, 12, "invalid UTF-8"},
    {"invalid_utf8_comment", "# caf\xE9", {}, 2, 0, "invalid UTF-8"},
    {"invalid_utf8_setting", "2 MODKEY {DIR\xFF}", {2}, 2, 2, "invalid UTF-8"},
    {"fault_on_later_line", "12 MSG12 {line one\nline two \\q}", {12}, 3, 12,
     "unknown escape"},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the rows to the test body, which runs once for each row with a
// fresh fixture.
class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, ReportsExactlyThisFault) {
  const FaultCase& c = GetParam();
  std::string source = last_line_source(c);
  std::vector<Fault> faults;
  Catalog::parse(source, "test.msg", &faults);
  // Exactly one fault also means that a faulty entry still counts as present and is not reported
  // as missing as well, and that the entries after it are read normally. It must stop the test,
  // since faults[0] is read next.
  ASSERT_EQ(faults.size(), 1u) << faults_text(faults);
  const Fault& f = faults[0];
  // A missing entry has no line of its own and is reported at the end of the source: one comment,
  // two settings and the table's lines, less the one dropped.
  int line = c.line == 0 ? last_line(source) : c.line;
  EXPECT_EQ(f.line, line) << f.str();
  EXPECT_EQ(f.entry, c.entry) << f.str();
  EXPECT_NE(f.reason.find(c.reason), std::string::npos) << f.str();
  std::string prefix = "test.msg:" + std::to_string(line) + ": ";
  if (c.entry != 0) prefix += "entry " + std::to_string(c.entry) + ": ";
  // Only the start is compared, as the reason's wording was already checked by substring.
  EXPECT_EQ(f.str().substr(0, prefix.size()), prefix);
}

INSTANTIATE_TEST_SUITE_P(Catalog, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CatalogParse, ValidSourceHasNoFault) {
  Catalog c = parse_clean(source_with(""));
  EXPECT_TRUE(c.has(7));
  EXPECT_TRUE(c.has(89));
  // Entry 1 is a spare: it may be left out without a fault, unlike the entries around 7 and 89
  // above.
  EXPECT_FALSE(c.has(1));
  EXPECT_EQ(c.setting(2), "DIRECTORY");
  EXPECT_EQ(c.setting(3), "DIROP");
  // Entry 7 exists but is a text, and asking for it as a setting gives an empty string.
  EXPECT_EQ(c.setting(7), "");
}

TEST(CatalogParse, EveryFaultIsReportedInLineOrder) {
  std::string head =
      "12 MSG12 {a \\q and |99}\n"  // line 2: two faults
      "junk\n"                       // line 3
      "40 MSG40 {%d %s}\n"           // line 4
      "90 NINETY {x}\n";             // line 5
  std::vector<Fault> faults;
  Catalog::parse(source_with(head, {12, 40, 77}), "f.msg", &faults);
  std::vector<std::pair<int, int>> where;
  // Comparing line and entry pairs as one list checks the count, the places and the order
  // together.
  for (const Fault& f : faults) where.push_back({f.line, f.entry});
  int last = 5 + 2 + static_cast<int>(std::size(kMessageTable)) - 3;
  std::vector<std::pair<int, int>> want = {{2, 12}, {2, 12}, {3, 0}, {4, 40}, {5, 90},
                                           {last, 77}};
  EXPECT_EQ(where, want) << faults_text(faults);
}

TEST(CatalogParse, UnterminatedTextDoesNotHideTheEntriesAfterIt) {
  std::vector<Fault> faults;
  Catalog::parse(source_with("12 MSG12 {open\nplain words\n40 MSG40 {%d %s}\n", {12, 40}),
                 "f.msg", &faults);
  ASSERT_EQ(faults.size(), 2u) << faults_text(faults);
  EXPECT_EQ(faults[0].line, 2);
  EXPECT_EQ(faults[1].line, 4);
  EXPECT_EQ(faults[1].entry, 40);
}

TEST(CatalogParse, ForgivingForms) {
  // A byte-order mark, CR LF line ends, comments after a text, blank lines, leading zeros,
  // spare entries with plain text, and literal nested braces.
  std::string head =
      "\r\n"
      "  # an indented comment\r\n"
      "1 ABOUT {the default texts}  # about this file\r\n"
      "012 MSG12 {a {nested} text}\r\n";
  // The three bytes are the UTF-8 byte-order mark. The generated lines around the head end in a
  // bare LF, so this source also mixes both kinds of line end.
  std::string src = "\xEF\xBB\xBF" + source_with(head, {12});
  Catalog c = parse_clean(src);
  EXPECT_TRUE(c.has(1));
  // "012" is read as decimal 12, not as octal 10, and so stands in for the dropped entry. The
  // inner braces balance and are kept as characters of the text.
  EXPECT_EQ(c.render(12, {}, false), "a {nested} text");
}

}  // namespace
}  // namespace qorzl::test
