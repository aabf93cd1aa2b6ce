// Exporting a directory: the exact JSON and CSV bytes, key order, the refusal of text that is
// not UTF-8 naming every record and its lossy export, cells a spreadsheet would run, and the
// round trip through import into an empty directory.
#include <sstream>

#include "host/text.h"
#include "tools/csv.h"
#include "tests/kit/driver.h"
#include "tests/tools/bad_bytes.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

using tools::Format;

TEST(Export, AnEmptyDirectory) {
  TempDir dir;
  EXPECT_EQ(exported(dir.path()), "{\n  \"version\": 1,\n  \"categories\": [],\n  \"entries\": []\n}\n");
  EXPECT_EQ(exported(dir.path(), Format::csv), "category,title,phone,note,line1,line2,line3,line4\r\n");
}

// Records put in out of key order: "Zoo" before "doctors", which folds to "DOCTORS"; within
// a category entries keep the order they were added in.
class Small : public ::testing::Test {
 protected:
  Small() {
    insert(dir.path(), kCategoryFile,
           std::vector<catnfo>{category("Zoo", "ALL", "Dee", 0),
                               category("doctors", "STAFF", "Bob \"B\" Brown", 1)});
    insert(dir.path(), kEntryFile,
           std::vector<recnfo>{entry("doctors", "Carter", "555-3", "a, b"),
                               entry("Zoo", "Lion", "1", ""),
                               entry("doctors", "Adams", "555-1", "back\\slash")});
    insert(dir.path(), kAddFile,
           std::vector<addnfo>{lines("DOCTORS", "CARTER", {"one", "", "\xC3\xA9t\xC3\xA9", "four"})});
  }
  TempDir dir;
};

TEST_F(Small, JsonIsOneFieldPerLineInKeyOrder) {
  EXPECT_EQ(exported(dir.path()), R"({
  "version": 1,
  "categories": [
    {
      "name": "doctors",
      "key2see": "STAFF",
      "key2use": "STAFF",
      "key2mod": "STAFF",
      "moderator": "Bob \"B\" Brown",
      "allowad": true
    },
    {
      "name": "Zoo",
      "key2see": "ALL",
      "key2use": "ALL",
      "key2mod": "ALL",
      "moderator": "Dee",
      "allowad": false
    }
  ],
  "entries": [
    {
      "category": "doctors",
      "title": "Carter",
      "phone": "555-3",
      "note": "a, b",
      "lines": [
        "one",
        "",
        "été",
        "four"
      ]
    },
    {
      "category": "doctors",
      "title": "Adams",
      "phone": "555-1",
      "note": "back\\slash"
    },
    {
      "category": "Zoo",
      "title": "Lion",
      "phone": "1",
      "note": ""
    }
  ]
}
)");
}

TEST_F(Small, CsvIsOneRowPerEntryQuotedAsRfc4180Says) {
  EXPECT_EQ(exported(dir.path(), Format::csv),
            "category,title,phone,note,line1,line2,line3,line4\r\n"
            "doctors,Carter,555-3,\"a, b\",one,,\xC3\xA9t\xC3\xA9,four\r\n"
            "doctors,Adams,555-1,back\\slash,,,,\r\n"
            "Zoo,Lion,1,,,,,\r\n");
}

// What a spreadsheet would run as a formula goes behind an apostrophe, and so does a leading
// apostrophe; the quoting of RFC 4180 wraps the result.
TEST(CsvCell, FormulasAndApostrophesGoBehindAnApostrophe) {
  struct Row {
    std::string text, cell;
  };
  const Row rows[] = {
      {"=1+2", "'=1+2"},         {"+1 555", "'+1 555"},          {"-5", "'-5"},
      {"@Sum(A1)", "'@Sum(A1)"}, {"\tTab", "'\tTab"},            {"\r=1", "\"'\r=1\""},
      {"'Tis", "''Tis"},         {"''", "'''"},                  {"'", "''"},
      {"=A1,B1", "\"'=A1,B1\""}, {"=\"x\"", "\"'=\"\"x\"\"\""}, {"\"=x\"", "\"\"\"=x\"\"\""},
      {"a=b", "a=b"},            {" =1", " =1"},                 {"", ""},
      {"1-2", "1-2"},
  };
  for (const Row& r : rows) EXPECT_EQ(tools::csv_cell(r.text), r.cell) << r.text;
}

TEST_F(Small, QuotesAndLineBreaksAreQuotedInCsv) {
  insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Zoo", "Say \"Hi\"", "1", "x\ny")});
  std::string csv = exported(dir.path(), Format::csv);
  EXPECT_NE(csv.find("Zoo,\"Say \"\"Hi\"\"\",1,\"x\ny\",,,,\r\n"), std::string::npos) << csv;
}

