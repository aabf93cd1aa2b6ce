// The check of text that is not UTF-8 and its repair: every bad field named, rewritten with
// U+FFFD and cut to its field, keys kept tied (a category's new name reaches its entries and
// their lines), collisions left alone with all tied to them, and a repair cut short completed.
#include "tests/tools/bad_bytes.h"
#include "tests/tools/tools_test.h"

namespace qorzl::test {
namespace {

std::string at(int32_t pos) { return " at position " + std::to_string(pos) + ", "; }

TEST(CheckText, NamesEachRecordAndItsFields) {
  TempDir dir;
  const BadBytes b = put_bad_bytes(dir.path());
  Checked c = check(dir.path(), false);
  ASSERT_OK(c.status);
  const std::string expected[] = {
      "qorzlcat.dat: the category" + at(b.cats[0]) +
          "\"Caf\\x82\", holds text that is not UTF-8 in catnam\n",
      "qorzlcat.dat: the category" + at(b.cats[1]) +
          "\"Doctors\", holds text that is not UTF-8 in key2mod and modnam\n",
      "qorzlrec.dat: the entry" + at(b.ents[0]) +
          "\"Caf\\x82\" / \"Adams\", holds text that is not UTF-8 in recnam and dupkey\n",
      "qorzlrec.dat: the entry" + at(b.ents[1]) +
          "\"CAF\\x82\" / \"B\\xe9ker\", holds text that is not UTF-8 in recnam, dupkey and "
          "title\n",
      "qorzlrec.dat: the entry" + at(b.ents[2]) +
          "\"Doctors\" / \"Zed\", holds text that is not UTF-8 in phone and notemsg\n",
      "qorzladd.dat: the lines" + at(b.adds[0]) +
          "for \"caf\\x82_!!_adams\", hold text that is not UTF-8 in dupkey\n",
      "qorzladd.dat: the lines" + at(b.adds[1]) +
          "for \"Caf\\x82_!!_B\\xe9ker\", hold text that is not UTF-8 in dupkey and infol1\n",
      "qorzladd.dat: the lines" + at(b.adds[2]) +
          "for \"Doctors_!!_Zed\", hold text that is not UTF-8 in infol4\n",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(c.report.find(line), std::string::npos) << line << "---\n" << c.report;
  }
  EXPECT_EQ(c.counts.findings, 8) << c.report;
  EXPECT_TRUE(c.report.ends_with(
      "check: 8 findings; qorzl check --repair rewrites text that is not UTF-8 with U+FFFD\n"))
      << c.report;
  EXPECT_EQ(c.counts.rewritten, 0);
  EXPECT_EQ(str(read_at<catnfo>(dir.path(), kCategoryFile, b.cats[0]).catnam), "Caf\x82");
}

TEST(CheckText, RepairRewritesEveryFieldAndKeepsTheKeysTied) {
  TempDir dir;
  const BadBytes b = put_bad_bytes(dir.path());
  const catnfo clean_cat = read_at<catnfo>(dir.path(), kCategoryFile, b.cats[2]);
  const recnfo clean_ent = read_at<recnfo>(dir.path(), kEntryFile, b.ents[3]);
  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.findings, 8) << r.report;
  EXPECT_EQ(r.counts.rewritten, 8) << r.report;
  EXPECT_EQ(r.counts.removed, 0);
  EXPECT_EQ(r.counts.left, 0);
  EXPECT_EQ(lines_with(r.report, "rewrote in "), 8) << r.report;
  EXPECT_NE(r.report.find("rewrote in qorzladd.dat at position " + std::to_string(b.adds[2]) +
                          ": the lines for \"Doctors_!!_Zed\" (infol4)\n"),
            std::string::npos)
      << r.report;
  EXPECT_NE(r.report.find("rewrote in qorzlrec.dat at position " + std::to_string(b.ents[1]) +
                          ": the entry \"CAF\\x82\" / \"B\\xe9ker\" (recnam, dupkey and title), "
                          "now \"CAF" + R + "\" / \"B" + R + "ker\"\n"),
            std::string::npos)
      << r.report;

