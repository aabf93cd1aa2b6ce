// Editing a category: choosing it by name or number, the edit menu, the new values, and the
// save, also after another operator deleted the category.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

// Drives the category editor from the operator's side and checks both what is printed and what
// ends up in the file. The constructor stores one category and leaves the operator at its edit
// menu, substate 33, with the output already taken. Each fixture test then types lines and
// compares the next take() with the message numbers or the full menu. Saved results are read back
// through d.categories(), since the menu shows edits that are not yet stored.
class CategoryEdit : public People {
 protected:
  CategoryEdit() {
    d.put_category("Doctors List", "SEE", "USE", "MOD", "Dr Who", 1);
    op.type("e");
    op.type("Doctors List");
    EXPECT_EQ(op.take_numbers(), (std::vector<int>{32, 33}));
  }

  static Shown menu(const char* see, const char* use, const char* mod, const char* modnam,
                    const char* allow) {
    return {33, {"Doctors List", see, use, mod, modnam, allow}};
  }
  // Initialised before the constructor body runs, so it can't depend on the stored category; the
  // literals must match those passed to put_category, where the final 1 shows as "Yes".
  const Shown unchanged = menu("SEE", "USE", "MOD", "Dr Who", "Yes");
};

TEST_F(CategoryEdit, ChangesAllFieldsButTheNameAndSaves) {
  // The second value has 20 letters and comes back as the first 15, in capitals. The fourth loses
  // its extra blanks and gains capitals.
  const std::pair<const char*, const char*> changes[] = {
      {"1", "new see"}, {"2", "abcdefghijklmnopqrst"}, {"3", "m-1"}, {"4", "dr   no"},
      {"5", "no"}};
  for (const auto& [command, value] : changes) {
    op.type(command);
    // Command n is answered by message 33 + n, so "1" gives 34 and "5" gives 38.
    EXPECT_EQ(op.take_numbers(), (std::vector<int>{33 + std::atoi(command)}));
    op.type(value);
    EXPECT_EQ(op.take_numbers(), (std::vector<int>{33}));
    EXPECT_EQ(op.substate(), 33);
  }
  op.type("?");
  EXPECT_EQ(op.take(),
            std::vector<Shown>{menu("NEW SEE", "ABCDEFGHIJKLMNO", "M-1", "Dr No", "No")});
  op.type("s");
  EXPECT_EQ(op.take_numbers(), kOpMenu);
  EXPECT_EQ(op.substate(), 1);
  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(str(cats[0].catnam), "Doctors List");
  EXPECT_EQ(str(cats[0].key2see), "NEW SEE");
  EXPECT_EQ(str(cats[0].key2use), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(str(cats[0].key2mod), "M-1");
  EXPECT_EQ(str(cats[0].modnam), "Dr No");
  EXPECT_EQ(cats[0].allowad, 0);
}

TEST_F(CategoryEdit, EmptyLineOrXKeepsTheValue) {
  // Nothing is reset between the 15 combinations, so a value that slipped through would also spoil
  // the menus that follow.
  for (const char* command : {"1", "2", "3", "4", "5"}) {
    for (const char* keep : {"", "x", "X and more"}) {
      SCOPED_TRACE(std::string(command) + " '" + keep + "'");
      op.type(command);
      op.take();
      op.type(keep);
      EXPECT_EQ(op.take(), std::vector<Shown>{unchanged});
      EXPECT_EQ(op.substate(), 33);
    }
  }
}

TEST_F(CategoryEdit, MenuShowsItselfForAnyOtherWord) {
  // "0" and "6" lie just outside the field numbers, and "save" shows that a word merely starting
  // with s does not save.
  for (const char* line : {"", "?", "6", "save", "0"}) {
    SCOPED_TRACE(line);
    op.type(line);
    EXPECT_EQ(op.take(), std::vector<Shown>{unchanged});
    EXPECT_EQ(op.substate(), 33);
  }
}

TEST_F(CategoryEdit, XDropsTheChangesAndSWithoutChangesRewritesTheSame) {
  const std::vector<catnfo> before = d.categories();
  op.type("1");
  op.type("other");
  op.type("5");
  op.type("no");
  op.type("x");
  // 34 and 38 are the value prompts, each followed by the menu 33; the x then prints the top menu
  // 8, 9, 11.
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{34, 33, 38, 33, 8, 9, 11}));
  op.type("e");
  op.type("doctors list");
  op.type("s");
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{32, 33, 8, 9, 11}));
  const std::vector<catnfo> after = d.categories();
  ASSERT_EQ(after.size(), 1u);
  // Compares the whole record, including bytes after each string's terminator, so the dropped
  // "other" and "no" must leave no trace.
  EXPECT_EQ(std::memcmp(&before[0], &after[0], sizeof(catnfo)), 0);
}