// Every record holding text that is not UTF-8 in a field export writes is named, not only
// the first; the composite keys are not written, so lines bad only there pass.
TEST(BadBytesExport, IsRefusedNamingEveryRecord) {
  TempDir dir;
  const BadBytes b = put_bad_bytes(dir.path());
  const std::string bad = "holds text that is not UTF-8 in ";
  auto at = [](int32_t pos) { return " at position " + std::to_string(pos) + ", "; };
  const std::string cats =
      "qorzlcat.dat: the category" + at(b.cats[0]) + "\"Caf\\x82\", " + bad + "catnam\n" +
      "qorzlcat.dat: the category" + at(b.cats[1]) + "\"Doctors\", " + bad + "key2mod and modnam\n";
  // In the order read: each entry, then its lines.
  const std::string entries =
      "qorzlrec.dat: the entry" + at(b.ents[0]) + "\"Caf\\x82\" / \"Adams\", " + bad + "recnam\n" +
      "qorzlrec.dat: the entry" + at(b.ents[1]) + "\"CAF\\x82\" / \"B\\xe9ker\", " + bad +
      "recnam and title\n" +
      "qorzladd.dat: the lines" + at(b.adds[1]) + "for \"Caf\\x82_!!_B\\xe9ker\", hold text that "
      "is not UTF-8 in infol1\n" +
      "qorzlrec.dat: the entry" + at(b.ents[2]) + "\"Doctors\" / \"Zed\", " + bad +
      "phone and notemsg\n" +
      "qorzladd.dat: the lines" + at(b.adds[2]) + "for \"Doctors_!!_Zed\", hold text that is not "
      "UTF-8 in infol4\n";
  struct Row {
    Format format;
    std::string report;
    int64_t records;
  };
  // CSV holds no categories of their own: their names come with the entries.
  for (const Row& row : {Row{Format::json, cats + entries, 7}, Row{Format::csv, entries, 5}}) {
    std::ostringstream out, report;
    int64_t converted = -1;
    Status s = tools::export_directory(dir.path(), {row.format}, out, report, &converted);
    EXPECT_EQ(s.code(), Status::Code::corrupt) << s.message();
    EXPECT_NE(s.message().find(std::to_string(row.records) + " records hold text that is not"),
              std::string::npos)
        << s.message();
    EXPECT_NE(s.message().find("--lossy"), std::string::npos) << s.message();
    EXPECT_EQ(report.str(), row.report);
    EXPECT_EQ(converted, row.records);
    EXPECT_TRUE(host::text::valid_utf8(out.str()));  // what was written before it stopped
  }
}

TEST(BadBytesExport, LossyWritesReplacementsAndSaysHowMany) {
  TempDir dir;
  put_bad_bytes(dir.path());
  std::ostringstream json, csv, report;
  int64_t converted = 0;
  ASSERT_OK(tools::export_directory(dir.path(), {Format::json, true}, json, report, &converted));
  EXPECT_EQ(converted, 7);
  EXPECT_EQ(report.str(),
            "export: 7 records held text that is not UTF-8, written with U+FFFD in its place\n");
  for (const std::string& part :
       {"\"name\": \"Caf" + R + "\"", "\"key2mod\": \"ED" + R + "\"",
        "\"moderator\": \"M" + R + "ller\"",
        "\"category\": \"CAF" + R + "\",\n      \"title\": \"B" + R + "ker\"",
        "\"phone\": \"5" + R + R + "\",\n      \"note\": \"n" + R + R + R + R + "\"",
        "\"l" + R + "\"", "\"" + R + R + R + "\"\n      ]"}) {
    EXPECT_NE(json.str().find(part), std::string::npos) << part << "\n" << json.str();
  }
  EXPECT_TRUE(host::text::valid_utf8(json.str()));
  ASSERT_OK(tools::export_directory(dir.path(), {Format::csv, true}, csv, report));
  EXPECT_NE(csv.str().find("\r\nCAF" + R + ",B" + R + "ker,2,,l" + R + ",,,\r\n"),
            std::string::npos)
      << csv.str();
  EXPECT_TRUE(host::text::valid_utf8(csv.str()));

  // What it wrote can be read back.
  TempDir copy, src(false);
  spit(src / "dir.json", json.str());
  std::ostringstream imported;
  tools::ImportSummary sum;
  ASSERT_OK(tools::import_directory(copy.path(), src / "dir.json", {}, imported, &sum));
  EXPECT_EQ(sum.entries, 4);
  EXPECT_EQ(sum.lines, 3);
}

TEST(Export, RefusesADirectoryWithoutItsFiles) {
  TempDir empty(false);
  std::ostringstream out, report;
  Status s = tools::export_directory(empty.path(), {Format::json}, out, report);
  EXPECT_EQ(s.code(), Status::Code::not_found);
  EXPECT_NE(s.message().find(".dat: no such file"), std::string::npos) << s.message();
}