  const catnfo caf = read_at<catnfo>(dir.path(), kCategoryFile, b.cats[0]);
  EXPECT_EQ(str(caf.catnam), "Caf" + R);
  const catnfo doc = read_at<catnfo>(dir.path(), kCategoryFile, b.cats[1]);
  EXPECT_EQ(str(doc.key2see), "DIRECTORY");
  EXPECT_EQ(str(doc.key2mod), "ED" + R);
  EXPECT_EQ(str(doc.modnam), "M" + R + "ller");
  EXPECT_EQ(doc.allowad, 1);
  const recnfo e0 = read_at<recnfo>(dir.path(), kEntryFile, b.ents[0]);
  EXPECT_EQ(str(e0.recnam), "Caf" + R);
  EXPECT_EQ(str(e0.dupkey), "Caf" + R + "_!!_Adams");
  const recnfo e1 = read_at<recnfo>(dir.path(), kEntryFile, b.ents[1]);
  EXPECT_EQ(str(e1.recnam), "CAF" + R);
  EXPECT_EQ(str(e1.title), "B" + R + "ker");
  EXPECT_EQ(str(e1.dupkey), "CAF" + R + "_!!_B" + R + "ker");
  const recnfo e2 = read_at<recnfo>(dir.path(), kEntryFile, b.ents[2]);
  EXPECT_EQ(str(e2.phone), "5" + R + R);
  EXPECT_EQ(str(e2.notemsg), "n" + R + R + R + R);
  EXPECT_EQ(str(read_at<addnfo>(dir.path(), kAddFile, b.adds[0]).dupkey), "caf" + R + "_!!_adams");
  const addnfo a1 = read_at<addnfo>(dir.path(), kAddFile, b.adds[1]);
  EXPECT_EQ(str(a1.dupkey), "Caf" + R + "_!!_B" + R + "ker");
  EXPECT_EQ(str(a1.infol1), "l" + R);
  EXPECT_EQ(str(read_at<addnfo>(dir.path(), kAddFile, b.adds[2]).infol4), R + R + R);
  const catnfo cat_after = read_at<catnfo>(dir.path(), kCategoryFile, b.cats[2]);
  const recnfo ent_after = read_at<recnfo>(dir.path(), kEntryFile, b.ents[3]);
  EXPECT_EQ(std::memcmp(&cat_after, &clean_cat, sizeof clean_cat), 0);
  EXPECT_EQ(std::memcmp(&ent_after, &clean_ent, sizeof clean_ent), 0);

  // Every entry still has its category and every line its entry.
  Checked again = check(dir.path(), false);
  EXPECT_EQ(again.counts.findings, 0) << again.report;
  EXPECT_NE(exported(dir.path()), "");
}

// Substitution makes a text longer; the repair cuts it to its field at a character's end,
// and builds the composite keys from the parts as cut, so entry and lines stay tied.
TEST(CheckText, RepairCutsToTheFieldWithoutSplittingACharacter) {
  TempDir dir;
  const std::string name = std::string(26, 'x') + "\x82\x82yy";  // 30 bytes
  const std::string title = std::string(29, 't') + "\x82";       // 30 bytes
  insert(dir.path(), kCategoryFile, std::vector<catnfo>{category(name, "K", "M", 1)});
  std::vector<int32_t> e = insert(dir.path(), kEntryFile,
                                  std::vector<recnfo>{entry(name, title, "1", "")});
  std::vector<int32_t> a = insert(
      dir.path(), kAddFile,
      std::vector<addnfo>{lines(name, title, {std::string(37, 'i') + "\x82"})});
  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.rewritten, 3) << r.report;

