// The consistency check and its repair, on directories made inconsistent on purpose: a
// category deletion whose walk was cut off, lines without an entry, keys that collide under
// the fold, a record of the wrong length and a key column that lies about its record.
#include "host/dirlock.h"
#include "tests/btv/old_files.h"
#include "tests/kit/driver.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

// Fills directories with raw records or through a host, runs check() on them, and compares both
// the report and what the files hold afterwards. The second argument of check() asks for the
// repair; several tests run the check, then the repair, then the check again to see what is left.
// Positions returned by insert() tie a line of the report to the record it names. Orphans go and
// wrong key columns are refiled, while records that share a unique key or have the wrong length
// must survive.
TEST(Check, ACleanDirectoryHasNoFindings) {
  TempDir dir;
  insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("Doctors", "A", "M", 1)});
  insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("DOCTORS", "Adams", "1", "")});
  insert(dir.path(), kAddFile, std::vector<addnfo>{lines("doctors", "adams", {"l"})});
  Checked c = check(dir.path(), false);
  ASSERT_OK(c.status);
  EXPECT_EQ(c.counts.findings, 0);
  EXPECT_EQ(c.report, "check: the directory is consistent\n");
}

// "Doctors" lies between "Doc" and "Doctors Two" in key order, so its orphans sit between
// entries that have their category.
class Interrupted : public ::testing::Test {
 protected:
  // Each category gets a "Smith" with lines, and "Doctors" four more entries, two of them with
  // lines. That makes seven entries and five records of lines, of which two and two belong to the
  // neighbours.
  Interrupted() {
    for (const char* cat : {"Doc", "Doctors", "Doctors Two"}) {
      d.put_category(cat, "DIRECTORY", "DIRECTORY", "EDIT", "M", 1);
      d.put_entry(cat, "Smith", "1", "");
      d.put_lines(cat, "Smith", "s", "", "", "");
    }
    for (const char* title : {"Adams", "Baker", "Carter", "Dunn"}) {
      d.put_entry("Doctors", title, "2", "");
    }
    d.put_lines("Doctors", "Baker", "b", "", "", "");
    d.put_lines("Doctors", "Dunn", "d", "", "", "");
  }

  // The operator deletes "Doctors"; the host stops before the walk has removed its entries.
  void cut_off_deletion() {
    Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
    op.enter();
    op.type("d").type("Doctors").type("yes");
    // The walk runs from a queue after the command is answered. If nothing were waiting here, the
    // stop below would cut nothing off and the tests would prove nothing.
    ASSERT_GT(op.queued(), 0);
    // A failed stop is the wanted result: it says that work was still left.
    EXPECT_FALSE(d.host().stop(0).ok());  // the bound stops the walk
    d.stop();
  }

  Directory d;
};

TEST_F(Interrupted, CheckFindsTheEntriesLeftAndRepairRemovesThemWithTheirLines) {
  cut_off_deletion();
  // The first entry ("Smith") went with the category; four stay, two of them with lines.
  Checked c = check(d.path(), false);
  ASSERT_OK(c.status);
  EXPECT_EQ(c.counts.findings, 4) << c.report;
  EXPECT_EQ(lines_with(c.report, "has no category"), 4) << c.report;
  // The quotes keep the search to the title as the report prints it.
  for (const char* title : {"\"Adams\"", "\"Baker\"", "\"Carter\"", "\"Dunn\""}) {
    EXPECT_EQ(lines_with(c.report, title), 1) << title << "\n" << c.report;
  }
  EXPECT_NE(c.report.find("qorzl check --repair"), std::string::npos) << c.report;
  EXPECT_EQ(c.counts.removed, 0);

  Checked r = check(d.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.findings, 4) << r.report;
  // Lines are not findings of their own here, because at the time of the check their entries still
  // exist. Removing Baker and Dunn takes their lines along, so 4 findings lead to 6 removals.
  EXPECT_EQ(r.counts.removed, 6) << r.report;  // four entries, two records of lines
  EXPECT_EQ(lines_with(r.report, "removed from qorzlrec.dat"), 4) << r.report;
  EXPECT_EQ(lines_with(r.report, "removed from qorzladd.dat"), 2) << r.report;

  Checked again = check(d.path(), false);
  EXPECT_EQ(again.counts.findings, 0) << again.report;
  // The neighbours are whole.
  std::vector<recnfo> ents = records<recnfo>(d.path(), kEntryFile);
  // "Doctors Two" begins with the deleted name, so a repair that matched by prefix would have
  // taken it as well.
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(str(ents[0].recnam), "Doc");
  EXPECT_EQ(str(ents[1].recnam), "Doctors Two");
  EXPECT_EQ(records<addnfo>(d.path(), kAddFile).size(), 2u);
  EXPECT_EQ(records<catnfo>(d.path(), kCategoryFile).size(), 2u);
}

