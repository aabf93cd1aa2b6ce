// Rights read again inside a category: an operator who takes a category's keys away, or
// deletes it and makes a secret one of the same name, shuts out a moderator who is in it at
// once, at his next command of the category menu and at the write of a dialogue he began.
#include <string>
#include <tuple>
#include <vector>

#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

enum class Change { deleted, key_taken, replaced };

const char* name(Change c) {
  switch (c) {
    case Change::deleted:
      return "Deleted";
    case Change::key_taken:
      return "KeyToUseTaken";
    case Change::replaced:
      return "ReplacedBySecret";
  }
  return "";
}

void PrintTo(Change c, std::ostream* os) { *os << name(c); }

// Two operators and a moderator of Doctors; Baker has additional lines.
class Rights : public EntryTest {
 protected:
  Rights() {
    d.put_lines("Doctors", "Baker", "b1", "b2", "b3", "b4");
    for (Person* p : {&op1, &op2}) {
      p->enter();
      p->take();
    }
    at(mod, "Doctors");
  }

  // The operators change Doctors while the moderator is inside it.
  void change(Change c) {
    switch (c) {
      case Change::deleted:
        op1.type("d").type("Doctors").type("yes");
        d.run();
        break;
      case Change::key_taken:
        op1.type("e").type("Doctors").type("2").type("SECRET").type("s");
        break;
      case Change::replaced:
        op1.type("d").type("Doctors").type("yes");
        d.run();
        op2.type("a").type("Doctors").type("SECRET").type("SECRET").type("SECRET");
        op2.type("Mallory").type("no").type("yes");
        ASSERT_EQ(op2.take_numbers(), (std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24, 11}));
        break;
    }
    op1.take();
    ASSERT_EQ(op1.substate(), 1);
  }

  // Told the category is not his, at the top-menu prompt.
  void expect_shut_out() {
    EXPECT_EQ(mod.take(), (Msgs{m(28), m(10)}));
    EXPECT_EQ(mod.substate(), 1);
  }

  Person& op1 = d.user("Op1", {"DIRECTORY", "DIROP"});
  Person& op2 = d.user("Op2", {"DIRECTORY", "DIROP"});
  Person& mod = editor("Mod");
};

// ---- The category menu ----------------------------------------------------------------

class MenuRights : public Rights,
                   public ::testing::WithParamInterface<std::tuple<Change, const char*>> {};