  const std::string cut_name = std::string(26, 'x') + R;  // the second U+FFFD does not fit
  const std::string cut_title(29, 't');
  const recnfo ent = read_at<recnfo>(dir.path(), kEntryFile, e[0]);
  EXPECT_EQ(str(ent.recnam), cut_name);
  EXPECT_EQ(str(ent.title), cut_title);
  EXPECT_EQ(str(ent.dupkey), cut_name + kJoint + cut_title);
  const addnfo add = read_at<addnfo>(dir.path(), kAddFile, a[0]);
  EXPECT_EQ(str(add.dupkey), cut_name + kJoint + cut_title);
  EXPECT_EQ(str(add.infol1), std::string(37, 'i'));
  EXPECT_EQ(str(records<catnfo>(dir.path(), kCategoryFile).at(0).catnam), cut_name);
  Checked again = check(dir.path(), false);
  EXPECT_EQ(again.counts.findings, 0) << again.report;
}

// Rewrites that would give a unique key twice: those records stay as they were, with every
// record tied to them by key, so no orphan appears; the others are rewritten.
TEST(CheckText, RepairLeavesCollidingRecordsAloneWithAllTiedToThem) {
  struct Row {
    const char* name;
    void (*put)(const std::filesystem::path&);
    int64_t left;
    int64_t rewritten;
    const char* why;  // the reason of each record that collides (the rest are tied to them)
    int collided;
  };
  const Row rows[] = {
      {"two bad names become one",
       [](const std::filesystem::path& d) {
         insert(d, kCategoryFile,
                std::vector<catnfo>{category("Caf\x82", "K", "M", 1),
                                    category("Caf\x83", "K", "M", 1),
                                    category("Zoo", "K", "M\xff", 0)});
         insert(d, kEntryFile,
                std::vector<recnfo>{entry("Caf\x82", "A", "1", ""),
                                    entry("caf\x83", "B", "2", "")});
         insert(d, kAddFile,
                std::vector<addnfo>{lines("Caf\x82", "A", {"a"}), lines("Caf\x83", "B", {"b"})});
       },
       6, 1, "would also be that of the record at position", 2},
      {"a bad name becomes one that exists",
       [](const std::filesystem::path& d) {
         insert(d, kCategoryFile,
                std::vector<catnfo>{category("Caf\x82", "K", "M", 1),
                                    category("Caf" + R, "K", "M", 1)});
         insert(d, kEntryFile,
                std::vector<recnfo>{entry("Caf\x82", "A", "1", "n\xff"),
                                    entry("Caf" + R, "A", "2", "")});
       },
       2, 0, "is that of the record at position", 2},
      {"two titles become one",
       [](const std::filesystem::path& d) {
         insert(d, kCategoryFile, std::vector<catnfo>{category("Zoo", "K", "M", 1)});
         insert(d, kEntryFile,
                std::vector<recnfo>{entry("Zoo", "Gnu\x82", "1", ""),
                                    entry("Zoo", "GNU\x83", "2", ""),
                                    entry("Zoo", "Yak\x82", "3", "")});
         insert(d, kAddFile, std::vector<addnfo>{lines("Zoo", "Gnu\x82", {"g"})});
       },
       3, 1, "would also be that of the record at position", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.put(dir.path());
    Checked r = check(dir.path(), true);
    ASSERT_OK(r.status);
    EXPECT_EQ(r.counts.left, row.left) << r.report;
    EXPECT_EQ(r.counts.rewritten, row.rewritten) << r.report;
    EXPECT_EQ(lines_with(r.report, "left alone in "), row.left) << r.report;
    EXPECT_EQ(lines_with(r.report, row.why), row.collided) << r.report;
    EXPECT_EQ(r.counts.removed, 0) << r.report;
    // What is left still holds its bad bytes, and nothing lost its category or entry.
    Checked again = check(dir.path(), false);
    EXPECT_EQ(again.counts.findings, row.left) << again.report;
    EXPECT_EQ(lines_with(again.report, "has no category"), 0) << again.report;
    EXPECT_EQ(lines_with(again.report, "belong to no entry"), 0) << again.report;
  }
}

// The rewrites go to one file after another, lines first: a repair cut short between them
// leaves children already rewritten beside parents that are not. They are no orphans; the
// next repair completes them.
TEST(CheckText, ARepairCutShortIsCompletedByTheNext) {
  TempDir dir;
  // Caf: the entry and its lines were rewritten, the category not. Bar: only the lines were.
  std::vector<int32_t> c = insert(
      dir.path(), kCategoryFile,
      std::vector<catnfo>{category("Caf\x82", "K", "M", 1), category("Bar\x82", "K", "M", 1)});
  insert(dir.path(), kEntryFile,
         std::vector<recnfo>{entry("Caf" + R, "Adams", "1", ""),
                             entry("Bar\x82", "Baker", "2", "")});
  insert(dir.path(), kAddFile,
         std::vector<addnfo>{lines("Caf" + R, "Adams", {"a"}), lines("Bar" + R, "Baker", {"b"})});

  Checked c1 = check(dir.path(), false);
  ASSERT_OK(c1.status);
  EXPECT_EQ(c1.counts.findings, 5) << c1.report;  // 3 texts, 2 children waiting for parents
  EXPECT_EQ(lines_with(c1.report, "has no category by its key; the category \"Caf\\x82\" at "
                                  "position " + std::to_string(c[0]) + " takes that key"),
            1)
      << c1.report;
  EXPECT_EQ(lines_with(c1.report, "belong to no entry by their key; the entry \"Bar\\x82\" / "
                                  "\"Baker\""),
            1)
      << c1.report;
  EXPECT_EQ(lines_with(c1.report, "has no category:"), 0) << c1.report;

  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.removed, 0) << r.report;
  EXPECT_EQ(r.counts.rewritten, 3) << r.report;
  Checked again = check(dir.path(), false);
  EXPECT_EQ(again.counts.findings, 0) << again.report;
  EXPECT_EQ(records<recnfo>(dir.path(), kEntryFile).size(), 2u);
  EXPECT_EQ(records<addnfo>(dir.path(), kAddFile).size(), 2u);
}

