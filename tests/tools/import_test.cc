// Importing a directory: every fault named by its line and column with nothing written, the
// normalisation the add dialogues apply, CSV rows, the directory's lock, and a failed write
// undone in every file.
#include <algorithm>
#include <sstream>

#include "host/dirlock.h"
#include "tests/btv/old_files.h"
#include "tests/kit/driver.h"
#include "tests/tools/import_fixture.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

using tools::Format;

// A valid file: one new category, one entry filed under the directory's "Doctors". The
// fault cases each change one line of it; the comments give the line numbers.
const std::vector<std::string> kJson = {
    "{",                                  // 1
    "  \"version\": 1,",                  // 2
    "  \"categories\": [",                // 3
    "    {",                              // 4
    "      \"name\": \"Plumbers\",",      // 5
    "      \"key2see\": \"DIRECTORY\",",  // 6
    "      \"key2use\": \"DIRECTORY\",",  // 7
    "      \"key2mod\": \"EDIT\",",       // 8
    "      \"moderator\": \"Cy\",",       // 9
    "      \"allowad\": false",           // 10
    "    }",                              // 11
    "  ],",                               // 12
    "  \"entries\": [",                   // 13
    "    {",                              // 14
    "      \"category\": \"Doctors\",",   // 15
    "      \"title\": \"Pipe One\",",     // 16
    "      \"phone\": \"555-9\",",        // 17
    "      \"note\": \"24h\",",           // 18
    "      \"lines\": [",                 // 19
    "        \"a\",",                     // 20
    "        \"b\",",                     // 21
    "        \"\",",                      // 22
    "        \"\"",                       // 23
    "      ]",                            // 24
    "    }",                              // 25
    "  ]",                                // 26
    "}",                                  // 27
};

// The row holds the same entry as kJson, and all eight fields are present even though the last two
// are empty. TheBaseFilesImport depends on the match: it imports the JSON first and expects this
// row to be refused as a repeat.
const std::vector<std::string> kCsv = {
    "category,title,phone,note,line1,line2,line3,line4",  // 1
    "Doctors,Pipe One,555-9,24h,a,b,,",                   // 2
};

// An empty replacement would leave an empty line in place and keep the later line numbers, so
// deletion needs a marker of its own. The comparison is with the whole replacement, so a longer
// text that merely contains this byte is still written out.
constexpr const char* kDelete = "\x01";  // as a replacement: the line goes

// The lines joined, line `at` (from 1) replaced; every line ends with LF.
std::string with(const std::vector<std::string>& base, int at, const std::string& replacement) {
  std::string out;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // The index counts from 0 and `at` from 1. An `at` of 0 therefore matches no line, and callers
    // pass 0 to get the base file unchanged.
    if (static_cast<int>(i) + 1 != at) {
      out += base[i] + "\n";
    } else if (replacement != kDelete) {
      out += replacement + "\n";
    }
  }
  return out;
}

struct FaultCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  Format format;
  int at;                   // the line of the base file changed
  std::string replacement;  // its new text (kDelete: none)
  // Counted in the text after the change, not in the base file, and from 1 like the column.
  int line;                 // the fault's place
  int column;
  std::string says;         // a part of the fault's message
};

// A run of n equal characters, used to build texts of an exact length. n must not be negative,
// since the cast would turn it into a huge size.
std::string t(int n, char c = 'a') { return std::string(static_cast<std::size_t>(n), c); }

