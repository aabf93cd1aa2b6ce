// Adding a category: what each step stores and how, cancelling, the confirmation, and names
// that are taken.
#include <string>
#include <vector>

#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

using CategoryAdd = People;

// The seven answers of a whole dialogue.
struct Answers {
  std::string name = "Doctors", see = "see", use = "use", mod = "mod", modnam = "Dr Who",
              allow = "no", confirm = "yes";
};

void play(Person& op, const Answers& a) {
  op.type("a");
  for (const std::string& line : {a.name, a.see, a.use, a.mod, a.modnam, a.allow, a.confirm}) {
    op.type(line);
  }
}

TEST_F(CategoryAdd, StoresNormalisedNameAndModeratorAndUpperCaseKeys) {
  op.type("a");
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{17}));
  const std::pair<const char*, int> steps[] = {
      {"my   doctors   list", 18}, {"see", 19}, {"use1", 20}, {"mod-x.9", 21}, {"dr  who", 22}};
  for (const auto& [line, prompt] : steps) {
    op.type(line);
    EXPECT_EQ(op.take_numbers(), (std::vector<int>{prompt}));
    EXPECT_EQ(op.substate(), prompt);
  }
  op.type("y");
  EXPECT_EQ(op.take(), (std::vector<Shown>{
                           {23, {"My Doctors List", "SEE", "USE1", "MOD-X.9", "Dr Who", "Yes"}}}));
  EXPECT_EQ(op.substate(), 23);
  EXPECT_TRUE(d.categories().empty());  // nothing is written before the confirmation
  op.type("yes");
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{24, 11}));
  EXPECT_EQ(op.substate(), 1);

  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(str(cats[0].catnam), "My Doctors List");
  EXPECT_EQ(str(cats[0].key2see), "SEE");
  EXPECT_EQ(str(cats[0].key2use), "USE1");
  EXPECT_EQ(str(cats[0].key2mod), "MOD-X.9");
  EXPECT_EQ(str(cats[0].modnam), "Dr Who");
  EXPECT_EQ(cats[0].allowad, 1);
}

// Texts are cut to their field before the name and moderator are normalised.
TEST_F(CategoryAdd, LongTextsAreCutToTheirFields) {
  Answers a;
  a.name = "alpha          betagammadeltaepsilon";  // 30 bytes end inside "epsilon"
  a.see = "abcdefghijklmnopqrst";
  a.use = "k\xc3\xa4y-\xc3\xa9";  // letters outside ASCII stay as they are
  a.modnam = "abcdefghijklmnopqrstuvwxyz123456789";
  a.allow = "yes";
  play(op, a);
  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(str(cats[0].catnam), "Alpha Betagammadeltae");
  EXPECT_EQ(str(cats[0].key2see), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(str(cats[0].key2use), "K\xc3\xa4Y-\xc3\xa9");
  EXPECT_EQ(str(cats[0].modnam), "Abcdefghijklmnopqrstuvwxyz1234");
}

TEST_F(CategoryAdd, EmptyLineOrXCancelsAtEveryStep) {
  Answers a;
  const std::vector<std::string> lines = {a.name, a.see, a.use, a.mod, a.modnam, a.allow};
  for (std::size_t at = 0; at <= lines.size(); ++at) {
    for (const char* cancel : {"", "x", "X marks the spot"}) {
      SCOPED_TRACE(std::to_string(at) + " '" + cancel + "'");
      op.type("a");
      for (std::size_t i = 0; i < at; ++i) op.type(lines[i]);
      op.take();
      op.type(cancel);
      EXPECT_EQ(op.take_numbers(), kOpMenu);
      EXPECT_EQ(op.substate(), 1);
      EXPECT_TRUE(d.categories().empty());
    }
  }
}

TEST_F(CategoryAdd, AdditionalLinesAnswer) {
  const std::pair<const char*, int> rows[] = {{"yes", 1}, {"Y", 1},     {"yE", 1},  {"no", 0},
                                              {"maybe", 0}, {"yess", 0}, {"1", 0}};
  for (const auto& [answer, allowad] : rows) {
    SCOPED_TRACE(answer);
    Answers a;
    a.allow = answer;
    a.confirm = "x";
    play(op, a);
    std::vector<Shown> shown = only(op.take(), 23);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].values.at(5), allowad ? "Yes" : "No");
    EXPECT_EQ(op.area().allowad, allowad);
  }
}

TEST_F(CategoryAdd, OnlyYesConfirms) {
  const std::pair<const char*, std::vector<int>> rows[] = {
      {"no", {25, 11}}, {"yesss", {25, 11}}, {"x", kOpMenu}, {"", kOpMenu}, {"Ye", {24, 11}}};
  for (const auto& [answer, shown] : rows) {
    SCOPED_TRACE(answer);
    Answers a;
    a.confirm = answer;
    play(op, a);
    std::vector<int> got = op.take_numbers();
    EXPECT_EQ(std::vector<int>(got.end() - static_cast<long>(shown.size()), got.end()), shown);
    EXPECT_EQ(op.substate(), 1);
  }
  EXPECT_EQ(catnames(d), (std::vector<std::string>{"Doctors"}));
}