TEST(CheckText, OrphansWithBadBytesAreRemovedNotRewritten) {
  TempDir dir;
  insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Gone\x82", "X", "1", "")});
  insert(dir.path(), kAddFile, std::vector<addnfo>{lines("Gone\x82", "X", {"x"})});
  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.findings, 3) << r.report;  // the entry's text, its category, its lines' text
  EXPECT_EQ(r.counts.removed, 2) << r.report;
  EXPECT_EQ(r.counts.rewritten, 0) << r.report;
  EXPECT_EQ(lines_with(r.report, "removed from qorzlrec.dat"), 1) << r.report;
  EXPECT_EQ(check(dir.path(), false).counts.findings, 0);
}

// The category "Plumbers" filed as "DENTISTS", so that its entry looks orphaned: the repair
// files it under its name first, and then rewrites the text as ever, removing nothing.
TEST(CheckText, AKeyColumnThatLiesIsRefiledBeforeTheRewrites) {
  TempDir dir;
  const BadBytes b = put_bad_bytes(dir.path());
  sql(dir / "qorzlcat.dat", "UPDATE records SET k0 = CAST('DENTISTS' AS BLOB) WHERE pos = " +
                                std::to_string(b.cats[2]));
  Checked r = check(dir.path(), true);
  ASSERT_OK(r.status);
  EXPECT_EQ(r.counts.refiled, 1) << r.report;
  EXPECT_EQ(r.counts.removed, 0) << r.report;
  EXPECT_EQ(r.counts.rewritten, 8) << r.report;
  EXPECT_EQ(str(read_at<catnfo>(dir.path(), kCategoryFile, b.cats[0]).catnam), "Caf" + R);
  EXPECT_EQ(check(dir.path(), false).counts.findings, 0);
}

}  // namespace
}  // namespace qorzl::test
