// Deleting an entry: choosing it, the confirmation, and removing its lines with it.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

class Deleting : public EntryTest {};

TEST_F(Deleting, ByNameRemovesTheEntryAndItsLines) {
  d.put_lines("Doctors", "Baker", "1", "2", "3", "4");
  // Carter's lines are there to show that the delete removes only the lines filed under Baker's
  // key.
  d.put_lines("Doctors", "Carter", "keep", "", "", "");
  Person& e = at(editor(), "Doctors");
  e.type("d").type("baker");
  // The name was typed in lower case, and the confirmation shows the stored spelling.
  EXPECT_EQ(e.take(), (Msgs{m(79), m(80, {"Baker"})}));
  EXPECT_EQ(e.substate(), 80);
  e.type("yes");
  EXPECT_EQ(e.take(), (Msgs{m(83), m(42)}));
  EXPECT_EQ(e.substate(), 40);
  EXPECT_EQ(titles("Doctors"), (std::vector<std::string>{"Adams", "Carter"}));
  EXPECT_TRUE(lines_of("Doctors_!!_Baker").empty());
  EXPECT_EQ(lines_of("Doctors_!!_Carter").size(), 1u);
  e.type("v").type("Baker");
  EXPECT_EQ(e.take(), (Msgs{m(87), m(71), m(42)}));
}

// An empty line or x returns to the full menu, and other refusals give 82. "yesterday" counts as a
// refusal although it starts with "yes", while a bare "y" confirms in the next test.
TEST_F(Deleting, ConfirmationAnswers) {
  Person& e = at(editor(), "Doctors");
  struct Case {
    const char* answer;
    Msgs want;
  };
  const Case cases[] = {
      {"", menu("Doctors", "Bob", true)},
      {"x", menu("Doctors", "Bob", true)},
      {"no", {m(82), m(42)}},
      {"yesterday", {m(82), m(42)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    e.type("d").type("Adams").take();
    e.type(c.answer);
    EXPECT_EQ(e.take(), c.want);
    EXPECT_EQ(e.substate(), 40);
  }
  EXPECT_EQ(titles("Doctors").size(), 3u);
}

TEST_F(Deleting, ByNumberAndUnknownName) {
  Person& e = at(editor(), "Doctors");
  // The number counts entries in title order, so 2 is Baker after Adams. Unlike a choice by name,
  // it is followed by a drain before the messages are read.
  e.type("d").type("2").drain();
  EXPECT_EQ(e.take(), (Msgs{m(79), m(80, {"Baker"})}));
  EXPECT_EQ(text(e.area().dupkey), "Doctors_!!_Baker");
  e.type("y");
  EXPECT_EQ(titles("Doctors"), (std::vector<std::string>{"Adams", "Carter"}));
  e.take();
  e.type("d").type("Nobody");
  EXPECT_EQ(e.take(), (Msgs{m(79), m(81)}));  // no prompt after it
  EXPECT_EQ(e.substate(), 40);
}

TEST_F(Deleting, LastEntryLeavesAnEmptyCategory) {
  Person& e = at(editor(), "Plumbers");
  e.type("d").type("Pipe One").type("yes");
  EXPECT_EQ(e.take(), (Msgs{m(79), m(80, {"Pipe One"}), m(83), m(42)}));
  e.type("l");
  // The category itself survives: listing it reports 44, and a delete stops at 69 without asking
  // for a title.
  EXPECT_EQ(e.take(), (Msgs{m(44), m(42)}));
  e.type("d");
  EXPECT_EQ(e.take(), (Msgs{m(69), m(42)}));
}

// Both users stand at the confirmation for Carter. The first "yes" deletes the entry, and the
// second gets 81, the message for an unknown name, so the entry must be looked up again on
// confirming.
TEST_F(Deleting, TwoUsersConfirmingTheSameEntry) {
  Person& a = at(editor("A"), "Doctors");
  Person& b = at(editor("B"), "Doctors");
  a.type("d").type("Carter").take();
  b.type("d").type("3").drain().take();
  EXPECT_EQ(b.substate(), 80);
  a.type("yes");
  b.type("yes");
  EXPECT_EQ(a.take(), (Msgs{m(83), m(42)}));
  EXPECT_EQ(b.take(), (Msgs{m(81), m(42)}));
  EXPECT_EQ(titles("Doctors"), (std::vector<std::string>{"Adams", "Baker"}));
}

// The editor's commands are answered with 12 and the reader's own prompt, 41, and the user stays
// at the category menu.
TEST_F(Deleting, ReaderHasNoDeleteOrEdit) {
  Person& r = at(reader(), "Doctors");
  for (const char* cmd : {"a", "d", "e"}) {
    r.type(cmd);
    EXPECT_EQ(r.take(), (Msgs{m(12), m(41)}));
    EXPECT_EQ(r.substate(), 40);
  }
}

}  // namespace
}  // namespace qorzl::test