TEST_F(CategoryAdd, NameTakenInAnotherLetterCaseIsRefused) {
  d.put_category("Doctors", "A", "B", "C", "Old", 0);
  Answers a;
  a.name = "DOCTORS";
  play(op, a);
  EXPECT_EQ(only(op.take(), 26).size(), 1u);
  EXPECT_EQ(op.substate(), 1);
  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(str(cats[0].modnam), "Old");
}

// Two operators compose at the same time, line by line in turn: each keeps his own fields,
// and the name goes to the first who confirms.
TEST(CategoryAddTwoOperators, FirstConfirmationWins) {
  Directory d;
  Person& one = d.user("One", {"DIRECTORY", "DIROP"});
  Person& two = d.user("Two", {"DIRECTORY", "DIROP"});
  one.enter();
  two.enter();
  const std::vector<std::string> a = {"a", "doctors", "k1", "k1", "k1", "first", "no"};
  const std::vector<std::string> b = {"a", "Doctors", "k2", "k2", "k2", "second", "yes"};
  for (std::size_t i = 0; i < a.size(); ++i) {
    one.type(a[i]);
    two.type(b[i]);
  }
  one.take();
  two.take();
  EXPECT_EQ(str(one.area().modnam), "First");
  EXPECT_EQ(str(two.area().modnam), "Second");
  two.type("yes");
  one.type("yes");
  EXPECT_EQ(two.take_numbers(), (std::vector<int>{24, 11}));
  EXPECT_EQ(one.take_numbers(), (std::vector<int>{26, 11}));
  const std::vector<catnfo> cats = d.categories();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(str(cats[0].catnam), "Doctors");
  EXPECT_EQ(str(cats[0].key2see), "K2");
  EXPECT_EQ(str(cats[0].modnam), "Second");
  EXPECT_EQ(cats[0].allowad, 1);
}

// Entries still filed under a name take it, whether a deletion is still removing them or one
// was cut off: a new category would inherit them, or the running removal would delete what a
// moderator adds to it after being told it was added.
TEST(CategoryAddOverEntries, RefusedWhileTheDeletionRunsAndTakenOnceItEnded) {
  Directory d;
  d.put_category("Doctors", "DIRECTORY", "DIRECTORY", "MOD", "Bob", 0);
  for (int i = 0; i < 4; ++i) d.put_entry("Doctors", "Old " + std::to_string(i), "1", "n");
  Person& deleter = d.user("Deleter", {"DIRECTORY", "DIROP"});
  Person& adder = d.user("Adder", {"DIRECTORY", "DIROP"});
  Person& mod = d.user("Mod", {"DIRECTORY", "MOD"});
  for (Person* p : {&deleter, &adder, &mod}) p->enter();
  mod.type("s").type("Doctors");
  ASSERT_EQ(mod.substate(), 40);
  deleter.type("d").type("Doctors").type("yes");
  ASSERT_EQ(deleter.substate(), 29);  // the removal walk runs
  Answers a;
  a.see = a.use = "directory";
  play(adder, a);
  EXPECT_EQ(only(adder.take(), 26).size(), 1u);
  EXPECT_TRUE(d.categories().empty());
  // The moderator still inside the deleted category cannot file under its name.
  mod.take();
  mod.type("a");
  EXPECT_EQ(mod.take_numbers(), (std::vector<int>{28, 10}));
  d.run();
  EXPECT_TRUE(titles(d, "Doctors").empty());
  // Once the walk is over the name is free, and what is added to it stays.
  play(adder, a);
  EXPECT_EQ(only(adder.take(), 24).size(), 1u);
  mod.type("s").type("Doctors").type("a").type("New").type("2").type("n").type("yes");
  EXPECT_EQ(only(mod.take(), 56).size(), 1u);
  d.run();
  EXPECT_EQ(titles(d, "Doctors"), (std::vector<std::string>{"New"}));
}

TEST_F(CategoryAdd, EntriesLeftWithoutACategoryTakeTheirName) {
  d.put_entry("Ghosts", "Casper", "1", "left behind by a deletion that was cut off");
  Answers a;
  a.name = "ghosts";
  play(op, a);
  EXPECT_EQ(only(op.take(), 26).size(), 1u);
  EXPECT_TRUE(d.categories().empty());
  // A name that only begins like theirs is free.
  a.name = "Ghost";
  play(op, a);
  EXPECT_EQ(only(op.take(), 24).size(), 1u);
}

}  // namespace
}  // namespace qorzl::test
