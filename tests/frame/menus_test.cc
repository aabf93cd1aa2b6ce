// The entry test, the top menu and the category menu as tables of (line, keys held) ->
// messages printed and substate after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/substab.h"
#include "tests/kit/driver.h"

namespace qorzl {
namespace {

using test::Directory;
using test::Person;

// Checks what each menu answers to one typed line, given the keys held and what the directory
// contains. Each case builds its own Directory, brings a user to the menu, drops the messages
// printed on the way with take(), types the line and compares message numbers and substate. The
// last number is usually the prompt, which shows the rights held: 10 or 11 at the top menu, 41 or
// 42 in a category. These two key sets differ in DIROP, which makes the user an operator.
const std::vector<std::string> kUser = {"DIRECTORY"};
const std::vector<std::string> kOper = {"DIRECTORY", "DIROP"};

// DIROP adds operator rights but does not open the door by itself, while SYSOP alone gives both. A
// user turned away is left at ARRIVE, outside the module.
TEST(Entry, KeyHoldersGetTheTopMenuOthersMessage7AndAreHandedBack) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<int> shown;
    bool stays;
  } cases[] = {
      {{"DIRECTORY"}, {8, 10}, true},
      {{"DIRECTORY", "DIROP"}, {8, 9, 11}, true},
      {{"SYSOP"}, {8, 9, 11}, true},
      {{"DIROP"}, {7}, false},
      {{}, {7}, false},
  };
  for (const Case& c : cases) {
    Directory d;
    Person& u = d.user("U", c.keys);
    u.enter();
    EXPECT_EQ(u.take_numbers(), c.shown);
    EXPECT_EQ(u.in_module(), c.stays);
    EXPECT_EQ(u.substate(), c.stays ? TOPMNU : ARRIVE);
  }
}

TEST(Entry, MessageEightCarriesOneZero) {
  Directory d;
  Person& u = d.user("U", kUser);
  u.enter();
  auto shown = u.take();
  // The assertion ends the test on an empty result, so shown[0] below is not read out of range.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], (test::Shown{8, {"0"}}));
}

struct TopCase {
  const char* line;
  bool oper;
  // Decides whether l, d and e have something to work on; without a category they answer 13 and
  // open no dialogue.
  bool with_category;
  std::vector<int> shown;
  int16_t after;
};

class TopMenu : public ::testing::TestWithParam<TopCase> {};

TEST_P(TopMenu, AnswersItsCommands) {
  const TopCase& c = GetParam();
  Directory d;
  if (c.with_category) d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "DIROP", "Bob", 0);
  Person& u = d.user("U", c.oper ? kOper : kUser);
  u.enter();
  u.take();
  u.type(c.line);
  d.run();
  EXPECT_EQ(u.take_numbers(), c.shown) << "line \"" << c.line << "\"";
  EXPECT_EQ(u.substate(), c.after) << "line \"" << c.line << "\"";
  EXPECT_TRUE(u.in_module());
}

// The first word must match a command whole, in either letter case: "S whatever else" selects,
// while "sx" and "al" are unknown and answer 12. A user without DIROP gets that same 12 for a, d
// and e, so a refusal looks just like an unknown command. Rows ending in 17, 27, 32 or 39 have
// opened a dialogue, and their substate is its first step.
INSTANTIATE_TEST_SUITE_P(
    Table, TopMenu,
    ::testing::Values(
        TopCase{"", false, false, {8, 10}, TOPMNU}, TopCase{"", true, false, {8, 9, 11}, TOPMNU},
        TopCase{"?", false, false, {8, 10}, TOPMNU}, TopCase{"?", true, true, {8, 9, 11}, TOPMNU},
        TopCase{"s", false, false, {39}, SELCAT}, TopCase{"S whatever else", true, false, {39}, SELCAT},
        TopCase{"l", false, false, {13, 10}, TOPMNU}, TopCase{"l", true, false, {13, 11}, TOPMNU},
        TopCase{"l", false, true, {14, 15, 16, 10}, TOPMNU},
        TopCase{"a", true, false, {17}, ADCAT1}, TopCase{"a", false, false, {12, 10}, TOPMNU},
        TopCase{"d", true, false, {13, 11}, TOPMNU}, TopCase{"d", true, true, {27}, DLCAT1},
        TopCase{"d", false, true, {12, 10}, TOPMNU}, TopCase{"e", true, false, {13, 11}, TOPMNU},
        TopCase{"e", true, true, {32}, EDCAT1}, TopCase{"e", false, true, {12, 10}, TOPMNU},
        TopCase{"E", true, true, {32}, EDCAT1}, TopCase{"zz", false, false, {12, 10}, TOPMNU},
        TopCase{"zz", true, false, {12, 11}, TOPMNU}, TopCase{"sx", false, false, {12, 10}, TOPMNU},
        TopCase{"al", true, false, {12, 11}, TOPMNU}));