TEST_F(Interrupted, BesideARunningHostCheckReadsAndRepairIsRefused) {
  cut_off_deletion();
  // Starting again does not finish the deletion: the check still finds the four orphans.
  d.restart();
  Checked c = check(d.path(), false);
  ASSERT_OK(c.status);
  EXPECT_EQ(c.counts.findings, 4) << c.report;
  Checked r = check(d.path(), true);
  EXPECT_EQ(r.status.code(), Status::Code::busy) << r.status.message();
  // The four orphans and the neighbours' two entries are all still there, so the refused repair
  // removed none.
  EXPECT_EQ(d.entries().size(), 6u);
}

TEST(Check, LinesWithoutAnEntryAreFoundAndRemoved) {
  TempDir dir;
  insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("Doctors", "A", "M", 1)});
  insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Doctors", "Adams", "1", "")});
  // One orphan has a real category but an unknown title, the other a known title under an unknown
  // category. Lines belong to an entry only when both parts match.
  std::vector<int32_t> pos = insert(
      dir.path(), kAddFile,
      std::vector<addnfo>{lines("Doctors", "Adams", {"kept"}), lines("Doctors", "Gone", {"x"}),
                          lines("Nowhere", "Adams", {"y"})});
  Checked c = check(dir.path(), false);
  EXPECT_EQ(c.counts.findings, 2) << c.report;
  EXPECT_EQ(lines_with(c.report, "belong to no entry"), 2) << c.report;
  EXPECT_EQ(lines_with(c.report, "position " + std::to_string(pos[1])), 1) << c.report;

  Checked r = check(dir.path(), true);
  EXPECT_EQ(r.counts.removed, 2) << r.report;
  std::vector<addnfo> left = records<addnfo>(dir.path(), kAddFile);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(str(left[0].infol1), "kept");
}

// Records the module would never write, put straight into the files; the repair leaves
// every one of them alone.
TEST(Check, CollidingKeysAreReportedAndNeverRemoved) {
  TempDir dir;
  // "Doctors" is put between the two that collide, so the check has to find them by key and not as
  // neighbours in position.
  std::vector<int32_t> cats = insert(
      dir.path(), kCategoryFile,
      std::vector<catnfo>{category("Plumbers", "A", "M", 0), category("Doctors", "A", "M", 0),
                          category("PLUMBERS", "B", "N", 1)});
  std::vector<int32_t> ents = insert(
      dir.path(), kEntryFile,
      std::vector<recnfo>{entry("Doctors", "Adams", "1", ""), entry("DOCTORS", "ADAMS", "2", ""),
                          entry("doctors", "adams", "3", "")});
  insert(dir.path(), kAddFile,
         std::vector<addnfo>{lines("Doctors", "Adams", {"a"}), lines("Doctors", "ADAMS", {"b"})});
  // The repair is asked for at once, and it succeeds although it leaves all the collisions in
  // place.
  Checked c = check(dir.path(), true);
  ASSERT_OK(c.status);
  // A shared key is one finding however many records share it: two categories, three entries and
  // two records of lines give 3, not 7.
  EXPECT_EQ(c.counts.findings, 3) << c.report;
  EXPECT_NE(c.report.find("qorzlcat.dat: the records at positions " + std::to_string(cats[0]) +
                          " and " + std::to_string(cats[2]) + " share key 0 \"PLUMBERS\""),
            std::string::npos)
      << c.report;
  // Three positions are listed as "a, b and c", where two are joined by "and" alone.
  EXPECT_NE(c.report.find("qorzlrec.dat: the records at positions " + std::to_string(ents[0]) +
                          ", " + std::to_string(ents[1]) + " and " + std::to_string(ents[2]) +
                          " share key 1"),
            std::string::npos)
      << c.report;
  EXPECT_NE(c.report.find("qorzladd.dat: the records at positions"), std::string::npos) << c.report;
  EXPECT_EQ(c.counts.removed, 0);
  EXPECT_EQ(records<catnfo>(dir.path(), kCategoryFile).size(), 3u);
  EXPECT_EQ(records<recnfo>(dir.path(), kEntryFile).size(), 3u);
  EXPECT_EQ(records<addnfo>(dir.path(), kAddFile).size(), 2u);
}