const FaultCase kFaults[] = {
    // A field longer than its record field, counted in bytes after normalisation.
    {"name_31", Format::json, 5, "      \"name\": \"A" + t(30) + "\",", 5, 15, "31 bytes long; the field holds 30"},
    {"key_16", Format::json, 6, "      \"key2see\": \"" + t(16) + "\",", 6, 18, "16 bytes long; the field holds 15"},
    {"moderator_31", Format::json, 9, "      \"moderator\": \"C" + t(30) + "\",", 9, 20, "the field holds 30"},
    {"title_31", Format::json, 16, "      \"title\": \"P" + t(30) + "\",", 16, 16, "the field holds 30"},
    {"title_utf8_bytes", Format::json, 16, "      \"title\": \"\xC3\x84" + [] {
       // Builds the rest of a title of 16 characters that takes 32 bytes: two for the first letter
       // and 15 times two here. Counted in characters it would fit the field of 30, so the case
       // fails if the importer counts anything but bytes.
       std::string s;
       for (int i = 0; i < 15; ++i) s += "\xC3\xA4";
       return s;
     }() + "\",", 16, 16, "32 bytes long; the field holds 30"},
    {"phone_15", Format::json, 17, "      \"phone\": \"" + t(15, '5') + "\",", 17, 16, "15 bytes long; the field holds 14"},
    {"note_31", Format::json, 18, "      \"note\": \"N" + t(30) + "\",", 18, 15, "the field holds 30"},
    {"line_39", Format::json, 20, "        \"" + t(39) + "\",", 20, 9, "39 bytes long; the field holds 38"},
    // Unknown, repeated, missing and mistyped fields.
    {"unknown_category_field", Format::json, 5, "      \"name\": \"Plumbers\",\n      \"colour\": \"red\",", 6, 7, "unknown field \"colour\""},
    {"unknown_entry_field", Format::json, 17, "      \"phone\": \"555-9\",\n      \"fax\": \"1\",", 18, 7, "unknown field \"fax\""},
    {"unknown_top_field", Format::json, 2, "  \"version\": 1,\n  \"owner\": \"me\",", 3, 3, "unknown field \"owner\""},
    {"field_twice", Format::json, 17, "      \"phone\": \"1\",\n      \"phone\": \"2\",", 18, 7, "\"phone\" is given twice"},
    {"missing_field", Format::json, 17, kDelete, 14, 5, "an entry without \"phone\""},
    {"allowad_not_boolean", Format::json, 10, "      \"allowad\": \"yes\"", 10, 18, "\"allowad\" must be true or false"},
    {"title_not_text", Format::json, 16, "      \"title\": 7,", 16, 16, "\"title\" must be a text in quotes"},
    {"five_lines", Format::json, 23, "        \"\",\n        \"\"", 19, 7, "\"lines\" holds 5 texts"},
    {"version_2", Format::json, 2, "  \"version\": 2,", 2, 14, "this program reads version 1"},
    // Repeats under the fold, in the file and against the directory.
    {"category_twice", Format::json, 11,
     "    },\n    {\n      \"name\": \"PLUMBERS\",\n      \"key2see\": \"A\",\n      \"key2use\": \"A\",\n"
     "      \"key2mod\": \"A\",\n      \"moderator\": \"M\",\n      \"allowad\": true\n    }",
     13, 15, "category \"PLUMBERS\" is given twice (first on line 5"},
    {"category_in_directory", Format::json, 5, "      \"name\": \"DOCTORS\",", 5, 15, "exists in the directory already"},
    {"entry_twice", Format::json, 25,
     "    },\n    {\n      \"category\": \"doctors\",\n      \"title\": \"pipe one\",\n"
     "      \"phone\": \"1\",\n      \"note\": \"\"\n    }",
     28, 16, "repeats the entry whose title is on line 16"},
    {"entry_in_directory", Format::json, 16, "      \"title\": \"ADAMS\",", 16, 16, "exists in the directory already"},
    {"category_nowhere", Format::json, 15, "      \"category\": \"Bakers\",", 15, 19, "neither in the file nor in the directory"},
    // Empty where no dialogue can leave a field empty.
    {"empty_name", Format::json, 5, "      \"name\": \"   \",", 5, 15, "\"name\" is empty"},
    {"empty_key", Format::json, 7, "      \"key2use\": \"\",", 7, 18, "\"key2use\" is empty"},
    {"empty_moderator", Format::json, 9, "      \"moderator\": \"\\t\",", 9, 20, "\"moderator\" is empty"},
    {"empty_title", Format::json, 16, "      \"title\": \"\",", 16, 16, "\"title\" is empty"},
    {"empty_entry_category", Format::json, 15, "      \"category\": \"\",", 15, 19, "\"category\" is empty"},
    // Text that is not UTF-8.
    {"utf8_cut", Format::json, 18, "      \"note\": \"caf\xC3\",", 18, 19, "malformed: byte 0xC3 is not UTF-8"},
    {"utf8_overlong", Format::json, 16, "      \"title\": \"\xC0\xAF\",", 16, 17, "malformed: byte 0xC0 is not UTF-8"},
    {"utf8_in_line", Format::json, 21, "        \"\xFF\",", 21, 10, "malformed: byte 0xFF is not UTF-8"},
    // Malformed lines.
    {"missing_comma", Format::json, 17, "      \"phone\": \"555-9\"", 18, 7, "malformed: expected ',' or '}'"},
    {"unclosed_text", Format::json, 16, "      \"title\": \"Pipe One,", 16, 26, "malformed: a text in quotes runs past the end of its line"},
    {"comma_before_bracket", Format::json, 23, "        \"\",", 24, 7, "malformed: a ',' before ']'"},
    {"after_the_end", Format::json, 27, "}}", 27, 2, "malformed: text after the end"},
    {"control_in_text", Format::json, 18, "      \"note\": \"a\x01" "b\",", 18, 17, "malformed: a control character"},
    {"lone_surrogate", Format::json, 18, "      \"note\": \"\\ud800\",", 18, 16, "malformed: a high surrogate"},
    {"bad_escape", Format::json, 18, "      \"note\": \"\\q\",", 18, 16, "malformed: an unknown escape"},
    {"cut_short", Format::json, 27, kDelete, 27, 1, "malformed: the text ends inside an object"},
    // CSV.
    {"csv_unknown_column", Format::csv, 1, "category,title,phone,note,fax", 1, 27, "unknown column \"fax\""},
    {"csv_no_phone_column", Format::csv, 1, "category,title,note,line1,line2,line3,line4", 1, 1, "the header names no column \"phone\""},
    {"csv_column_twice", Format::csv, 1, "category,title,phone,note,line1,line2,line3,note", 1, 45, "the column \"note\" is named twice"},
    {"csv_field_count", Format::csv, 2, "Doctors,Pipe One,555-9", 2, 1, "the row has 3 fields; the header names 8"},
    {"csv_stray_quote", Format::csv, 2, "Doctors,Pi\"pe,555-9,24h,a,b,,", 2, 11, "malformed: a quote inside a field"},
    {"csv_after_quote", Format::csv, 2, "Doctors,\"Pipe\"x,555-9,24h,a,b,,", 2, 15, "malformed: text after the closing quote"},
    {"csv_unclosed", Format::csv, 2, "Doctors,\"Pipe One,555-9,24h,a,b,,", 2, 9, "malformed: a quoted field is not closed"},
    {"csv_category_nowhere", Format::csv, 2, "Bakers,Pipe One,555-9,24h,a,b,,", 2, 1, "neither in the file nor in the directory"},
    {"csv_title_31", Format::csv, 2, "Doctors,P" + t(30) + ",555-9,24h,a,b,,", 2, 9, "the field holds 30"},
    {"csv_after_a_quoted_line_break", Format::csv, 2,
     "Doctors,Pipe One,555-9,\"24h\nweekends\",a,b,,\nBakers,X,1,,,,,", 4, 1, "neither in the file nor"},
    {"csv_entry_twice", Format::csv, 2, "Doctors,Pipe One,1,,,,,\nDOCTORS,PIPE ONE,2,,,,,", 3, 9,
     "repeats the entry whose title is on line 2"},
    {"csv_entry_twice_beyond_ascii", Format::csv, 2,
     "Doctors,M\xC3\xBCller,1,,,,,\nDOCTORS,M\xC3\x9CLLER,2,,,,,", 3, 9,
     "repeats the entry whose title is on line 2"},
    {"csv_not_utf8", Format::csv, 2, "Doctors,Pipe One,555-9,caf\xC3,a,b,,", 2, 24, "\"note\" is not valid UTF-8"},
};