// The save finds nothing: no record is created, and the top menu comes twice.
TEST_F(CategoryEdit, SaveAfterAnotherOperatorDeletedTheCategory) {
  Person& other = d.user("Other", {"DIRECTORY", "DIROP"});
  other.enter();
  other.type("d");
  other.type("Doctors List");
  other.type("yes");
  // The category has no entries, so the deletion is complete with the answer and needs no d.run().
  EXPECT_EQ(only(other.take(), 31).size(), 1u);
  op.type("4");
  op.type("Someone Else");
  op.take();
  op.type("s");
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{8, 9, 11, 8, 9, 11}));
  EXPECT_EQ(op.substate(), 1);
  EXPECT_TRUE(d.categories().empty());
}

// The name typed at the edit prompt is normalised before the lookup; at the select and
// delete prompts it is looked up as typed.
TEST(CategoryNameLookup, NormalisedOnlyAtTheEditPrompt) {
  struct Row {
    const char* prompt;
    const char* typed;
    int shown;  // first message after the prompt's own
  };
  // The four blanks are found only by "e", while a difference in case alone is found at all three
  // prompts.
  const Row rows[] = {
      {"e", "doctors    list", 33}, {"s", "doctors    list", 28}, {"d", "doctors    list", 28},
      {"e", "dOCTORS list", 33},    {"s", "dOCTORS list", 40},    {"d", "dOCTORS list", 29},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.prompt) + " " + row.typed);
    Directory d;
    Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
    d.put_category("Doctors List", "DIRECTORY", "DIRECTORY", "MOD", "Dr Who", 0);
    op.enter();
    op.take();
    op.type(row.prompt);
    op.type(row.typed);
    std::vector<Shown> shown = op.take();
    ASSERT_GE(shown.size(), 2u);
    // shown[0] is the prompt itself: 32, 39 or 27.
    EXPECT_EQ(shown[1].msgno, row.shown);
    if (row.shown != 28) {
      EXPECT_EQ(shown[1].values.at(0), "Doctors List");
    }
  }
}

// By number a category must be seen (to be counted) and usable; by name neither is asked.
TEST(CategoryEditChoice, ByNumberNeedsSeeAndUseKeysByNameNeither) {
  Directory d;
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  d.put_category("Alpha", "DIRECTORY", "DIRECTORY", "M", "Ann", 0);
  d.put_category("Closed", "DIRECTORY", "SECRET", "M", "Cid", 0);
  d.put_category("Hidden", "SECRET", "SECRET", "M", "Hal", 0);
  op.enter();
  op.take();
  struct Row {
    const char* typed;
    std::vector<Shown> shown;
  };
  // Closed is counted as 2 but can't be used, and Hidden is not counted, so 3 is past the end;
  // both give 28.
  const Row rows[] = {
      {"1", {{33, {"Alpha", "DIRECTORY", "DIRECTORY", "M", "Ann", "No"}}}},
      {"2", {{28, {}}, {11, {}}}},
      {"3", {{28, {}}, {11, {}}}},
      {"Closed", {{33, {"Closed", "DIRECTORY", "SECRET", "M", "Cid", "No"}}}},
      {"hidden", {{33, {"Hidden", "SECRET", "SECRET", "M", "Hal", "No"}}}},
      {"Nowhere", {{28, {}}, {11, {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    op.type("e");
    op.take();
    op.type(row.typed);
    // A number is resolved by a walk over the categories in cycles, so the result is not printed
    // until these have run.
    d.run();
    EXPECT_EQ(op.take(), row.shown);
    // A successful choice stays in the edit menu, where the next row's "e" would not open the
    // prompt.
    if (op.substate() == 33) op.type("x");
    op.take();
    EXPECT_EQ(op.substate(), 1);
  }
}

}  // namespace
}  // namespace qorzl::test