// A directory made the way users make one: categories and entries added in the dialogues,
// names normalised by them, a line cut by its field, and some fixtures with the longest
// names and texts that need escaping.
void populate(Directory& d) {
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  for (const char* line : {"a", "dentists  of the   north", "directory", "directory", "dentist",
                           "ann   o'hara", "yes", "yes"}) {
    op.type(line);
  }
  Person& ed = d.user("Ed", {"DIRECTORY", "DENTIST"});
  ed.enter();
  ed.type("s").type("dentists of the north");
  ASSERT_EQ(ed.substate(), 40);
  // Byte 38 of the first line is a space: the field keeps it at its end.
  for (const char* line : {"a", "dr. who", "555 1234", "tardis, blue box", "yes", "yes",
                           "0123456789012345678901234567890123456 overflowing", "second line",
                           "", "fourth", "yes", "a", "dr. no", "007", "", "yes"}) {
    ed.type(line);
  }
  d.run();
  d.put_category("Plumbers \"Quoted\" \\ Back", "ALL", "ALL", "PLUMB", "\xC3\x84nne", 0);
  d.put_entry("Plumbers \"Quoted\" \\ Back", "Pipe \xC3\x9C" "ber", "1", "Tab Free");
  const std::string longest = "L" + std::string(29, 'x');
  d.put_category(longest, "K", "K", "K", "M", 1);
  d.put_entry(longest, "T" + std::string(29, 'y'), std::string(14, '9'), "N" + std::string(29, 'z'));
  d.put_lines(longest, "T" + std::string(29, 'y'), std::string(38, 'l'), "", "", "");
}

TEST(RoundTrip, ExportImportExportGivesTheSameBytes) {
  Directory d;
  populate(d);
  ASSERT_EQ(d.categories().size(), 3u);
  ASSERT_EQ(d.entries().size(), 4u);
  ASSERT_EQ(d.lines().size(), 2u);
  // Beside the running host.
  const std::string json = exported(d.path());
  const std::string csv = exported(d.path(), Format::csv);
  ASSERT_NE(json.find("\"0123456789012345678901234567890123456 \""), std::string::npos) << json;
  ASSERT_NE(json.find("\"Dentists Of The North\""), std::string::npos) << json;

  TempDir copy;
  TempDir src(false);
  spit(src / "dir.json", json);
  std::ostringstream report;
  tools::ImportSummary sum;
  ASSERT_OK(tools::import_directory(copy.path(), src / "dir.json", {}, report, &sum));
  EXPECT_EQ(sum.categories, 3);
  EXPECT_EQ(sum.entries, 4);
  EXPECT_EQ(sum.lines, 2);
  EXPECT_EQ(exported(copy.path()), json);
  EXPECT_EQ(exported(copy.path(), Format::csv), csv);

  tools::CheckCounts counts;
  std::ostringstream checked;
  ASSERT_OK(tools::check_directory(copy.path(), false, checked, &counts));
  EXPECT_EQ(counts.findings, 0) << checked.str();
}

// Texts a spreadsheet would run, written behind an apostrophe and read back without it: the
// CSV export of the copy is the original's, byte for byte, and so is its JSON.
TEST(RoundTrip, FormulaCellsComeBackByteForByte) {
  const std::vector<catnfo> cats = {category("=Cat", "ALL", "Mod", 0),
                                    category("'Quoted", "ALL", "Mod", 1)};
  TempDir dir;
  insert(dir.path(), kCategoryFile, cats);
  insert(dir.path(), kEntryFile,
         std::vector<recnfo>{entry("=Cat", "=HYPERLINK(\"x\",\"Y\")", "+1 555 0100", "-2+3"),
                             entry("=Cat", "@Sum(A1)", "", "'Til Dawn"),
                             entry("'Quoted", "''Twice", "-", "Plain = Not")});
  insert(dir.path(), kAddFile,
         std::vector<addnfo>{lines("=Cat", "@Sum(A1)", {"=cmd|' /C calc'!A0", "", "'", "@"})});
  const std::string csv = exported(dir.path(), Format::csv);
  EXPECT_EQ(csv,
            "category,title,phone,note,line1,line2,line3,line4\r\n"
            "''Quoted,'''Twice,'-,Plain = Not,,,,\r\n"
            "'=Cat,\"'=HYPERLINK(\"\"x\"\",\"\"Y\"\")\",'+1 555 0100,'-2+3,,,,\r\n"
            "'=Cat,'@Sum(A1),,''Til Dawn,'=cmd|' /C calc'!A0,,'','@\r\n");

  TempDir copy, src(false);
  insert(copy.path(), kCategoryFile, cats);  // a CSV file holds entries only
  spit(src / "dir.csv", csv);
  std::ostringstream report;
  tools::ImportSummary sum;
  tools::ImportOptions csv_import;
  csv_import.format = Format::csv;
  ASSERT_OK(tools::import_directory(copy.path(), src / "dir.csv", csv_import, report, &sum));
  EXPECT_EQ(sum.entries, 3);
  EXPECT_EQ(exported(copy.path(), Format::csv), csv);
  EXPECT_EQ(exported(copy.path()), exported(dir.path()));
}

}  // namespace
}  // namespace qorzl::test