// Names that the old fold (ASCII letters only) kept apart and the new one makes alike: the
// check waits for the refold, the repair does it, and the names are reported and kept.
TEST(Check, AnOldDirectoryIsRefoldedByTheRepairAndItsNewCollisionsReportedAndKept) {
  // The names differ in the case of ASCII letters and of the e-acute, \xC3\x89 against \xC3\xA9.
  // The old fold leaves the accented letter as it is, so the keys differ. The new one turns both
  // names into \xC3\xA9MILE PLOMBERIE, the key that the report quotes below.
  const std::string big = "\xC3\x89mile Plomberie", small = "\xC3\xA9mile plomberie";
  TempDir dir;
  insert(dir.path(), kCategoryFile,
         std::vector<catnfo>{category(big, "A", "M", 1), category(small, "A", "N", 0),
                             category("Doctors", "A", "M", 0)});
  std::vector<int32_t> ents = insert(
      dir.path(), kEntryFile,
      std::vector<recnfo>{entry(big, "\xC3\x89mile", "1", ""), entry(big, "Adams", "2", ""),
                          entry(big, "\xC3\xA9MILE", "3", ""), entry("Doctors", "Adams", "4", "")});
  insert(dir.path(), kAddFile, std::vector<addnfo>{lines(big, "\xC3\x89mile", {"l"})});
  // The files are turned into the old form after they are filled, and an empty string means that
  // it worked.
  for (const filedef& f : kDataFiles) ASSERT_EQ(btv::testing::make_version_1(dir / f.name), "");

  Checked c = check(dir.path(), false);
  ASSERT_OK(c.status);
  // There is one finding for each data file. The collisions are not among them, since under the
  // old fold these keys are still different.
  EXPECT_EQ(c.counts.findings, 3) << c.report;
  EXPECT_EQ(lines_with(c.report, "(fold version 1, ASCII letters only); the host refolds them when "
                                 "it starts, and so does qorzl check --repair"),
            3)
      << c.report;
  std::ostringstream out, report;
  // The export refuses keys of the old fold as well; the end of the test shows it working after
  // the repair.
  Status e = tools::export_directory(dir.path(), {}, out, report);
  EXPECT_EQ(e.code(), Status::Code::invalid);
  EXPECT_NE(e.message().find("qorzlcat.dat: its keys are not folded"), std::string::npos) << e.message();

  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(lines_with(r.report, ": keys refolded"), 3) << r.report;
  // The refold itself is not counted. What remains is one pair of categories and one pair of
  // entries; the two called "Adams" are in different categories and do not collide.
  EXPECT_EQ(r.counts.findings, 2) << r.report;
  EXPECT_EQ(lines_with(r.report, "share key 0 \"\xC3\xA9MILE PLOMBERIE\", which must be unique: \"" +
                                     big + "\" and \"" + small +
                                     "\" are one name when letter case is ignored; the repair leaves "
                                     "them as they are"),
            1)
      << r.report;
  EXPECT_EQ(lines_with(r.report, "qorzlrec.dat: the records at positions " + std::to_string(ents[0]) +
                                     " and " + std::to_string(ents[2]) + " share key 1"),
            1)
      << r.report;
  EXPECT_NE(r.report.find("the records that share a unique key stay as they are\n"), std::string::npos)
      << r.report;
  EXPECT_EQ(r.counts.removed, 0);
  EXPECT_EQ(records<catnfo>(dir.path(), kCategoryFile).size(), 3u);
  EXPECT_EQ(records<recnfo>(dir.path(), kEntryFile).size(), 4u);

  Checked again = check(dir.path(), false);
  // Collisions that the repair keeps are found again by each later check, so a repaired directory
  // need not come down to 0 findings.
  EXPECT_EQ(again.counts.findings, 2) << again.report;
  EXPECT_NE(again.report.find("stay as they are, by the repair too\n"), std::string::npos) << again.report;
  EXPECT_NE(exported(dir.path()), "");
}