// WithParamInterface adds only the parameter, because ImportTest already brings the test base
// class; TestWithParam would bring that base in a second time.
class ImportFaults : public ImportTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ImportFaults, NamedByLineAndNothingWritten) {
  const FaultCase& c = GetParam();
  // The exported text stands for the whole content of the directory. Comparing it again at the end
  // catches a change to any exported record, not just to the one the case is about.
  const std::string before = exported(dir.path());
  tools::ImportSummary sum;
  // The case's format picks both the base file and the parser, so `at` counts lines in kCsv for
  // the CSV rows and in kJson for the others.
  Status s = run(with(c.format == Format::csv ? kCsv : kJson, c.at, c.replacement), c.format, &sum);
  EXPECT_EQ(s.code(), Status::Code::invalid) << s.message();
  EXPECT_NE(s.message().find("nothing was written"), std::string::npos) << s.message();
  // Exactly one, so a single mistake must not set off further faults. It is an ASSERT because the
  // lines below read faults[0], which does not exist when the list is empty.
  ASSERT_EQ(sum.faults.size(), 1u) << report.str();
  EXPECT_EQ(sum.faults[0].line, c.line) << sum.faults[0].message;
  EXPECT_EQ(sum.faults[0].column, c.column) << sum.faults[0].message;
  EXPECT_NE(sum.faults[0].message.find(c.says), std::string::npos) << sum.faults[0].message;
  // The report names the input by its full path, so the expected path is built from the source
  // directory and the name that goes with the format.
  const std::string file = (src / (c.format == Format::csv ? "in.csv" : "in.json")).string();
  // The whole report is compared, so no extra line can slip in. For "version_2" it is the path
  // followed by ":2:14: ", the message and a line break.
  EXPECT_EQ(report.str(), file + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                              ": " + sum.faults[0].message + "\n");
  // A refused import must not count records it had accepted before it met the fault.
  EXPECT_EQ(sum.entries + sum.categories + sum.lines, 0);
  EXPECT_EQ(exported(dir.path()), before);
}