// The table's suite is registered as Table/TopMenu, so this plain TEST can use the name TopMenu
// without sharing its fixture. Nothing may stay queued for a user who has left.
TEST(TopMenu, XLeavesPrintingNothing) {
  for (const auto& keys : {kUser, kOper}) {
    Directory d;
    Person& u = d.user("U", keys);
    u.enter();
    u.take();
    u.type("x and more");
    EXPECT_TRUE(u.take().empty());
    EXPECT_FALSE(u.in_module());
    EXPECT_EQ(u.queued(), 0);
  }
}

struct CatCase {
  const char* line;
  bool moderator;
  bool with_entry;
  std::vector<int> shown;
  int16_t after;
};

class CategoryMenu : public ::testing::TestWithParam<CatCase> {};

TEST_P(CategoryMenu, AnswersItsCommands) {
  const CatCase& c = GetParam();
  Directory d;
  d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "MODS", "Bob", 0);
  if (c.with_entry) d.put_entry("Doctors", "Dr Who", "555-0100", "Tardis");
  std::vector<std::string> keys = kUser;
  // MODS matches the modify key given to the category above, so this one key makes the user its
  // moderator.
  if (c.moderator) keys.push_back("MODS");
  Person& u = d.user("U", keys);
  u.enter();
  u.type("s");
  u.type("Doctors");
  // Stops here if the selection failed, as the line would otherwise be answered by a different
  // menu.
  ASSERT_EQ(u.substate(), CATMNU);
  u.take();
  u.type(c.line);
  // A listing prints 45 and its first 47 when l is typed; the closing 49 and 41 come in a later
  // cycle, so they would be missing without this run.
  d.run();
  EXPECT_EQ(u.take_numbers(), c.shown) << "line \"" << c.line << "\"";
  EXPECT_EQ(u.substate(), c.after) << "line \"" << c.line << "\"";
}

// With no entries, d and e answer 69 and stay at the menu, while a opens its dialogue regardless.
// Leaving with x shows 8 and 10 to a moderator too, because rights in a category do not make him
// an operator at the top menu.
INSTANTIATE_TEST_SUITE_P(
    Table, CategoryMenu,
    ::testing::Values(
        CatCase{"", false, false, {40, 41}, CATMNU}, CatCase{"", true, false, {40, 43, 42}, CATMNU},
        CatCase{"?", true, true, {40, 43, 42}, CATMNU},
        CatCase{"x", false, false, {8, 10}, TOPMNU}, CatCase{"X", true, false, {8, 10}, TOPMNU},
        CatCase{"s", false, false, {84}, SCHREC}, CatCase{"v", false, true, {87}, VIEREC},
        CatCase{"l", false, false, {44, 41}, CATMNU},
        CatCase{"l", false, true, {45, 47, 49, 41}, CATMNU},
        CatCase{"a", true, false, {52}, ADREC1}, CatCase{"a", false, false, {12, 41}, CATMNU},
        CatCase{"d", true, false, {69, 42}, CATMNU}, CatCase{"d", true, true, {79}, DLREC1},
        CatCase{"d", false, true, {12, 41}, CATMNU}, CatCase{"e", true, false, {69, 42}, CATMNU},
        CatCase{"e", true, true, {70}, EDREC1}, CatCase{"e", false, true, {12, 41}, CATMNU},
        CatCase{"q", true, false, {12, 42}, CATMNU}, CatCase{"lx", false, true, {12, 41}, CATMNU}));

}  // namespace
}  // namespace qorzl
