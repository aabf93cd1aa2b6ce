// Deleting a category: choosing and confirming, and the walk that removes its entries and
// their additional lines, whatever the user types meanwhile, and nothing of other categories.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

// "Doc" sorts just before "Doctors" and "Doctors Two" just after it, so their entries lie on
// either side of the entries of "Doctors" in key order.
constexpr const char* kCats[] = {"Doc", "Doctors", "Doctors Two", "Dentists"};

// A directory of those categories and an operator at the top menu.
struct Scene {
  Directory d;
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});

  // The target gets n entries (with_lines "none", "all" or "some" of them with lines); every
  // other category two entries, the first with lines.
  Scene(const std::string& target, int n, const std::string& with_lines) {
    for (const char* cat : kCats) {
      d.put_category(cat, "DIRECTORY", "DIRECTORY", "MOD", "M", 1);
      if (target != cat) {
        d.put_entry(cat, "Smith", "1", "n");
        d.put_lines(cat, "Smith", "a", "b", "c", "d");
        d.put_entry(cat, "Jones", "2", "n");
        continue;
      }
      for (int i = 0; i < n; ++i) {
        // Titles out of order, so that key order and insertion order differ.
        const std::string title = "T" + std::to_string((i * 7) % n) + "-" + std::to_string(i);
        d.put_entry(cat, title, "555", "note");
        if (with_lines == "all" || (with_lines == "some" && i % 2 == 1)) {
          d.put_lines(cat, title, "l1", "l2", "", "l4");
        }
      }
    }
    op.enter();
    op.take();
  }

  // The operator names the category at the delete prompt and is asked to confirm.
  void choose(const std::string& typed, const std::string& stored) {
    op.type("d");
    op.type(typed);
    EXPECT_EQ(op.take(), (std::vector<Shown>{{27, {}}, {29, {stored}}}));
    EXPECT_EQ(op.substate(), 29);
  }

  // The target has no entries and no lines left, and it alone is gone; with keep_target its
  // record is expected to stay.
  void expect_only(const std::string& target, bool keep_target = false) {
    std::vector<std::string> cats, keys;
    for (const char* cat : kCats) {
      if (target == cat) {
        EXPECT_TRUE(titles(d, cat).empty()) << cat;
        if (keep_target) cats.push_back(cat);
        continue;
      }
      cats.push_back(cat);
      EXPECT_EQ(titles(d, cat), (std::vector<std::string>{"Smith", "Jones"})) << cat;
      keys.push_back(std::string(cat) + "_!!_Smith");
    }
    std::vector<std::string> got = catnames(d);
    std::vector<std::string> lines = linekeys(d);
    for (auto* v : {&cats, &got, &keys, &lines}) std::sort(v->begin(), v->end());
    EXPECT_EQ(got, cats);
    EXPECT_EQ(lines, keys);
    EXPECT_EQ(d.entries().size(), 2 * (std::size(kCats) - 1));
  }
};

TEST(CategoryDelete, RemovesItsEntriesAndLinesAndNothingElse) {
  struct Row {
    const char* target;
    int entries;
    const char* lines;
  };
  const Row rows[] = {
      {"Doctors", 0, "none"}, {"Doctors", 1, "none"}, {"Doctors", 1, "all"},
      {"Doctors", 7, "some"}, {"Doctors", 6, "all"},  {"Doc", 5, "some"},
      {"Doctors Two", 3, "all"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " " + std::to_string(row.entries) + " " + row.lines);
    Scene s(row.target, row.entries, row.lines);
    s.choose(row.target, row.target);
    s.op.type("yes");
    if (row.entries == 0) {
      EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{31, 11}));
      EXPECT_EQ(s.op.queued(), 0);
    } else {
      // The record and the first entry go with the answer, one entry per cycle after it.
      EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{31}));
      EXPECT_EQ(s.op.substate(), 29);
      EXPECT_EQ(s.op.queued(), 1);
      EXPECT_EQ(s.d.run(), row.entries);
      EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{11}));
    }
    EXPECT_EQ(s.op.substate(), 1);
    s.expect_only(row.target);
  }
}

// Lines typed while the entries are being removed, one before every cycle, are no answer to
// anything: nothing is printed for them and the walk removes every entry and every line.
TEST(CategoryDelete, LinesTypedDuringTheWalkDoNotStopIt) {
  for (const char* typed : {"", "x", "yes", "no", "?", "d", "Doctors", "x Doctors"}) {
    SCOPED_TRACE(std::string("'") + typed + "'");
    Scene s("Doctors", 6, "all");
    s.choose("Doctors", "Doctors");
    s.op.type("yes");
    EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{31}));
    int cycles = 0;
    while (s.op.queued() > 0) {
      s.op.type(typed);
      EXPECT_TRUE(s.op.take().empty());
      EXPECT_EQ(s.op.substate(), 29);
      s.op.step();
      ++cycles;
    }
    EXPECT_EQ(cycles, 6);
    EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{11}));
    EXPECT_EQ(s.op.substate(), 1);
    s.expect_only("Doctors");
    s.op.type("d");  // the top menu takes lines again
    EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{27}));
  }
}

TEST(CategoryDelete, HangingUpDoesNotStopTheWalk) {
  Scene s("Doctors", 5, "all");
  s.choose("Doctors", "Doctors");
  s.op.type("yes");
  s.op.hang_up();
  s.d.run();
  s.expect_only("Doctors");
}

