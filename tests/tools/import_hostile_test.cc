// Hostile import files: nesting far deeper than any stack, fields of megabytes, bytes that are
// not UTF-8, files cut short and values of the wrong kind. Each is refused with its fault at
// its line and column, a report of a few lines whatever the file's size, and nothing written.
#include "tests/tools/import_fixture.h"

namespace qorzl::test {
namespace {

using tools::Format;

// A table of malformed inputs drives one parameterised test. For each row the text is built,
// written to a file and imported into a directory that already holds a category and an entry, and
// the faults that come back are compared with the row's line, column and message. The directory is
// exported before and after, and the two exports must be equal. Small helpers build the long texts
// and the shortened quotation expected of them, so the expected places and lengths follow from the
// same constants as the input.
std::string n(std::size_t k, char c) { return std::string(k, c); }

// Reserves the whole length first, so that appending thousands of copies does not reallocate; a
// count of zero gives an empty text.
std::string repeat(std::string_view s, std::size_t k) {
  std::string out;
  out.reserve(s.size() * k);
  for (std::size_t i = 0; i < k; ++i) out += s;
  return out;
}

// Also divisible by 6, the length of {"a": with its space, so objects_nested_deep opens exactly
// 122880 / 6 = 20480 objects and closes as many.
constexpr std::size_t kDeep = 120 * 1024;  // brackets: a reader that recursed would overflow
// The text {"entries": with its space takes columns 1 to 12, so the brackets fill columns 13 to
// 122892 and the next character, or the end of the text, is at 122893. The cast is there because
// Hostile::column is an int.
constexpr int kDeepEnd = 13 + static_cast<int>(kDeep);  // the column after "{\"entries\": " and them
constexpr std::size_t kHuge = 10'000'000;  // bytes of one field

// A valid category and the start of a valid entry, to put one fault beside.
const std::string kCategory =
    R"({"name": "Plumbers", "key2see": "A", "key2use": "A", "key2mod": "A", "moderator": "M", )";
// Left open after the note, so a row adds its own member starting with a comma, whereas kCategory
// already ends in one. Its 65 characters count in the expected columns: after the 13 of
// {"entries": [ it ends at column 78, and , "lines": with its space takes 11 more, which puts the
// value at column 90. Changing this text or kCategory moves the columns of the rows that use it.
const std::string kEntry = R"({"category": "Doctors", "title": "Pipe", "phone": "1", "note": "")";

// What a refusal quotes of a huge text: its first 60 characters and its length.
std::string cut(char first, char rest) {
  // The first character is given apart because a title such as P followed by many a's starts
  // differently: 1 + 59 makes the 60 quoted. The length is fixed at kHuge, so a row using this
  // must build a text of exactly that many bytes, which is why the title adds only kHuge - 1
  // letters after its P.
  return "\"" + std::string(1, first) + n(59, rest) + "...\" (" + std::to_string(kHuge) + " bytes)";
}

// One input and the refusal expected of it. The name becomes part of a test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Hostile {
  const char* name;
  Format format;
  // A function and not a string, so a text of megabytes exists only while its own test runs, not
  // for every row at once. Being a plain function pointer, it takes only lambdas that capture
  // nothing.
  std::string (*text)();
  int line;
  // Counted from 1 in characters, not bytes. In columns_count_characters the title holds two
  // characters of two bytes and one of three, so the unknown field is at column 81, where counting
  // bytes would give 85.
  int column;
  std::string says;        // a part of the message of the last fault, the one at that place
  std::size_t faults = 1;  // how many the file has
};

// Apart from nested_deep_closed_wrongly, which expects 2, each row leaves the count at its default
// of 1, so a new row must be correct in everything but the fault it is about. The category named
// in the entries is "Doctors" because the fixture has it; another name would add a fault of its
// own. nul_in_a_text gives its length, 12, since a string made from a plain literal would end at
// the NUL.
const Hostile kHostile[] = {
    // Nesting: refused where the form has no list or object, and passed over without
    // descending into it.
    {"only_brackets", Format::json, [] { return n(kDeep, '['); }, 1, 1,
     "malformed: the file does not begin with '{'"},
    {"a_category_nested_deep", Format::json,
     [] { return "{\"categories\": [" + n(kDeep, '[') + n(kDeep, ']') + "]}"; }, 1, 17,
     "a category must be an object {...}, not a list"},
    {"a_title_nested_deep", Format::json,
     [] { return "{\"entries\": [{\"category\": \"Doctors\", \"title\": " + n(kDeep, '[') + n(kDeep, ']') +
                 ", \"phone\": \"\", \"note\": \"\"}]}"; },
     1, 47, "\"title\" must be a text in quotes, not a list"},
    {"objects_nested_deep", Format::json,
     [] { return repeat("{\"a\": ", kDeep / 6) + "1" + n(kDeep / 6, '}'); }, 1, 2,
     "unknown field \"a\""},
    {"nested_deep_and_cut", Format::json, [] { return "{\"entries\": " + n(kDeep, '['); }, 1,
     kDeepEnd, "malformed: the text ends inside a list (a ']' is missing)"},
    // The entries' list holds a list, and is closed by a '}'.
    {"nested_deep_closed_wrongly", Format::json, [] { return "{\"entries\": " + n(kDeep, '[') + "}"; },
     1, kDeepEnd, "malformed: expected ',' or ']', found '}'", 2},
    // Huge fields: quoted cut, with their length.
    {"huge_title", Format::json,
     [] { return "{\"entries\": [{\"category\": \"Doctors\", \"title\": \"P" + n(kHuge - 1, 'a') +
                 "\", \"phone\": \"\", \"note\": \"\"}]}"; },
     1, 47, "\"title\" " + cut('P', 'a') + " is longer than its field, which holds 30"},
    {"huge_member_name", Format::json, [] { return "{\"" + n(kHuge, 'x') + "\": 1}"; }, 1, 2,
     "unknown field " + cut('x', 'x') + " (the file holds"},
    {"huge_number", Format::json, [] { return "{\"version\": " + n(kHuge, '9') + "}"; }, 1, 13,
     "version " + cut('9', '9') + ": this program reads version 1"},
    {"huge_csv_column", Format::csv, [] { return "category,title,phone,note," + n(kHuge, 'y') + "\n"; },
     1, 27, "unknown column " + cut('y', 'y')},
    {"huge_csv_note", Format::csv,
     [] { return "category,title,phone,note\nDoctors,Pipe,1,N" + n(kHuge - 1, 'n') + "\n"; }, 2, 16,
     "\"note\" " + cut('N', 'n') + " is longer than its field, which holds 30"},
    // Bytes that are not UTF-8, anywhere in the file.
    {"utf8_in_a_member_name", Format::json, [] { return std::string("{\"n\xC3me\": 1}"); }, 1, 4,
     "malformed: byte 0xC3 is not UTF-8"},
    {"utf8_after_the_end", Format::json, [] { return std::string("{\"version\": 1}\x80"); }, 1, 15,
     "malformed: byte 0x80 is not UTF-8"},
    {"utf8_a_surrogate", Format::json, [] { return "{\"entries\": [" + kEntry + ", \"x\": \"\xED\xA0\x80\"}]}"; },
     1, 87, "malformed: byte 0xED is not UTF-8"},
    {"utf8_past_u10ffff", Format::json, [] { return std::string("{\"\xF4\x90\x80\x80\": 1}"); }, 1, 3,
     "malformed: byte 0xF4 is not UTF-8"},
    {"utf8_cut_by_the_end", Format::json, [] { return std::string("{\"version\": 1}\n\xE2\x82"); },
     2, 1, "malformed: bytes 0xE2 0x82 begin a character the file ends inside"},
    // Cut short.
    {"cut_in_a_text", Format::json, [] { return "{\"categories\": [" + kCategory.substr(0, 14); }, 1,
     26, "malformed: a text in quotes is not closed"},
    {"cut_after_a_name", Format::json, [] { return std::string("{\"version\""); }, 1, 11,
     "malformed: the text ends inside an object (a '}' is missing)"},
    {"cut_in_a_number", Format::json, [] { return std::string("{\"version\": 1"); }, 1, 14,
     "malformed: the text ends inside an object (a '}' is missing)"},
    {"cut_after_a_comma", Format::json, [] { return "{\"categories\": [" + kCategory + "\"allowad\": true},"; },
     1, 121, "malformed: the text ends inside a list (a ']' is missing)"},
    {"cut_in_an_escape", Format::json, [] { return std::string("{\"version\": 1, \"a\": \"\\u00"); }, 1,
     21, "malformed: a text in quotes is not closed"},
    // Values of the wrong kind.
    {"root_a_list", Format::json, [] { return std::string("[]"); }, 1, 1,
     "malformed: the file does not begin with '{'"},
    {"root_a_text", Format::json, [] { return std::string("\n  \"x\""); }, 2, 3,
     "malformed: the file does not begin with '{'"},
    {"version_a_text", Format::json, [] { return std::string("{\"version\": \"1\"}"); }, 1, 13,
     "\"version\" must be the number 1, not a text"},
    {"version_a_fraction", Format::json, [] { return std::string("{\"version\": 1.0}"); }, 1, 13,
     "version \"1.0\": this program reads version 1"},
    {"version_malformed", Format::json, [] { return std::string("{\"version\": 1x}"); }, 1, 13,
     "malformed: a malformed number"},
    {"version_a_lone_minus", Format::json, [] { return std::string("{\"version\": -}"); }, 1, 13,
     "malformed: a malformed number"},
    {"version_with_a_leading_zero", Format::json, [] { return std::string("{\"version\": 01}"); }, 1,
     13, "malformed: a malformed number"},
    {"categories_an_object", Format::json, [] { return std::string("{\"categories\": {}}"); }, 1, 16,
     "\"categories\" must be a list [...], not an object"},
    {"entries_a_number", Format::json, [] { return std::string("{\"entries\": 7}"); }, 1, 13,
     "\"entries\" must be a list [...], not a number"},
    {"an_entry_a_text", Format::json, [] { return std::string("{\"entries\": [\"Pipe\"]}"); }, 1, 14,
     "an entry must be an object {...}, not a text"},
    {"lines_a_text", Format::json, [] { return "{\"entries\": [" + kEntry + ", \"lines\": \"a\"}]}"; }, 1,
     90, "\"lines\" must be a list of four texts, not a text"},
    {"a_line_a_number", Format::json,
     [] { return "{\"entries\": [" + kEntry + ", \"lines\": [\"a\", 2, \"\", \"\"]}]}"; }, 1, 96,
     "\"lines\" must be a list of texts, not a number"},
    {"allowad_a_number", Format::json, [] { return "{\"categories\": [" + kCategory + "\"allowad\": 1}]}"; },
     1, 115, "\"allowad\" must be true or false, not a number"},
    {"allowad_misspelt", Format::json, [] { return "{\"categories\": [" + kCategory + "\"allowad\": tru}]}"; },
     1, 115, "malformed: an unknown word where a value should be"},
    {"title_null", Format::json,
     [] { return std::string("{\"entries\": [{\"category\": \"Doctors\", \"title\": null, \"phone\": \"\", "
                             "\"note\": \"\"}]}"); },
     1, 47, "\"title\" must be a text in quotes, not null"},
    {"a_bare_word", Format::json, [] { return std::string("{\"version\": one}"); }, 1, 13,
     "malformed: unexpected 'o' where a value should be"},
    {"no_value", Format::json, [] { return std::string("{\"version\": }"); }, 1, 13,
     "malformed: unexpected '}' where a value should be"},
    {"no_member_name", Format::json, [] { return std::string("{version: 1}"); }, 1, 2,
     "malformed: expected a member name in quotes, found 'v'"},
    {"no_colon", Format::json, [] { return std::string("{\"version\" 1}"); }, 1, 12,
     "malformed: expected ':' after the member name, found '1'"},
    // Besides.
    {"nul_in_a_text", Format::json, [] { return std::string("{\"a\": \"a\0b\"}", 12); }, 1, 9,
     "malformed: a control character inside a text in quotes"},
    {"two_documents", Format::json, [] { return std::string("{} {}"); }, 1, 4,
     "malformed: text after the end of the directory's '}'"},
    {"columns_count_characters", Format::json,
     [] { return std::string("{\"entries\": [{\"category\": \"Doctors\", \"title\": \"\xC3\x89t\xC3\xA9 "
                             "\xE2\x98\x8E\", \"phone\": \"\", \"note\": \"\", \"x\": 1}]}"); },
     1, 81, "unknown field \"x\" in an entry"},
};

// The fixture's constructor runs again for each row, so every input meets a new directory, in the
// fixture's default mode, add.
class HostileImports : public ImportTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileImports, RefusedAtTheirPlaceWithAShortReport) {
  const Hostile& h = GetParam();
  // Taken before the import, to compare with the export at the end: the status message alone would
  // not prove that the files are unchanged.
  const std::string before = exported(dir.path());
  tools::ImportSummary sum;
  Status s = run(h.text(), h.format, &sum);
  EXPECT_EQ(s.code(), Status::Code::invalid) << s.message();
  EXPECT_NE(s.message().find("nothing was written"), std::string::npos) << s.message();
  // Fatal, because back() on an empty list is undefined. The output is cut to 400 characters, so
  // that a report grown to megabytes does not flood the log.
  ASSERT_EQ(sum.faults.size(), h.faults) << report.str().substr(0, 400);
  // Where a row expects two faults, the place and message checked are those of the last; the
  // earlier one is only counted.
  const tools::ImportFault& f = sum.faults.back();
  EXPECT_EQ(f.line, h.line) << f.message;
  EXPECT_EQ(f.column, h.column) << f.message;
  EXPECT_NE(f.message.find(h.says), std::string::npos) << f.message;
  // Holds for the fields of ten million bytes too, because a huge text is quoted by 60 characters
  // and its length; a message repeating the whole field would fail here.
  EXPECT_LT(report.str().size(), 400u) << report.str().substr(0, 400);
  EXPECT_EQ(exported(dir.path()), before);
}

// Names each test after its row, so a failure shows for example only_brackets and not an index,
// and one row can be run by a filter.
INSTANTIATE_TEST_SUITE_P(Each, HostileImports, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::test
