// Choosing a category at the select prompt: by running number, by name, and the commands that
// take precedence over both.
#include <string>
#include <vector>

#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

// Bravo is hidden but usable, Charlie is seen but closed, the others may be seen and used.
class CategorySelect : public People {
 protected:
  CategorySelect() {
    d.put_category("Alpha", "DIRECTORY", "DIRECTORY", "MODS", "Ann", 0);
    d.put_category("Bravo", "SECRET", "DIRECTORY", "MODS", "Bob", 1);
    d.put_category("Charlie", "DIRECTORY", "SECRET", "MODS", "Cid", 0);
    d.put_category("Delta", "DIRECTORY", "DIRECTORY", "DIRECTORY", "Dee", 1);
    d.put_category("Echo Foxtrot", "DIRECTORY", "DIRECTORY", "MODS", "Eve", 0);
    d.put_category("Abcdefghijklmnopqrstuvwxyz1234", "DIRECTORY", "DIRECTORY", "MODS", "Long",
                   0);
  }

  // Types the line at the select prompt and runs the walk it starts, if any.
  std::vector<Shown> pick(const std::string& line, int* cycles = nullptr) {
    usr.type("s");
    EXPECT_EQ(usr.take_numbers(), (std::vector<int>{39}));
    usr.type(line);
    int n = d.run();
    if (cycles) *cycles = n;
    return usr.take();
  }
};

TEST_F(CategorySelect, ByRunningNumber) {
  // Numbers in key order: 1 Abcdefg.., 2 Alpha, 3 Charlie, 4 Delta, 5 Echo Foxtrot.
  struct Row {
    const char* typed;
    std::vector<Shown> shown;
    int cycles;  // one per category up to the one numbered, one more to fetch it
  };
  const Row rows[] = {
      {"2", {{40, {"Alpha", "Ann"}}, {41, {}}}, 2},
      {"02", {{40, {"Alpha", "Ann"}}, {41, {}}}, 2},
      {"3", {{28, {}}, {10, {}}}, 4},  // seen, not usable
      {"4", {{40, {"Delta", "Dee"}}, {43, {}}, {42, {}}}, 5},
      {"0", {{28, {}}, {10, {}}}, 6},  // the whole file is walked
      {"6", {{28, {}}, {10, {}}}, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    int cycles = 0;
    EXPECT_EQ(pick(row.typed, &cycles), row.shown);
    EXPECT_EQ(cycles, row.cycles);
    if (row.shown.front().msgno == 40) {
      EXPECT_EQ(usr.substate(), 40);
      EXPECT_EQ(str(usr.area().catnam), row.shown.front().values[0]);
      EXPECT_EQ(str(usr.area().poskey), row.shown.front().values[0]);
      usr.type("x");
      usr.take();
    }
    EXPECT_EQ(usr.substate(), 1);
  }
}

TEST_F(CategorySelect, ByNameAsTyped) {
  struct Row {
    const char* typed;
    const char* entered;  // nullptr: message 28
  };
  const Row rows[] = {
      {"Alpha", "Alpha"},
      {"aLPHA", "Alpha"},  // keys fold letter case; the stored name is what is kept
      {"Bravo", "Bravo"},  // hidden from listings, but usable by name
      {"Charlie", nullptr},
      {"Zulu", nullptr},
      {"echo foxtrot", "Echo Foxtrot"},
      {"Echo   Foxtrot", nullptr},  // not normalised before the lookup
      {"Abcdefghijklmnopqrstuvwxyz1234567", "Abcdefghijklmnopqrstuvwxyz1234"},  // cut to 30
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    std::vector<Shown> shown = pick(row.typed);
    if (row.entered) {
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.front().msgno, 40);
      EXPECT_EQ(shown.front().values.at(0), row.entered);
      EXPECT_EQ(str(usr.area().catnam), row.entered);
      EXPECT_EQ(str(usr.area().poskey), row.entered);
      EXPECT_EQ(usr.substate(), 40);
      usr.type("x");
      usr.take();
    } else {
      EXPECT_EQ(numbers(shown), (std::vector<int>{28, 10}));
      EXPECT_EQ(usr.substate(), 1);
    }
  }
}

TEST_F(CategorySelect, PickedCategoryGoneBeforeItIsFetched) {
  usr.type("s");
  usr.type("2");  // counts Abcdefg.. as 1
  usr.step();     // Alpha gets 2
  op.type("d");
  op.type("Alpha");
  op.type("yes");
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{27, 29, 31, 11}));
  usr.take();
  usr.step();
  EXPECT_EQ(usr.take_numbers(), (std::vector<int>{28, 10}));
  EXPECT_EQ(usr.substate(), 1);
  EXPECT_EQ(usr.queued(), 0);
}

TEST(CategorySelectEmpty, EmptyOrInvisibleFile) {
  Directory d;
  Person& usr = d.user("Usr", {"DIRECTORY"});
  usr.enter();
  usr.take();
  usr.type("s");
  usr.type("5");
  EXPECT_EQ(usr.take_numbers(), (std::vector<int>{39, 13, 10}));
  EXPECT_EQ(usr.queued(), 0);
  EXPECT_EQ(usr.substate(), 1);

  d.put_category("Alpha", "SECRET", "DIRECTORY", "MODS", "Ann", 0);
  d.put_category("Bravo", "SECRET", "DIRECTORY", "MODS", "Bob", 0);
  usr.type("s");
  usr.type("1");
  d.run();
  EXPECT_EQ(usr.take_numbers(), (std::vector<int>{39, 13, 10}));
  EXPECT_EQ(usr.substate(), 1);
}

// A first word of digits is a number and "x" or "?" a command, whatever the category names.
TEST(CategorySelectWords, CommandsAndNumbersComeBeforeNames) {
  Directory d;
  Person& usr = d.user("Usr", {"DIRECTORY"});
  d.put_category("123", "DIRECTORY", "DIRECTORY", "MODS", "Num", 0);
  d.put_category("X Files", "DIRECTORY", "DIRECTORY", "MODS", "Mul", 0);
  usr.enter();
  usr.take();
  struct Row {
    const char* typed;
    std::vector<int> shown;
    int16_t substate;
  };
  const Row rows[] = {
      {"123", {28, 10}, 1},  // number 123 of two
      {"X Files", kUserMenu, 1},
      {"", kUserMenu, 1},
      {"? X Files", {14, 15, 15, 16, 39}, 39},
      {"1", {40, 41}, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    if (usr.substate() != 39) usr.type("s");
    usr.take();
    usr.type(row.typed);
    d.run();
    EXPECT_EQ(usr.take_numbers(), row.shown);
    EXPECT_EQ(usr.substate(), row.substate);
  }
  EXPECT_EQ(str(usr.area().catnam), "123");
}

}  // namespace
}  // namespace qorzl::test