// Without this generator the cases would be numbered; with it a failing one can be picked by name,
// as in Each/ImportFaults.NamedByLineAndNothingWritten/name_31.
INSTANTIATE_TEST_SUITE_P(Each, ImportFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Into a directory written with the old fold: the files are refolded first, so a name the
// old fold kept apart from one in the directory is found to be there already.
TEST_F(ImportTest, AnOldDirectoryIsRefoldedFirstAndItsNamesCompareByTheNewFold) {
  // The category must be in its file before the loop below turns the files into old ones, so that
  // its key is among those that need refolding.
  insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("\xC3\x89mile", "DIRECTORY", "Em", 0)});
  for (const filedef& f : kDataFiles) ASSERT_EQ(btv::testing::make_version_1(dir / f.name), "");
  tools::ImportSummary sum;
  // The new name differs from the stored one only in the case of its letters, and the rest of the
  // file is valid, so the repeated category is the one fault to expect.
  Status s = run(with(kJson, 5, "      \"name\": \"\xC3\x89MILE\","), Format::json, &sum);
  EXPECT_EQ(s.code(), Status::Code::invalid) << s.message();
  // The refold reports its lines into the same stream as the faults, and they are there although
  // the import itself is refused.
  EXPECT_EQ(lines_with(report.str(), ": keys refolded"), 3) << report.str();
  ASSERT_EQ(sum.faults.size(), 1u) << report.str();
  EXPECT_NE(sum.faults[0].message.find("exists in the directory already"), std::string::npos)
      << sum.faults[0].message;
  // The two are the fixture's own "Doctors" and the category inserted above. The refold must
  // neither lose a record nor let the refused one in.
  EXPECT_EQ(records<catnfo>(dir.path(), kCategoryFile).size(), 2u);
}

// Shows that both base files are valid as they stand. The fault cases rest on this: what they
// report can then only come from the line they change.
TEST_F(ImportTest, TheBaseFilesImport) {
  tools::ImportSummary sum;
  EXPECT_OK(run(with(kJson, 0, ""), Format::json, &sum));
  EXPECT_EQ(sum.categories, 1);
  EXPECT_EQ(sum.entries, 1);
  // Counts records, not texts: the four texts of the entry, two of them empty, are stored together
  // in one record.
  EXPECT_EQ(sum.lines, 1);
  EXPECT_NE(report.str().find("imported 1 category, 1 entry and 1 record of additional lines"), std::string::npos);
  // The CSV's entry is the JSON's, so it is now a repeat.
  EXPECT_FALSE(run(with(kCsv, 0, ""), Format::csv, &sum).ok());
  EXPECT_EQ(sum.faults.at(0).line, 2);
}