TEST(CategoryDelete, OnlyYesDeletes) {
  const std::pair<const char*, std::vector<int>> rows[] = {
      {"", kOpMenu},       {"x", kOpMenu},       {"X yes", kOpMenu},
      {"no", {30, 11}},    {"yesplease", {30, 11}}, {"1", {30, 11}},
  };
  for (const auto& [answer, shown] : rows) {
    SCOPED_TRACE(std::string("'") + answer + "'");
    Scene s("Doctors", 3, "all");
    s.choose("Doctors", "Doctors");
    s.op.type(answer);
    EXPECT_EQ(s.op.take_numbers(), shown);
    EXPECT_EQ(s.op.substate(), 1);
    EXPECT_EQ(s.op.queued(), 0);
    EXPECT_EQ(s.d.categories().size(), std::size(kCats));
    EXPECT_EQ(s.d.entries().size(), 3 + 2 * (std::size(kCats) - 1));
  }
}

// A status event that reaches the confirmation prompt before any answer removes nothing.
TEST(CategoryDelete, StatusBeforeTheAnswerRemovesNothing) {
  Scene s("Doctors", 3, "all");
  s.choose("Doctors", "Doctors");
  s.d.host().deliver_status(s.op.usrnum(), 240);
  EXPECT_TRUE(s.op.take().empty());
  EXPECT_EQ(s.op.substate(), 29);
  EXPECT_EQ(s.d.entries().size(), 3 + 2 * (std::size(kCats) - 1));
  s.op.type("no");
  EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{30, 11}));
}

// Categories in key order: Dentists 1, Doc 2, Doctors 3, Doctors Two 4.
TEST(CategoryDelete, ByRunningNumber) {
  for (const bool listed_first : {false, true}) {
    SCOPED_TRACE(listed_first ? "after a listing" : "straight");
    Scene s("Doctors", 4, "some");
    s.op.type("d");
    if (listed_first) {
      s.op.type("?");
      s.d.run();
    }
    s.op.take();
    s.op.type("3");
    s.d.run();
    EXPECT_EQ(s.op.take(), (std::vector<Shown>{{29, {"Doctors"}}}));
    EXPECT_EQ(s.op.substate(), 29);
    s.op.type("y");
    EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{31}));
    s.d.run();
    EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{11}));
    s.expect_only("Doctors");
  }
}

TEST(CategoryDelete, NamesThatFindNothing) {
  Scene s("Doctors", 2, "all");
  const std::pair<const char*, std::vector<int>> rows[] = {
      {"Doctor", {28, 11}}, {"Doctors  Two", {28, 11}}, {"9", {28, 11}},
      {"x Doctors", kOpMenu}, {"", kOpMenu},
  };
  for (const auto& [typed, shown] : rows) {
    SCOPED_TRACE(typed);
    s.op.type("d");
    s.op.take();
    s.op.type(typed);
    s.d.run();
    EXPECT_EQ(s.op.take_numbers(), shown);
    EXPECT_EQ(s.op.substate(), 1);
  }
  EXPECT_EQ(s.d.categories().size(), std::size(kCats));
}

// Keys fold letter case: the name typed in another case deletes the stored category, and a
// category added afterwards under that name in yet another case starts with no entries.
TEST(CategoryDelete, LetterCaseNamesOneCategory) {
  Scene s("Doctors", 4, "all");
  s.choose("dOCTORS", "Doctors");
  s.op.type("yes");
  s.d.run();
  s.op.take();
  s.expect_only("Doctors");

  for (const char* line : {"a", "DOCTORS", "directory", "directory", "k", "M", "yes", "yes"}) s.op.type(line);
  EXPECT_EQ(only(s.op.take(), 24).size(), 1u);
  EXPECT_EQ(s.d.categories().size(), std::size(kCats));
  s.op.type("s");
  s.op.type("doctors");
  s.op.type("l");
  EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{39, 40, 41, 44, 41}));
  EXPECT_EQ(s.op.queued(), 0);
}

TEST(CategoryDelete, CategoryGoneBeforeTheAnswer) {
  Scene s("Doctors", 3, "all");
  Person& other = s.d.user("Other", {"DIRECTORY", "DIROP"});
  other.enter();
  s.choose("Doctors", "Doctors");
  for (const char* line : {"d", "doctors", "yes"}) other.type(line);
  s.d.run();
  s.op.type("yes");
  EXPECT_EQ(s.op.take_numbers(), (std::vector<int>{28, 11}));
  EXPECT_EQ(s.op.substate(), 1);
  EXPECT_EQ(s.op.queued(), 0);
  s.expect_only("Doctors");
}

TEST(CategoryDelete, DigitNameCanOnlyBeChosenByNumber) {
  Directory d;
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  d.put_category("123", "DIRECTORY", "DIRECTORY", "M", "M", 0);
  d.put_category("Zed", "DIRECTORY", "DIRECTORY", "M", "M", 0);
  op.enter();
  op.take();
  op.type("d");
  op.type("123");
  d.run();
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{27, 28, 11}));
  op.type("d");
  op.type("1");
  d.run();
  EXPECT_EQ(op.take(), (std::vector<Shown>{{27, {}}, {29, {"123"}}}));
  op.type("yes");
  EXPECT_EQ(catnames(d), (std::vector<std::string>{"Zed"}));
}

}  // namespace
}  // namespace qorzl::test