TEST_P(MenuRights, EveryCommandButLeavingReadsTheCategoryAgain) {
  const auto [c, command] = GetParam();
  change(c);
  mod.type(command);
  expect_shut_out();
  // Nothing of the old category is left to act on: selecting it again fails as well.
  mod.type("s").type("Doctors");
  EXPECT_EQ(mod.take(), (Msgs{m(39), m(28), m(10)}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MenuRights,
    ::testing::Combine(::testing::Values(Change::deleted, Change::key_taken, Change::replaced),
                       ::testing::Values("", "?", "s", "v", "l", "a", "d", "e", "zzz")),
    [](const auto& info) {
      const std::string cmd = std::get<1>(info.param);
      std::string word = cmd.empty() ? "Empty" : cmd == "?" ? "Help" : cmd;
      return std::string(name(std::get<0>(info.param))) + "_" + word;
    });

TEST_F(Rights, LeavingStillShowsTheTopMenu) {
  change(Change::deleted);
  mod.type("x");
  EXPECT_EQ(mod.take_numbers(), (std::vector<int>{8, 10}));
  EXPECT_EQ(mod.substate(), 1);
}

// What the operator changed and the user may still use is what the menu then works with.
TEST_F(Rights, TheMenuWorksWithTheCategoryAsItIsNow) {
  op1.type("e").type("Doctors").type("4").type("new moderator").type("s");
  mod.type("?");
  EXPECT_EQ(mod.take(), menu("Doctors", "New Moderator", true));
  // The key to modify moves to a key the moderator lacks: he is a reader from now on.
  op1.type("e").type("Doctors").type("3").type("other").type("s");
  mod.type("a");
  EXPECT_EQ(mod.take(), (Msgs{m(12), m(41)}));
  mod.type("?");
  EXPECT_EQ(mod.take(), menu("Doctors", "New Moderator", false));
  // ... and a reader who holds the new key is a moderator at once.
  Person& other = d.user("Other", {"DIRECTORY", "OTHER"});
  at(other, "Doctors");
  other.type("a");
  EXPECT_EQ(other.take(), (Msgs{m(52)}));
  // The additional-lines switch is read again too: the edit menu offers the lines no more.
  op1.type("e").type("Doctors").type("5").type("no").type("s");
  other.type("x").type("e").type("Adams");
  EXPECT_EQ(other.take(), (Msgs{m(40, {"Doctors", "New Moderator"}), m(43), m(42), m(70),
                                m(72, {"Adams", "555-1", "gp"})}));
}

// ---- The writes of the dialogues begun inside ------------------------------------------

struct Write {
  const char* name;
  std::vector<std::string> lines;  // from the category menu to the step that writes
  int16_t step;                    // its substate
  std::string answer;              // the line that writes
};

void PrintTo(const Write& w, std::ostream* os) { *os << w.name; }

const Write kWrites[] = {
    {"NewEntry", {"a", "New One", "555", "note"}, 55, "yes"},
    {"NewEntryLines", {"a", "New One", "555", "note", "yes", "yes", "n1", "n2", "n3", "n4"}, 63,
     "yes"},
    {"EditedEntry", {"e", "Adams", "1", "999"}, 72, "s"},
    {"DeletedEntry", {"d", "Adams"}, 80, "yes"},
    {"RetypedLines", {"e", "Baker", "3", "r", "n1", "n2", "n3", "n4"}, 76, "s"},
    {"DeletedLines", {"e", "Baker", "3", "d"}, 67, "yes"},
};

// Everything filed under the name Doctors, to see whether a write changed anything.
class WriteTest : public Rights {
 protected:
  std::vector<std::string> contents() {
    std::vector<std::string> v;
    for (const recnfo& r : d.entries()) {
      if (text(r.recnam) == "Doctors") {
        v.push_back(text(r.title) + "|" + r.phone + "|" + r.notemsg);
      }
    }
    for (const addnfo& a : d.lines()) v.push_back(text(a.dupkey) + "|" + a.infol1 + "|" + a.infol4);
    return v;
  }

  // The moderator at the step that writes, with nothing shown yet.
  void reach(const Write& w) {
    for (const std::string& l : w.lines) mod.type(l);
    ASSERT_EQ(mod.substate(), w.step);
  }
};

class WriteRights : public WriteTest,
                    public ::testing::WithParamInterface<std::tuple<Change, Write>> {};

TEST_P(WriteRights, RefusedAndNothingWritten) {
  const auto& [c, w] = GetParam();
  reach(w);
  change(c);
  const std::vector<std::string> before = contents();
  mod.take();
  mod.type(w.answer);
  expect_shut_out();
  EXPECT_EQ(contents(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriteRights,
    ::testing::Combine(::testing::Values(Change::deleted, Change::key_taken, Change::replaced),
                       ::testing::ValuesIn(kWrites)),
    [](const auto& info) {
      return std::string(name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

class EachWrite : public WriteTest, public ::testing::WithParamInterface<Write> {};

// A moderator whose key to modify was moved elsewhere may still use the category, not write.
TEST_P(EachWrite, WithoutTheKeyToModifyRefusedAtTheCategoryPrompt) {
  reach(GetParam());
  op1.type("e").type("Doctors").type("3").type("other").type("s");
  const std::vector<std::string> before = contents();
  mod.take();
  mod.type(GetParam().answer);
  EXPECT_EQ(mod.take(), (Msgs{m(12), m(41)}));
  EXPECT_EQ(mod.substate(), 40);
  EXPECT_EQ(contents(), before);
}

// The same write goes through when the category is as it was, or was only changed in ways
// that leave the moderator his rights; so the refusals above are the check's.
TEST_P(EachWrite, TakenWhileTheRightsHold) {
  reach(GetParam());
  op1.type("e").type("Doctors").type("4").type("someone else").type("s");
  const std::vector<std::string> before = contents();
  mod.take();
  mod.type(GetParam().answer);
  const Msgs shown = mod.take();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.front().msgno, 28);
  EXPECT_NE(shown.front().msgno, 12);
  EXPECT_NE(contents(), before);
}

INSTANTIATE_TEST_SUITE_P(Steps, EachWrite, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::test