// Three faults of different kinds are put into one file, in the order 18, 8, 15. The importer must
// go on after the first one and still list them by line.
TEST_F(ImportTest, EveryFaultIsReportedInLineOrder) {
  // One byte more than the 30 that the note's field holds.
  std::string text = with(kJson, 18, "      \"note\": \"" + t(31) + "\",");
  // The length of 6 covers the word and its two quotes. Both replacements stay within their line,
  // so the numbering of the base file still holds.
  text.replace(text.find("\"EDIT\""), 6, "\"\"");     // line 8
  text.replace(text.find("\"Doctors\""), 9, "\"X\"");  // line 15
  tools::ImportSummary sum;
  EXPECT_FALSE(run(text, Format::json, &sum).ok());
  ASSERT_EQ(sum.faults.size(), 3u) << report.str();
  EXPECT_EQ(sum.faults[0].line, 8);
  EXPECT_EQ(sum.faults[1].line, 15);
  EXPECT_EQ(sum.faults[2].line, 18);
  const std::string r = report.str();
  // One line for each fault and nothing else, such as a summary, after them.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 3);
}

TEST_F(ImportTest, TextsAreNormalisedAsTheAddDialoguesDo) {
  // In a raw string the backslashes reach the JSON parser, so the control characters and the
  // surrogate pair arrive as escapes and not as bytes. The text also leaves out "version" at the
  // top and "lines" in the second entry, and both must be accepted.
  const std::string text = R"({
  "categories": [
    {
      "name": "  plumbers  and\t pipes ",
      "key2see": "directory",
      "key2use": "Directory",
      "key2mod": "edit\u0007ors",
      "moderator": "cy   young",
      "allowad": true
    }
  ],
  "entries": [
    {
      "category": "PLUMBERS AND PIPES",
      "title": "pipe\tone",
      "phone": " 555  9 ",
      "note": "24h service",
      "lines": ["as typed\u001b[31m, no capitals", "\ttab", "", "\u00e9t\u00e9 \ud83d\ude00"]
    },
    {
      "category": "doctors",
      "title": "baker",
      "phone": "1",
      "note": ""
    }
  ]
}
)";
  tools::ImportSummary sum;
  ASSERT_OK(run(text, Format::json, &sum));
  std::vector<catnfo> cats = records<catnfo>(dir.path(), kCategoryFile);
  ASSERT_EQ(cats.size(), 2u);
  const catnfo& c = cats[1];  // "PLUMBERS ..." folds after "DOCTORS"
  EXPECT_EQ(str(c.catnam), "Plumbers And Pipes");
  EXPECT_EQ(str(c.key2see), "DIRECTORY");
  EXPECT_EQ(str(c.key2use), "DIRECTORY");
  EXPECT_EQ(str(c.key2mod), "EDITORS");
  EXPECT_EQ(str(c.modnam), "Cy Young");
  EXPECT_EQ(c.allowad, 1);

  std::vector<recnfo> ents = records<recnfo>(dir.path(), kEntryFile);
  // The fixture's own entry and the two imported ones. They come back grouped by category, so both
  // entries of "Doctors" stand before the one of "Plumbers And Pipes".
  ASSERT_EQ(ents.size(), 3u);
  // Filed under the category's name as stored, whatever case the file used.
  EXPECT_EQ(str(ents[0].recnam), "Doctors");
  EXPECT_EQ(str(ents[1].recnam), "Doctors");
  EXPECT_EQ(str(ents[1].title), "Baker");
  // The composite key is the stored category name, the separator "_!!_" and the normalised title.
  // It is built after normalisation, so the spelling in the import file does not show in it.
  EXPECT_EQ(str(ents[1].dupkey), "Doctors_!!_Baker");
  const recnfo& p = ents[2];
  EXPECT_EQ(str(p.recnam), "Plumbers And Pipes");
  EXPECT_EQ(str(p.title), "Pipe One");
  EXPECT_EQ(str(p.phone), "555 9");
  EXPECT_EQ(str(p.notemsg), "24h Service");
  EXPECT_EQ(str(p.dupkey), "Plumbers And Pipes_!!_Pipe One");

  std::vector<addnfo> ls = records<addnfo>(dir.path(), kAddFile);
  // The second entry gave no lines, so it has no record here.
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(str(ls[0].dupkey), "Plumbers And Pipes_!!_Pipe One");
  // Lines keep their text; only control characters go, a tab as a space.
  EXPECT_EQ(str(ls[0].infol1), "as typed[31m, no capitals");
  // The leading space stays, whereas a name or title would have been trimmed.
  EXPECT_EQ(str(ls[0].infol2), " tab");
  EXPECT_EQ(str(ls[0].infol3), "");
  // Escapes are stored as UTF-8: two bytes for each accented letter and four for the surrogate
  // pair, which must be joined into one character first.
  EXPECT_EQ(str(ls[0].infol4), "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
}