// Raw SQL, with check constraints ignored, stores 150 zero bytes where the file's records are 200,
// and gives the key columns by hand.
TEST(Check, ARecordOfTheWrongLengthIsReportedAndLeftAlone) {
  TempDir dir;
  insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("Doctors", "A", "M", 0)});
  // An orphan too, by its key; the repair still never touches a record it cannot read.
  sql(dir / "qorzlrec.dat",
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO records(rec, k0, k1) VALUES (zeroblob(150), CAST('GONE' AS BLOB),"
      " CAST('GONE_!!_X' AS BLOB));");
  Checked c = check(dir.path(), true);
  ASSERT_OK(c.status);
  // One record gives two findings: its length, and its key "GONE", which matches no category. The
  // name in the second comes from the key column, as the record itself holds only zeros.
  EXPECT_EQ(c.counts.findings, 2) << c.report;
  EXPECT_EQ(lines_with(c.report, "is 150 bytes long; this file's records are 200"), 1) << c.report;
  EXPECT_EQ(lines_with(c.report, "filed under \"GONE\", has no category"), 1) << c.report;
  EXPECT_EQ(c.counts.removed, 0);
}

TEST(Check, AKeyColumnThatLiesIsRefiledByTheRepairAndItsEntryKept) {
  TempDir dir;
  insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("Doctors", "A", "M", 0)});
  insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Doctors", "Adams", "1", "")});
  // By its column the category is "DENTISTS", so its entry looks like an orphan.
  sql(dir / "qorzlcat.dat", "UPDATE records SET k0 = CAST('DENTISTS' AS BLOB);");
  Checked c = check(dir.path(), false);
  ASSERT_OK(c.status);
  // One finding is for the wrong column, the other for Adams, whose category cannot be found under
  // "DOCTORS".
  EXPECT_EQ(c.counts.findings, 2) << c.report;
  EXPECT_EQ(lines_with(c.report, "is filed under key 0 \"DENTISTS\", but its field folds to "
                                 "\"DOCTORS\""),
            1)
      << c.report;
  EXPECT_TRUE(c.report.ends_with("; qorzl check --repair recomputes the key columns from their "
                                 "records and removes the entries without a category and the "
                                 "lines without an entry\n"))
      << c.report;

  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  // The columns must be recomputed before orphans are looked for. In the other order Adams would
  // be removed, although the category's record still says "Doctors".
  EXPECT_EQ(r.counts.refiled, 1) << r.report;
  EXPECT_EQ(r.counts.removed, 0) << r.report;
  EXPECT_EQ(records<recnfo>(dir.path(), kEntryFile).size(), 1u);
  // The host finds the category by its name again.
  std::unique_ptr<btv::File> f;
  ASSERT_OK(btv::File::open(dir / kCategoryFile.name, kCategoryFile.reclen, {}, &f));
  catnfo found{};
  // The small letters show that the lookup goes through the refiled key, which is folded, and not
  // through the name as stored.
  EXPECT_TRUE(f->get(&found, "doctors", 0, 5)) << f->last_error().message();
  EXPECT_EQ(str(found.catnam), "Doctors");
}

TEST(Check, RefusesADirectoryWithAForeignFile) {
  TempDir dir;
  std::filesystem::remove(dir / "qorzladd.dat");
  // The new file is a valid SQLite database, but its only table is not the one a data file has.
  sql(dir / "qorzladd.dat", "CREATE TABLE t(x);");
  Checked c = check(dir.path(), false);
  // A file of the wrong kind makes the check itself fail, with the file named in the status, and
  // is not counted as a finding.
  EXPECT_FALSE(c.status.ok());
  EXPECT_NE(c.status.message().find("qorzladd.dat"), std::string::npos) << c.status.message();
}

}  // namespace
}  // namespace qorzl::test
