// What an import does with entries already there, as each mode says; the faults shown as the
// first twenty and a count of the rest; a failed write in replace mode puts the old back.
#include "btv/fold.h"
#include "tests/tools/import_fixture.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

using tools::Format;
using tools::ImportMode;

// Doctors holds Adams and Baker, each with lines; the file brings both again (in other letter
// case), Adams with new lines and Baker with none, and the new Cole.
class ImportModes : public ImportTest {
 protected:
  ImportModes() {
    insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Doctors", "Baker", "555-4", "")});
    insert(dir.path(), kAddFile, std::vector<addnfo>{lines("Doctors", "Adams", {"old a"}),
                                                     lines("Doctors", "Baker", {"old b"})});
  }

  static constexpr const char* kFile =
      "category,title,phone,note,line1,line2,line3,line4\n"
      "DOCTORS,adams,555-2,new,new a,,,\n"
      "doctors,BAKER,555-5,,,,,\n"
      "Doctors,Cole,555-3,,c,,,\n";

  // Each entry as "title phone note [lines]", in the file's order.
  std::vector<std::string> directory() {
    std::vector<std::string> out;
    const std::vector<addnfo> adds = records<addnfo>(dir.path(), kAddFile);
    for (const recnfo& r : records<recnfo>(dir.path(), kEntryFile)) {
      std::string e = str(r.title) + " " + str(r.phone) + " " + str(r.notemsg) + " [";
      for (const addnfo& a : adds) {
        if (btv::fold(str(a.dupkey)) == btv::fold(str(r.dupkey))) e += str(a.infol1) + ";";
      }
      out.push_back(e + "]");
    }
    return out;
  }
};

struct ModeCase {
  const char* name;
  ImportMode mode;
  bool ok;
  std::vector<std::string> after;
  int64_t entries, replaced, skipped;
};

const ModeCase kModes[] = {
    {"add_refuses_what_is_there", ImportMode::add, false,
     {"Adams 555-1 gp [old a;]", "Baker 555-4  [old b;]"}, 0, 0, 0},
    {"skip_existing_keeps_the_old", ImportMode::skip_existing, true,
     {"Adams 555-1 gp [old a;]", "Baker 555-4  [old b;]", "Cole 555-3  [c;]"}, 1, 0, 2},
    {"replace_takes_the_new_with_its_lines_or_none", ImportMode::replace, true,
     {"Adams 555-2 New [new a;]", "BAKER 555-5  []", "Cole 555-3  [c;]"}, 1, 2, 0},
};

class ImportModeCases : public ImportModes, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ImportModeCases, EntriesAlreadyThere) {
  const ModeCase& c = GetParam();
  mode = c.mode;
  tools::ImportSummary sum;
  Status s = run(kFile, Format::csv, &sum);
  EXPECT_EQ(s.ok(), c.ok) << s.message() << "\n" << report.str();
  EXPECT_EQ(directory(), c.after);
  EXPECT_EQ(sum.entries, c.entries);
  EXPECT_EQ(sum.replaced, c.replaced);
  EXPECT_EQ(sum.skipped, c.skipped);
  if (c.ok) return;
  // Named as a sysop names them, by title and category, never by the stored key.
  ASSERT_EQ(sum.faults.size(), 2u) << report.str();
  EXPECT_NE(sum.faults[0].message.find("the entry \"Adams\" in category \"Doctors\" exists"),
            std::string::npos) << sum.faults[0].message;
  EXPECT_EQ(report.str().find(kJoint), std::string::npos) << report.str();
}

INSTANTIATE_TEST_SUITE_P(Each, ImportModeCases, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// An export brings its categories too: outside add mode they stay as the directory has them,
// and importing it again changes nothing (once replace has normalised what the fixture wrote
// raw).
TEST_F(ImportModes, AnExportImportsBackOntoItselfOutsideAddMode) {
  spit(src / "back.json", exported(dir.path()));
  tools::ImportOptions first;
  first.mode = ImportMode::replace;
  ASSERT_OK(tools::import_directory(dir.path(), src / "back.json", first, report));
  const std::string before = exported(dir.path());
  spit(src / "back.json", before);
  for (ImportMode m : {ImportMode::skip_existing, ImportMode::replace}) {
    tools::ImportOptions o;
    o.mode = m;
    tools::ImportSummary sum;
    ASSERT_OK(tools::import_directory(dir.path(), src / "back.json", o, report, &sum));
    EXPECT_EQ(sum.categories + sum.entries, 0);
    EXPECT_EQ(exported(dir.path()), before);
  }
}

// The lines' commit fails after the entries' has been made: the replaced entries come back.
TEST_F(ImportModes, AFailedReplaceLeavesTheOldEntries) {
  const std::vector<std::string> before = directory();
  btv::Options files;
  files.fault = [](std::string_view file, std::string_view op) {
    return file.ends_with(kAddFile.name) && op == "commit" ? Status::IoError("disk full")
                                                            : Status::Ok();
  };
  mode = ImportMode::replace;
  tools::ImportSummary sum;
  Status s = run(kFile, Format::csv, &sum, files);
  EXPECT_EQ(s.code(), Status::Code::io_error) << s.message();
  EXPECT_NE(s.message().find("nothing was written"), std::string::npos) << s.message();
  EXPECT_EQ(directory(), before);
}

TEST_F(ImportTest, TheFirstTwentyFaultsAreShownAndTheRestCounted) {
  std::string text = "category,title,phone,note,line1,line2,line3,line4\n";
  for (int i = 0; i < 25; ++i) text += "Nowhere,T" + std::to_string(i) + ",1,,,,,\n";
  tools::ImportSummary sum;
  Status s = run(text, Format::csv, &sum);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_NE(s.message().find("25 faults"), std::string::npos) << s.message();
  EXPECT_EQ(sum.faults.size(), 25u);
  const std::string r = report.str();
  EXPECT_EQ(lines_with(r, "neither in the file nor in the directory"), 20) << r;
  EXPECT_NE(r.find(":21:1: "), std::string::npos) << r;  // the twentieth row's line
  EXPECT_EQ(r.find(":22:1: "), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\n... and 5 more\n")) << r;
}

}  // namespace
}  // namespace qorzl::test