// The counterpart of the length faults: name, title, phone and line each fill their field exactly,
// at 30, 30, 14 and 38 bytes, and must be accepted uncut.
TEST_F(ImportTest, LongestNamesMakeAWholeCompositeKey) {
  // A capital followed by small letters is already in normalised form, so the stored values can be
  // compared with these strings directly.
  const std::string name = "C" + t(29, 'n'), title = "T" + t(29, 't');
  const std::string text = "{\"categories\": [{\"name\": \"" + name +
                           "\", \"key2see\": \"K\", \"key2use\": \"K\", \"key2mod\": \"K\", "
                           "\"moderator\": \"M\", \"allowad\": true}],\n \"entries\": [{\"category\": \"" +
                           name + "\", \"title\": \"" + title +
                           "\", \"phone\": \"" + t(14, '1') + "\", \"note\": \"\", \"lines\": [\"" +
                           t(38, 'l') + "\", \"\", \"\", \"\"]}]}";
  tools::ImportSummary sum;
  ASSERT_OK(run(text, Format::json, &sum));
  std::vector<recnfo> ents = records<recnfo>(dir.path(), kEntryFile);
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(str(ents[0].dupkey), name + "_!!_" + title);  // "CNNN..." folds before "DOCTORS"
  // 30 bytes of name, 4 of separator and 30 of title. A shorter length would mean that the key was
  // cut, and entries with long titles could then collide.
  EXPECT_EQ(std::strlen(ents[0].dupkey), 64u);
  std::vector<addnfo> ls = records<addnfo>(dir.path(), kAddFile);
  ASSERT_EQ(ls.size(), 1u);
  // The same key in both files is what ties the additional lines to their entry, so it has to be
  // whole here too.
  EXPECT_EQ(str(ls[0].dupkey), name + "_!!_" + title);
  EXPECT_EQ(str(ls[0].infol1), t(38, 'l'));
}

TEST_F(ImportTest, CsvRowsJoinTheDirectorysCategories) {
  // The byte order mark is a literal of its own because the "C" of "Category" is a hex digit and
  // would be read as part of the last escape. The text also has column names in mixed case, CRLF
  // line ends, a comma and doubled quotes inside a quoted title, a line break inside a note and a
  // blank row, none of which may cause a fault.
  const std::string text =
      "\xEF\xBB\xBF" "Category,Title,Phone,Note,Line1,Line2,Line3,Line4\r\n"
      "doctors,\"O'Neil, \"\"Doc\"\"\",555-7,\"two\r\nlines\",,,,\r\n"
      "\r\n"
      "DOCTORS,Baker,555-8,,,,third only,\r\n";
  tools::ImportSummary sum;
  ASSERT_OK(run(text, Format::csv, &sum));
  EXPECT_EQ(sum.entries, 2);
  // Only Baker's row has a text in a line column; four empty columns make no record.
  EXPECT_EQ(sum.lines, 1);
  std::vector<recnfo> ents = records<recnfo>(dir.path(), kEntryFile);
  ASSERT_EQ(ents.size(), 3u);
  EXPECT_EQ(str(ents[1].recnam), "Doctors");
  // This entry stands before Baker, as in the file: within one category the records are not sorted
  // by title.
  EXPECT_EQ(str(ents[1].title), "O'Neil, \"Doc\"");
  EXPECT_EQ(str(ents[1].notemsg), "Twolines");  // the line break is a control character
  EXPECT_EQ(str(ents[2].title), "Baker");
  std::vector<addnfo> ls = records<addnfo>(dir.path(), kAddFile);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(str(ls[0].dupkey), "Doctors_!!_Baker");
  // The text stays in the third place although the first two are empty; lines are not moved up.
  EXPECT_EQ(str(ls[0].infol3), "third only");
}

TEST_F(ImportTest, RefusedWhileAnotherHoldsTheDirectory) {
  const std::string before = exported(dir.path());
  {
    // The block ends the lock's life before the directory is exported again below.
    host::DirLock held;
    ASSERT_OK(host::DirLock::acquire(dir.path(), &held));
    tools::ImportSummary sum;
    // The file is valid, so the held lock is the only reason to refuse it.
    EXPECT_EQ(run(with(kJson, 0, ""), Format::json, &sum).code(), Status::Code::busy);
  }
  EXPECT_EQ(exported(dir.path()), before);
}

TEST(ImportBesideAHost, RefusedWhileTheHostRuns) {
  Directory d;
  // A separate directory for the input file, so that nothing is added by hand to the one the host
  // is running on.
  TempDir src(false);
  // This directory has no categories, so the entry is filed under the one the file itself brings.
  // The file would otherwise be faulty, and the refusal could not be put down to the running host
  // alone.
  spit(src / "in.json", with(kJson, 15, "      \"category\": \"Plumbers\","));
  std::ostringstream report;
  Status s = tools::import_directory(d.path(), src / "in.json", {}, report);
  EXPECT_EQ(s.code(), Status::Code::busy) << s.message();
  EXPECT_TRUE(d.categories().empty());
}

// A write that fails in any file leaves every file as it was, even the files whose
// transaction had committed already.
struct WriteFault {
  // Compared with the end of the name that the fault hook is given, so a full path matches as
  // well.
  const char* file;
  const char* op;
};

class ImportWriteFaults : public ImportTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(ImportWriteFaults, UndoEveryFile) {
  const WriteFault& w = GetParam();
  const std::string before = exported(dir.path());
  btv::Options files;
  // The hook is asked with a file and an operation, and an error from it makes that operation
  // fail. Capturing w by value copies the case, so the hook does not depend on the reference.
  files.fault = [w](std::string_view file, std::string_view op) {
    if (file.ends_with(w.file) && op == w.op) return Status::IoError("the disk is full");
    return Status::Ok();
  };
  tools::ImportSummary sum;
  // The unchanged base file has a category, an entry and additional lines, so each of the three
  // data files gets a record and every fault in the list is reached.
  Status s = run(with(kJson, 0, ""), Format::json, &sum, files);
  EXPECT_EQ(s.code(), Status::Code::io_error);
  EXPECT_NE(s.message().find("nothing was written"), std::string::npos) << s.message();
  // The cause must come through beside the statement that nothing was written, so that the
  // operator can tell what to put right.
  EXPECT_NE(s.message().find("the disk is full"), std::string::npos) << s.message();
  EXPECT_EQ(exported(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Each, ImportWriteFaults,
                         ::testing::Values(WriteFault{"qorzlcat.dat", "insert"},
                                           WriteFault{"qorzlcat.dat", "commit"},
                                           WriteFault{"qorzlrec.dat", "commit"},
                                           WriteFault{"qorzladd.dat", "insert"},
                                           WriteFault{"qorzladd.dat", "commit"}),
                         [](const auto& info) {
                           // Test names may not contain a dot, so only the first eight characters
                           // of the file name are used: "qorzlcat.dat" with "insert" gives
                           // "qorzlcat_insert".
                           std::string n = std::string(info.param.file).substr(0, 8) + "_" + info.param.op;
                           return n;
                         });

}  // namespace
}  // namespace qorzl::test
